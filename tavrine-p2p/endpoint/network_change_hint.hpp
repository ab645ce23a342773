// The hint the endpoint hands its QUIC endpoint after an interface change: the IPs of the
// interfaces the UDP socket is bound to, so that QUIC keeps only the paths whose local address
// still belongs to one of them and replaces the others.
//
// Made under the endpoint state lock; takes no lock of its own and is shared read-only after.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "quorel-proto/connection/connection.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/endpoint/types.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"

namespace tavrine_p2p::endpoint {

class LocalAddressesHint final : public quorel_proto::NetworkChangeHint {
 public:
  explicit LocalAddressesHint(std::set<IpAddr> local_ips)
      : local_ips_(std::move(local_ips)) {}

  // Viable without a known local address; otherwise when its IP (IPv4-mapped folded) is one of
  // the bound interfaces'.
  bool is_path_viable(const std::optional<SocketAddr>& local) const;
  bool is_path_recoverable(quorel_proto::PathId id,
                           const quorel_proto::NetworkPath& previous) const override;

  const std::set<IpAddr>& local_ips() const { return local_ips_; }
  // "LocalAddressesHint { local_ips: {...} }".
  std::string debug() const;

 private:
  std::set<IpAddr> local_ips_;
};

// The hint for the bound interfaces of `interfaces` (by name, or by index when the binding has
// one); none, with a debug event, when they carry no address: QUIC then applies its own handling.
std::shared_ptr<const LocalAddressesHint> network_change_hint(
    const std::vector<underlay::UnderlayInterface>& interfaces,
    const std::vector<UdpInterfaceBinding>& bindings);

}  // namespace tavrine_p2p::endpoint
