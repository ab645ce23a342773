#include "tunkit/platform/windows/device.hpp"

#include <mutex>

#include "platform/ip_helper.hpp"

namespace tunkit::platform::windows {

namespace ih = ::platform::ip_helper;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Device::Device(Backend backend) : backend_(std::move(backend)) {}
Device::~Device() = default;

tun::WintunDevice* Device::wintun() const {
  if (auto* w = std::get_if<std::unique_ptr<tun::WintunDevice>>(&backend_)) return w->get();
  return nullptr;
}

std::uint64_t Device::luid() const {
  return std::visit([](const auto& b) { return b->luid(); }, backend_);
}

std::uint32_t Device::raw_index() const {
  return std::visit([](const auto& b) { return b->if_index(); }, backend_);
}

std::uint32_t Device::if_index() const {
  std::shared_lock lock(config_);
  return raw_index();
}

std::expected<std::string, IoError> Device::name() const {
  std::shared_lock lock(config_);
  return luid_to_alias(luid());
}

std::expected<std::vector<IpAddr>, IoError> Device::addresses() const {
  std::shared_lock lock(config_);
  auto adapters = ih::get_adapters_addresses();
  if (!adapters) return std::unexpected(IoError::os(adapters.error()));
  const std::uint32_t index = raw_index();
  std::vector<IpAddr> out;
  for (const auto& a : *adapters)
    if (a.if_index == index)
      for (const auto& u : a.unicast) out.push_back(u.address);
  return out;
}

std::expected<std::size_t, IoError> Device::try_recv(std::span<std::uint8_t> buf) {
  return std::visit(
      Overloaded{[&](std::unique_ptr<tun::WintunDevice>& w) { return w->try_receive(buf); },
                 [&](std::unique_ptr<tap::TapDevice>& t) { return t->try_recv(buf); }},
      backend_);
}

std::expected<std::size_t, IoError> Device::try_send(std::span<const std::uint8_t> packet) {
  return std::visit([&](auto& b) { return b->try_send(packet); }, backend_);
}

std::expected<std::size_t, IoError> Device::try_send_batch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  if (auto* w = std::get_if<std::unique_ptr<tun::WintunDevice>>(&backend_))
    return (*w)->try_send_batch(packets);
  std::size_t sent = 0;
  for (auto p : packets) {
    auto r = try_send(p);
    if (!r) {
      if (sent > 0) return sent;
      return std::unexpected(r.error());
    }
    ++sent;
  }
  return sent;
}

std::expected<std::size_t, IoError> Device::send_interruptible(std::span<const std::uint8_t> packet,
                                                               const InterruptEvent& interrupt) {
  return std::visit(Overloaded{[&](std::unique_ptr<tun::WintunDevice>& w) {
                                 return w->send_interruptible(packet, &interrupt);
                               },
                               [&](std::unique_ptr<tap::TapDevice>& t) {
                                 return t->send_interruptible(packet, interrupt);
                               }},
                    backend_);
}

std::expected<void, IoError> Device::wait_readable(const InterruptEvent& interrupt,
                                                   std::optional<base::Duration> timeout) {
  return std::visit([&](auto& b) { return b->wait_readable(interrupt, timeout); }, backend_);
}

std::expected<void, IoError> Device::shutdown() {
  return std::visit(
      Overloaded{[](std::unique_ptr<tun::WintunDevice>& w) { return w->shutdown(); },
                 [](std::unique_ptr<tap::TapDevice>& t) { return t->set_media_status(false); }},
      backend_);
}

}  // namespace tunkit::platform::windows
