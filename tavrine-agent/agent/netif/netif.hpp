// The TUN interface lifecycle hooks: when the agent's one TUN interface exists, how it is made,
// how it reaches the datapath, and which overlay addresses (and host firewall rules) it carries.
//
// The hooks hold no state: everything they read and change is handed to them in a
// `NetifContext` that points into the agent state. They are synchronous and run on the caller's
// task while it holds the agent state exclusively; the only effects that cross threads are sends
// on unbounded channels, which never wait.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/url.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/poll.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/network/network.hpp"
#include "tunkit/io_error.hpp"

namespace tunkit::async_device {
class AsyncDevice;
}

namespace tavrine_agent::agent::netif {

using tunkit::IoError;

// One TUN interface as the lifecycle and the datapath see it. Shared by reference counting: the
// agent, the TUN device driver and every NodePeer worker hold their own handle, and the interface
// goes when the last one is released. Any thread may call it.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The device the datapath reads and writes; null only for in-memory test devices.
  virtual tunkit::async_device::AsyncDevice* async_device() = 0;
  // One packet read into the front of `buf`, or one packet written; the datapath's only I/O on
  // the device. The defaults go through `async_device()`; in-memory test devices override them.
  virtual runtime::Poll<std::expected<std::size_t, IoError>> poll_recv(runtime::Context& cx,
                                                                       std::span<std::uint8_t> buf);
  virtual runtime::Poll<std::expected<std::size_t, IoError>> poll_send(
      runtime::Context& cx, std::span<const std::uint8_t> packet);
  // Several packets written from the front: how many were taken (at least 1), the first one's
  // error, or pending for the first one. Through `async_device()` the device takes a whole batch
  // in one call (coalescing a flow's TCP segments); the default writes the first packet only.
  virtual runtime::Poll<std::expected<std::size_t, IoError>> poll_send_batch(
      runtime::Context& cx, std::span<const std::span<const std::uint8_t>> packets);
  // One packet written only if the device takes it now: its length, or an error (would-block
  // when it has no room). Through `async_device()` by default (not found without one).
  virtual std::expected<std::size_t, IoError> try_send(std::span<const std::uint8_t> packet);
  // What the device dropped on its own: reads longer than the datapath's buffer, writes it
  // refused. Through `async_device()` by default (zeros without one).
  struct Counters {
    std::uint64_t oversized_reads = 0;
    std::uint64_t refused_writes = 0;
  };
  virtual Counters counters();
  // The interface name as the system reports it.
  virtual std::expected<std::string, IoError> name() const = 0;
  // None when the index cannot be read.
  virtual std::optional<std::uint32_t> if_index() const = 0;
  // The address operations; an address that is already present fails the add.
  virtual std::expected<std::vector<base::IpAddr>, IoError> addresses() const = 0;
  virtual std::expected<void, IoError> add_address_v4(base::Ipv4Addr address,
                                                      std::uint8_t prefix) = 0;
  virtual std::expected<void, IoError> remove_address(const base::IpAddr& address) = 0;
};
using SharedTunDevice = std::shared_ptr<TunDevice>;

// What the lifecycle works on, pointing into the agent state for one call.
struct NetifContext {
  // Walked in key order. `persisted` gives the disabled flag (null: nothing is disabled).
  NetworkStates* networks = nullptr;
  const std::map<base::Url, network::Network>* persisted = nullptr;
  std::optional<std::uint32_t>* if_index = nullptr;
  std::map<network::PubKey, runtime::mpsc::UnboundedSender<components::NodePeerCommand>>*
      node_peer_updates = nullptr;
  runtime::mpsc::UnboundedSender<components::TunDeviceEvent>* tun_device_events = nullptr;
  bool* tun_create_failed = nullptr;
  // The agent's own handle on the current device.
  SharedTunDevice* current_device = nullptr;
  std::uint16_t mtu = 1280;
};

class NetifPlatform {
 public:
  virtual ~NetifPlatform() = default;
  // Brings the device, the index, the addresses and the host firewall rules in line with the
  // networks. Failures show in `tun_create_failed` and the networks' applied addresses.
  virtual void attach_tun_device(NetifContext& context) = 0;
  // Releases the device from the agent and datapath, forgets every applied address and removes
  // their host firewall rules.
  virtual void detach_tun_device(NetifContext& context) = 0;
  // For platforms that hand their device to the agent; the default only releases it.
  virtual void update_tun_device(SharedTunDevice device);
  virtual std::expected<SharedTunDevice, IoError> create_tun_device(std::uint16_t mtu) = 0;
};

// `TAVRINE_TUN_NAME`, or "tavrine" when unset or empty.
std::string configured_tun_name();

}  // namespace tavrine_agent::agent::netif
