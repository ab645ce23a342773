// `Device`: the handle on one virtual interface, backed by a Wintun adapter (layer 3) or a
// TAP-Windows adapter (layer 2), with the interface's configuration operations.
//
// Threads: every operation may be called from any thread. Configuration operations take the
// configuration lock exclusively and the queries (name, index, addresses) take it shared; packet
// I/O takes no lock of the device (each backend locks its own state), so packets flow while the
// interface is reconfigured.
//
// Configuration errors are the failing call's OS error, except: "invalid IP prefix length"
// (InvalidData) for a prefix beyond the family's width, checked before anything changes;
// `add_address_v4` reports "InterfaceNotFound" for an unknown index and names the Windows error
// for any other failure, an address already present included.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/interrupt.hpp"
#include "tunkit/platform/windows/tap/tap_device.hpp"
#include "tunkit/platform/windows/tun/adapter.hpp"
#include "tunkit/platform/windows/tun/wintun_device.hpp"

namespace tunkit::platform::windows {

using base::IpAddr;
using base::Ipv4Addr;
using base::Ipv6Addr;

// The IPv6 minimum link MTU; a lower IPv6 MTU is not applied (Linux would take IPv6 off the
// link).
inline constexpr std::uint16_t kMinIpv6Mtu = 1280;

class Device {
 public:
  using Backend = std::variant<std::unique_ptr<tun::WintunDevice>, std::unique_ptr<tap::TapDevice>>;

  explicit Device(Backend backend);
  // Releases the backend: Wintun ends its session and closes the adapter; TAP removes a
  // non-persistent adapter.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- queries (configuration lock shared) ----
  // The interface alias, read from the system on every call.
  std::expected<std::string, IoError> name() const;
  std::uint32_t if_index() const;
  std::expected<std::vector<IpAddr>, IoError> addresses() const;
  std::uint64_t luid() const;

  // ---- packet I/O ----
  std::expected<std::size_t, IoError> try_recv(std::span<std::uint8_t> buf);
  std::expected<std::size_t, IoError> try_send(std::span<const std::uint8_t> packet);
  // How many packets from the front were taken (at least 1), or the first one's error.
  std::expected<std::size_t, IoError> try_send_batch(
      std::span<const std::span<const std::uint8_t>> packets);
  std::expected<std::size_t, IoError> send_interruptible(std::span<const std::uint8_t> packet,
                                                         const InterruptEvent& interrupt);
  std::expected<void, IoError> wait_readable(const InterruptEvent& interrupt,
                                             std::optional<base::Duration> timeout);
  // Run when the asynchronous device goes: Wintun disables its session, TAP sets the link down.
  std::expected<void, IoError> shutdown();

  // ---- configuration (configuration lock exclusive) ----
  std::expected<void, IoError> set_mtu(std::uint16_t mtu);
  // Below 1280, or on an interface without IPv6 (switched off on the host or the link), the MTU
  // is left as it is, and the call succeeds.
  std::expected<void, IoError> set_mtu_v6(std::uint16_t mtu);
  std::expected<void, IoError> set_metric(std::uint16_t metric);
  // Replaces the interface's IPv4 addresses and default routes with `address` and, when
  // `destination` is given, a default route through it.
  std::expected<void, IoError> set_network_address(Ipv4Addr address, std::uint8_t prefix,
                                                   std::optional<Ipv4Addr> destination);
  // An address already present is an error.
  std::expected<void, IoError> add_address_v4(Ipv4Addr address, std::uint8_t prefix);
  // An address already present counts as success.
  std::expected<void, IoError> add_address_v6(Ipv6Addr address, std::uint8_t prefix);
  std::expected<void, IoError> remove_address(const IpAddr& address);
  std::expected<void, IoError> set_enabled(bool enabled);

  // The Wintun backend, or null for TAP (tests look at its session).
  tun::WintunDevice* wintun() const;

 private:
  std::uint32_t raw_index() const;

  Backend backend_;
  mutable std::shared_mutex config_;
};

enum class Layer : std::uint8_t { L2, L3 };

// What `create_windows_device` needs of a builder's settings.
struct DeviceConfig {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> wintun_file;
  std::optional<tun::Uint128> device_guid;
  std::optional<std::uint32_t> ring_capacity;
  std::optional<Layer> layer;
  std::optional<bool> reuse_dev;
  std::optional<bool> persist;
  bool wintun_log = false;
  bool delete_driver = false;
  // Twelve upper-case hexadecimal digits.
  std::optional<std::string> mac;
};

// Layer 3: the given name, or the first free "tun{}"; an existing name is reopened (unless its
// adapter is orphaned), a new one created with up to five attempts. Layer 2: the given name or
// the first free "tap{}"; an existing name is reopened when `reuse_dev` allows ("The network
// adapter [{}] already exists." otherwise), a new adapter created and renamed.
std::expected<std::shared_ptr<Device>, IoError> create_windows_device(
    const DeviceConfig& config, const System& system = System::real());

// The plain functions the configuration operations are made of; they take no lock.
std::expected<std::string, IoError> luid_to_alias(std::uint64_t luid);
std::expected<std::uint64_t, IoError> alias_to_luid(std::string_view alias);
std::expected<void, IoError> set_interface_metric(std::uint32_t if_index, std::uint16_t metric);
std::expected<void, IoError> replace_interface_address(std::uint32_t if_index,
                                                       const IpAddr& address, std::uint8_t prefix,
                                                       std::optional<IpAddr> destination);
std::expected<void, IoError> add_interface_address(std::uint32_t if_index, const IpAddr& address,
                                                   std::uint8_t prefix,
                                                   std::optional<IpAddr> destination);

}  // namespace tunkit::platform::windows
