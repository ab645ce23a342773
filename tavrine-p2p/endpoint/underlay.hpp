// The underlay observer: reads the host's interfaces with their addresses and the interfaces the
// underlay sockets are to be pinned to, once at start, then after every burst of network change
// notifications and in any case every 10 seconds, and publishes a new snapshot only when the
// reading differs from the last one.
//
// One observer task per endpoint, on the async runtime; the watch is the only shared state.
// Receivers copy the snapshot under its read lock and see each publication at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/endpoint/windows.hpp"
#include "tavrine-p2p/util/underlay.hpp"

namespace tavrine_p2p::endpoint::underlay {

struct UnderlayAddress {
  base::IpAddr ip;
  bool temporary = false;
  friend bool operator==(const UnderlayAddress&, const UnderlayAddress&) = default;
};

struct UnderlayInterface {
  std::string name;
  std::vector<UnderlayAddress> addresses;
  std::uint32_t index = 0;
  std::uint32_t kinds = 0;
  friend bool operator==(const UnderlayInterface&, const UnderlayInterface&) = default;
};

struct UnderlaySnapshot {
  std::vector<UnderlayInterface> interfaces;
  windows::PrimaryInterfaces primary;
  friend bool operator==(const UnderlaySnapshot&, const UnderlaySnapshot&) = default;
};

enum class UnderlayReadOutcome : std::uint8_t { Published = 0, Unchanged = 1, Failed = 2 };

// One interface address as the platform enumerates it.
struct InterfaceAddressRecord {
  std::string name;
  base::IpAddr ip;
  std::optional<std::uint32_t> index;
};

// Where the observer reads from; `system()` is the host's own.
struct UnderlaySources {
  std::function<std::expected<std::vector<InterfaceAddressRecord>, std::string>()> enumerate;
  std::function<std::set<base::Ipv6Addr>()> temporary_addresses;
  std::function<windows::PrimaryInterfaces()> primary;
  std::function<std::unique_ptr<util::underlay::NotificationSource>()> monitor;
  static UnderlaySources system();
};

using UnderlayWatch = std::optional<UnderlaySnapshot>;
using UnderlaySender = runtime::watch::Sender<UnderlayWatch>;
using UnderlayReceiver = runtime::watch::Receiver<UnderlayWatch>;

inline constexpr std::chrono::seconds kUnderlayPollPeriod{10};

std::expected<std::vector<UnderlayInterface>, std::string> read_underlay_interfaces(
    const UnderlaySources& sources);
UnderlayReadOutcome read_underlay_snapshot(UnderlaySender& publisher,
                                           const UnderlaySources& sources);
runtime::Task<void> underlay_watch_task(std::chrono::nanoseconds period, UnderlaySender publisher,
                                        std::shared_ptr<UnderlaySources> sources);

class Underlay {
 public:
  // Reads once, then spawns the observer on the current runtime.
  static Underlay create(UnderlaySources sources = UnderlaySources::system());
  Underlay(Underlay&&) noexcept = default;
  ~Underlay();

  // A copy of the latest snapshot; none before the first successful reading.
  static std::optional<UnderlaySnapshot> subscribe(const Underlay* underlay);
  UnderlayReceiver receiver() const { return receiver_; }

 private:
  Underlay(UnderlaySender sender, UnderlayReceiver receiver, runtime::JoinHandle<void> task)
      : sender_(std::move(sender)), receiver_(std::move(receiver)), task_(std::move(task)) {}
  UnderlaySender sender_;
  UnderlayReceiver receiver_;
  runtime::JoinHandle<void> task_;
};

// Waits for the next publication after the receiver's last look: the snapshot (or none while
// the cell holds none), or `closed` once the publishing side is gone.
runtime::Task<std::expected<UnderlayWatch, runtime::watch::RecvError>> next_underlay_change(
    UnderlayReceiver& receiver);

// False for 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, the three documentation ranges and every
// address from 224.0.0.0 up; the private ranges are usable.
bool is_usable_ipv4(const base::Ipv4Addr& ip);

// The node's host candidates: each usable interface address with the bound port. Loopback
// interfaces and the node's own overlay interfaces offer nothing (a peer dialling an overlay
// address would route the connection through itself); IPv6 link-local and loopback addresses
// neither. With interface bindings, only the bound interfaces count.
std::set<base::SocketAddr> compute_host_candidates(const UnderlaySnapshot& snapshot,
                                                   const std::vector<UdpInterfaceBinding>& bindings,
                                                   UdpSocketMode mode, std::uint16_t port);

}  // namespace tavrine_p2p::endpoint::underlay
