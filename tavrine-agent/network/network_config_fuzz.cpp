// A network definition as the controller serves or pushes it, through the agent's whole reading:
// the first byte picks a fetched definition or a pushed document of several. Any text is refused
// with a message or gives configurations whose description and per-node access rules follow
// without fault, the rules' views agreeing with a walk of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace net = tavrine_agent::network;

namespace {

void check_views(const net::SharedAccessRuleTable& table) {
  std::set<net::PubKey> peers;
  std::size_t rules[2] = {0, 0};
  for (const auto& [key, r] : table) {
    if (r.action.kind == net::AccessAction::Kind::Deny) continue;
    if (r.gateway_pool.empty())
      peers.insert(r.public_key);
    else
      peers.insert(r.gateway_pool.begin(), r.gateway_pool.end());
    ++rules[r.direction == net::AccessDirection::In];
  }
  const auto& v = table.views();
  if (!std::equal(peers.begin(), peers.end(), v.allowed_peers.begin(), v.allowed_peers.end()))
    std::abort();
  for (auto dir : {net::AccessDirection::Out, net::AccessDirection::In}) {
    std::size_t n = 0;
    for (const auto& [dest, list] : dir == net::AccessDirection::In ? v.inbound : v.outbound)
      for (const auto* r : list) {
        if (r->direction != dir || !(r->dest == dest) ||
            r->action.kind == net::AccessAction::Kind::Deny)
          std::abort();
        ++n;
      }
    if (n != rules[dir == net::AccessDirection::In]) std::abort();
  }
}

}  // namespace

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
      if (auto rules = net::evaluate_network_acl_for_node(config, pk, std::nullopt, "0.1.0"))
        check_views(*rules);
    }
  }
  return 0;
}
