#include "tavrine-agent/agent/netif/desktop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log/log.hpp"
#include "platform/win_error.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/firewall/effective.hpp"
#include "tunkit/builder.hpp"

namespace tavrine_agent::agent::netif {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::netif::desktop";

using AddressState = SettingsPart<OverlayAddress>;

std::string prefix_text(const OverlayAddress& a) {
  return fmt::format("{}/{}", a.ip.to_string(), a.prefix_len);
}

std::string shown(const AddressState& s) {
  return firewall::fmt_applied_status(s);
}

bool disabled(const NetifContext& ctx, const base::Url& url) {
  if (!ctx.persisted) return false;
  auto it = ctx.persisted->find(url);
  return it != ctx.persisted->end() && it->second.disabled;
}

bool device_needed(const NetifContext& ctx) {
  for (const auto& [url, st] : *ctx.networks)
    if (!disabled(ctx, url) && st.desired_state.address.value) return true;
  return false;
}

void mark_tun_address_error(NetifContext& ctx, const std::string& error) {
  for (auto& [url, st] : *ctx.networks)
    st.applied_state.address = AddressState{std::nullopt, error};
}

// Every applied address, in network order; every network's applied address emptied.
std::vector<base::Ipv4Addr> take_applied_tun_addresses(NetifContext& ctx) {
  std::vector<base::Ipv4Addr> out;
  for (auto& [url, st] : *ctx.networks) {
    if (st.applied_state.address.value) out.push_back(st.applied_state.address.value->ip);
    st.applied_state.address = {};
  }
  return out;
}

void forward_to_workers(NetifContext& ctx, const SharedTunDevice& device) {
  if (!ctx.node_peer_updates) return;
  for (auto& [key, tx] : *ctx.node_peer_updates)
    (void)tx.send(components::NodePeerCommand(components::ForwardTunDevice{device}));
}

// False when the driver's channel is closed. Without a TUN device driver (no channel) the agent
// alone holds the device.
bool send_to_driver(NetifContext& ctx, const SharedTunDevice& device) {
  if (!ctx.tun_device_events) return true;
  return ctx.tun_device_events->send(components::TunDeviceEvent(components::SetTunDevice{device}))
      .has_value();
}

std::string index_text(const std::optional<std::uint32_t>& index) {
  return index ? fmt::format("Some({})", *index) : std::string("None");
}

void store_if_index(NetifContext& ctx, const TunDevice& device) {
  *ctx.if_index = device.if_index();
  BASE_LOG_TRACE(kLog, "Stored if_index: {:?}", index_text(*ctx.if_index));
}

// The release step shared by detach and by attach when no device is needed.
void clear_tun_device(NetifContext& ctx) {
  forward_to_workers(ctx, nullptr);
  if (!send_to_driver(ctx, nullptr))
    BASE_LOG_TRACE(kLog, "Failed to send SetTunDevice(None): {}", "sending on a closed channel");
  if (ctx.current_device) ctx.current_device->reset();
  ctx.if_index->reset();
  BASE_LOG_TRACE(kLog, "Cleared if_index from state");
}

std::string debug_name(const std::expected<std::string, IoError>& name) {
  return name ? fmt::format("Ok(\"{}\")", *name) : fmt::format("Err({})", name.error().to_string());
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

// The tunkit device, owned by the handle that the agent and datapath share.
class TunkitDevice : public TunDevice {
 public:
  explicit TunkitDevice(tunkit::AsyncDevice device) : device_(std::move(device)) {}
  tunkit::AsyncDevice* async_device() override { return &device_; }
  std::expected<std::string, IoError> name() const override { return device_.device().name(); }
  std::optional<std::uint32_t> if_index() const override {
    std::uint32_t index = device_.device().if_index();
    if (index == 0) return std::nullopt;
    return index;
  }
  std::expected<std::vector<base::IpAddr>, IoError> addresses() const override {
    return device_.device().addresses();
  }
  std::expected<void, IoError> add_address_v4(base::Ipv4Addr address,
                                              std::uint8_t prefix) override {
    return device_.device().add_address_v4(address, prefix);
  }
  std::expected<void, IoError> remove_address(const base::IpAddr& address) override {
    return device_.device().remove_address(address);
  }

 private:
  tunkit::AsyncDevice device_;
};

}  // namespace

void NetifPlatform::update_tun_device(SharedTunDevice device) {
  device.reset();
  BASE_LOG_TRACE("tavrine_agent::agent::netif",
                 "This platform does not hand its TUN device to the agent; nothing to update.");
}

std::string configured_tun_name() {
  return env::env_tun_name();
}

SettingsPart<OverlayAddress> sync_tun_addresses(TunAddressSync& sync, const NetworkState& network) {
  AddressState current = network.applied_state.address;
  const AddressState& desired = network.desired_state.address;
  if (current.value && sync.current) {
    base::IpAddr mine = current.value->ip;
    if (std::find(sync.current->begin(), sync.current->end(), mine) == sync.current->end()) {
      std::string gone = fmt::format("TUN device address {} has been removed externally.",
                                     prefix_text(*current.value));
      BASE_LOG_WARN(kLog, "{}", gone);
      current = AddressState{std::nullopt, std::move(gone)};
    }
  }
  if (current == desired) {
    BASE_LOG_TRACE(kLog, "TUN device is in desired state {}", shown(current));
    return current;
  }
  BASE_LOG_TRACE(kLog, "TUN device address mismatch: current={} desired={}", shown(current),
                 shown(desired));
  if (current.value) {
    BASE_LOG_TRACE(kLog, "Remove TUN device address {}", prefix_text(*current.value));
    base::Ipv4Addr old = current.value->ip;
    if (auto removed = sync.device->remove_address(old); !removed) {
      std::string text = removed.error().to_string();
      BASE_LOG_WARN(kLog, "Failed to remove address: {}", text);
      // Kept, so that the next apply tries the removal again.
      return AddressState{current.value, fmt::format("Failed to remove address: {}", text)};
    }
    sync.removed.push_back(old);
    current = {};
  }
  if (desired.value) {
    BASE_LOG_TRACE(kLog, "Add TUN device address {}", prefix_text(*desired.value));
    base::Ipv4Addr fresh = desired.value->ip;
    if (auto added = sync.device->add_address_v4(fresh, desired.value->prefix_len); added) {
      sync.added.push_back(fresh);
      current = AddressState{desired.value, desired.error};
    } else {
      std::string text = added.error().to_string();
      BASE_LOG_WARN(kLog, "Failed to add address: {}", text);
      current = AddressState{std::nullopt, fmt::format("Failed to add address: {}", text)};
    }
  }
  return current;
}

IoError describe_create_error(const IoError& error, const std::string& name) {
  if (error.raw_os_error() == ::platform::kErrorBusy)
    return IoError::with_text(
        tunkit::ErrorKind::Other,
        fmt::format("Interface {} is still open by a previous TUN device, retrying ({})", name,
                    error.to_string()));
  std::string lower = error.to_string();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (error.raw_os_error() == ::platform::kErrorModNotFound ||
      lower.find("loadlibrary") != std::string::npos) {
    BASE_LOG_TRACE(kLog, "Original TUN device creation error: {}", error.to_string());
    auto dir = program_dir();
    std::string path = dir.empty() ? std::string("wintun.dll") : (dir / "wintun.dll").string();
    return IoError::with_text(tunkit::ErrorKind::NotFound,
                              fmt::format("Failed to load {}. Check that the file exists.", path));
  }
  return error;
}

DesktopNetif::DesktopNetif(TunDeviceFactory factory, RuleSetOpener open_rules)
    : factory_(factory ? std::move(factory) : tunkit_device_factory()),
      open_rules_(open_rules ? std::move(open_rules) : RuleSetOpener(host_firewall::open_rules)) {}

std::expected<SharedTunDevice, IoError> DesktopNetif::create_tun_device(std::uint16_t mtu) {
  BASE_LOG_TRACE(kLog, "Create TUN device.");
  std::string name = configured_tun_name();
  auto made = factory_(name, mtu);
  if (!made) return std::unexpected(describe_create_error(made.error(), name));
  BASE_LOG_TRACE(kLog, "TUN device created: {:?}", debug_name((*made)->name()));
  return std::move(*made);
}

void DesktopNetif::clear_leftover_rules() {
  if (leftovers_cleared_) return;
  leftovers_cleared_ = true;
  // An agent that ended without its stop (killed, crashed) left its rules in the host firewall;
  // this run applies its own afresh.
  clear_firewall_rules(open_rules_);
}

void DesktopNetif::attach_tun_device(NetifContext& ctx) {
  clear_leftover_rules();
  SharedTunDevice& current = *ctx.current_device;
  if (!device_needed(ctx)) {
    if (current) {
      BASE_LOG_TRACE(kLog, "Removing physical TUN device");
      clear_tun_device(ctx);
    }
    apply_firewall_rules(open_rules_, take_applied_tun_addresses(ctx), {}, configured_tun_name());
    *ctx.tun_create_failed = false;
    return;
  }
  if (!current) {
    BASE_LOG_TRACE(kLog, "We need to create a TUN device");
    auto made = create_tun_device(ctx.mtu);
    if (!made) {
      std::string text = made.error().to_string();
      BASE_LOG_ERROR(kLog, "Failed to create TUN device: {}", text);
      mark_tun_address_error(ctx, fmt::format("Failed to create TUN device: {}", text));
      *ctx.tun_create_failed = true;
      return;
    }
    SharedTunDevice device = std::move(*made);
    forward_to_workers(ctx, device);
    if (!send_to_driver(ctx, device)) {
      BASE_LOG_ERROR(kLog, "Failed to send SetTunDevice: {}", "sending on a closed channel");
      mark_tun_address_error(ctx, "Failed to attach TUN device");
      *ctx.tun_create_failed = true;
      return;
    }
    current = std::move(device);
    store_if_index(ctx, *current);
  } else if (!*ctx.if_index) {
    store_if_index(ctx, *current);
  }

  TunAddressSync sync;
  sync.device = current.get();
  bool any_applied = std::any_of(ctx.networks->begin(), ctx.networks->end(), [](const auto& e) {
    return e.second.applied_state.address.value.has_value();
  });
  if (any_applied) {
    if (auto listed = current->addresses()) sync.current = std::move(*listed);
  }
  for (auto& [url, st] : *ctx.networks) st.applied_state.address = sync_tun_addresses(sync, st);
  // The rules are bound to the interface as the system names it now.
  auto name = current->name();
  apply_firewall_rules(open_rules_, sync.removed, sync.added, name ? *name : configured_tun_name());
  *ctx.tun_create_failed = false;
}

void DesktopNetif::detach_tun_device(NetifContext& ctx) {
  clear_leftover_rules();
  clear_tun_device(ctx);
  apply_firewall_rules(open_rules_, take_applied_tun_addresses(ctx), {}, configured_tun_name());
}

SharedTunDevice wrap_tunkit_device(tunkit::AsyncDevice device) {
  return std::make_shared<TunkitDevice>(std::move(device));
}

TunDeviceFactory tunkit_device_factory() {
  return [](const std::string& name, std::uint16_t mtu) -> std::expected<SharedTunDevice, IoError> {
    auto built =
        tunkit::DeviceBuilder().name(name).mtu(mtu).mtu_v6(mtu).enabled(true).build_async();
    if (!built) return std::unexpected(built.error());
    return wrap_tunkit_device(std::move(*built));
  };
}

}  // namespace tavrine_agent::agent::netif
