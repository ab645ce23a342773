// A network definition as the controller serves or pushes it, through the agent's whole reading:
// the first byte picks a fetched definition or a pushed document of several. Any text is refused
// with a message or gives configurations whose description and per-node access rules follow
// without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace net = tavrine_agent::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<net::NetworkConfig> configs;
  if (data[0] & 1) {
    auto c = net::multi_network_config_from_toml(text);
    if (!c) {
      if (c.error().message().empty()) std::abort();
      (void)c.error().to_string();
      return 0;
    }
    configs = std::move(*c);
  } else {
    auto c = net::network_config_from_fetched_toml(text);
    if (!c) {
      if (c.error().message().empty()) std::abort();
      (void)c.error().to_string();
      return 0;
    }
    configs.push_back(std::move(*c));
  }
  for (const auto& config : configs) {
    if (config.super_peers.empty()) std::abort();
    (void)net::describe_network_config(config);
    // The rules every member would compute, up to a few members.
    std::size_t n = 0;
    for (const auto& [pk, node] : config.nodes) {
      if (++n > 4) break;
      (void)net::evaluate_network_acl_for_node(config, pk, std::nullopt, "0.1.0");
    }
  }
  return 0;
}
