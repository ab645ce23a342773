#include "tavrine-p2p/endpoint/network_change_hint.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::network_change_hint";
using base::log::kv;

std::string hint_bindings_text(const std::vector<UdpInterfaceBinding>& bindings) {
  std::string s = "[";
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (i) s += ", ";
    s += "UdpInterfaceBinding { name: \"" + bindings[i].name + "\", index: " +
         (bindings[i].index ? "Some(" + std::to_string(*bindings[i].index) + ")" : "None") + " }";
  }
  return s + "]";
}

}  // namespace

bool LocalAddressesHint::is_path_viable(const std::optional<SocketAddr>& local) const {
  if (!local) return true;
  return local_ips_.contains(fold_ip(local->ip));
}

bool LocalAddressesHint::is_path_recoverable(quorel_proto::PathId,
                                             const quorel_proto::NetworkPath& previous) const {
  if (!previous.local_ip) return is_path_viable(std::nullopt);
  return is_path_viable(SocketAddr{*previous.local_ip, 0, 0, 0});
}

std::string LocalAddressesHint::debug() const {
  std::string s = "LocalAddressesHint { local_ips: {";
  bool first = true;
  for (const auto& ip : local_ips_) {
    if (!first) s += ", ";
    first = false;
    s += base::to_string(ip);
  }
  return s + "} }";
}

std::shared_ptr<const LocalAddressesHint> network_change_hint(
    const std::vector<underlay::UnderlayInterface>& interfaces,
    const std::vector<UdpInterfaceBinding>& bindings) {
  std::set<IpAddr> ips;
  for (const auto& i : interfaces) {
    const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const UdpInterfaceBinding& b) {
      return b.name == i.name || (b.index && *b.index == i.index);
    });
    if (!bound) continue;
    for (const auto& a : i.addresses) ips.insert(fold_ip(a.ip));
  }
  if (ips.empty()) {
    BASE_LOG_DEBUG(
        kLog,
        "No local addresses on the bound interfaces; leaving path recovery to quorel's default",
        kv("bindings", hint_bindings_text(bindings)));
    return nullptr;
  }
  return std::make_shared<const LocalAddressesHint>(std::move(ips));
}

}  // namespace tavrine_p2p::endpoint
