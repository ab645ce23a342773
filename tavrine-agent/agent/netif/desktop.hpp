// The agent's TUN interface lifecycle: the interface exists while an enabled network wants an
// overlay address on it, is handed to every NodePeer worker and to the TUN device driver when it
// is made, carries every network's address, and each address added or removed takes its host
// firewall rule with it. An address removed by someone else is noticed ("removed externally")
// and added again in the same pass.
//
// Stateless: everything lives in the `NetifContext` of each call (see netif.hpp). No failure
// leaves as an error value: failures are logged and recorded in the networks' applied addresses,
// and a failed creation or hand-over sets `tun_create_failed` so that the driver retries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrine-agent/agent/netif/firewall_rules.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"

namespace tavrine_agent::agent::netif {

// Makes a TUN device of that name and MTU (IPv4 and IPv6), enabled, with no address.
using TunDeviceFactory = std::function<std::expected<SharedTunDevice, IoError>(
    const std::string& name, std::uint16_t mtu)>;

// One address pass over every network: what it added and removed, and the interface's address
// list read once before it (none when not read or unreadable).
struct TunAddressSync {
  std::vector<base::Ipv4Addr> added;
  std::vector<base::Ipv4Addr> removed;
  std::optional<std::vector<base::IpAddr>> current;
  TunDevice* device = nullptr;
};

// The network's new applied address; never fails.
SettingsPart<OverlayAddress> sync_tun_addresses(TunAddressSync& sync, const NetworkState& network);

// The create error as the networks will show it: a busy interface announces the retry, a
// driver library that failed to load names the file it expected.
IoError describe_create_error(const IoError& error, const std::string& name);

class DesktopNetif : public NetifPlatform {
 public:
  // Empty seams take the production ones: tunkit devices and the nftables rule set.
  explicit DesktopNetif(TunDeviceFactory factory = {}, RuleSetOpener open_rules = {});

  void attach_tun_device(NetifContext& context) override;
  void detach_tun_device(NetifContext& context) override;
  std::expected<SharedTunDevice, IoError> create_tun_device(std::uint16_t mtu) override;

 private:
  // The first call of either hook removes the host firewall rules an earlier run left behind.
  void clear_leftover_rules();

  TunDeviceFactory factory_;
  RuleSetOpener open_rules_;
  bool leftovers_cleared_ = false;
};

// A tunkit device behind the lifecycle's interface.
SharedTunDevice wrap_tunkit_device(tunkit::async_device::AsyncDevice device);
// Builds tunkit devices (Wintun backend on /dev/net/tun).
TunDeviceFactory tunkit_device_factory();

}  // namespace tavrine_agent::agent::netif
