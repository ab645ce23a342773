#include "masque-proto/client/compression.hpp"

#include "base/log/log.hpp"

namespace masque_proto::client {
namespace {
constexpr std::string_view kLog = "masque_proto::client::compression";
}

ProxyContexts::RegisterOutcome ProxyContexts::register_context(std::uint64_t context_id,
                                                               const base::SocketAddr& address) {
  if (!by_id_.empty() && by_id_.contains(context_id)) return RegisterOutcome::RepeatedId;
  if (by_address_.contains(address)) return RegisterOutcome::RepeatedAddress;
  if (by_id_.size() >= kMaxContexts) return RegisterOutcome::NoRoom;
  by_id_.emplace(context_id, address);
  by_address_.emplace(address, context_id);
  return RegisterOutcome::Registered;
}

std::optional<base::SocketAddr> ProxyContexts::remove(std::uint64_t context_id) {
  auto it = by_id_.find(context_id);
  if (it == by_id_.end()) return std::nullopt;
  base::SocketAddr address = it->second;
  by_id_.erase(it);
  by_address_.erase(address);
  return address;
}

std::optional<base::SocketAddr> ProxyContexts::address_of(std::uint64_t context_id) const {
  auto it = by_id_.find(context_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> OwnRegistrations::allocate(const base::SocketAddr& address) {
  if (by_address_.contains(address) || closed_.contains(address) ||
      closed_.size() + by_address_.size() >= kMaxContexts) {
    return std::nullopt;
  }
  const std::uint64_t id = take_ids(1);
  by_address_.emplace(address, Entry{false, id});
  by_id_.emplace(id, address);
  return id;
}

OwnRegistrations::CheckOutcome OwnRegistrations::check(const base::SocketAddr& address,
                                                       Entry* known) const {
  if (closed_.contains(address)) return CheckOutcome::ClosedByProxy;
  if (closed_.size() + by_address_.size() > kMaxContexts - 1) return CheckOutcome::NoRoom;
  if (auto it = by_address_.find(address); it != by_address_.end()) {
    if (known) *known = it->second;
    return CheckOutcome::Known;
  }
  return CheckOutcome::Free;
}

bool OwnRegistrations::acknowledge(std::uint64_t context_id) {
  if (auto it = by_id_.find(context_id); it != by_id_.end()) {
    Entry& entry = by_address_.at(it->second);
    if (!entry.registered) {
      entry.registered = true;
      BASE_LOG_TRACE(kLog, "compressed context registered with the proxy",
                     base::log::kv("tuple", base::to_string(it->second)),
                     base::log::kv("context_id", context_id));
    }
    return true;
  }
  return context_id >= 4 && context_id % 2 == 0 && context_id < next_context_id_;
}

bool OwnRegistrations::close_by_proxy(std::uint64_t context_id) {
  auto it = by_id_.find(context_id);
  if (it == by_id_.end()) return false;
  const base::SocketAddr address = it->second;
  by_id_.erase(it);
  by_address_.erase(address);
  closed_.insert(address);
  return true;
}

std::optional<std::uint64_t> OwnRegistrations::retire(const base::SocketAddr& address) {
  closed_.erase(address);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return std::nullopt;
  const std::uint64_t id = it->second.context_id;
  by_address_.erase(it);
  by_id_.erase(id);
  return id;
}

std::optional<base::SocketAddr> OwnRegistrations::address_of(std::uint64_t context_id) const {
  auto it = by_id_.find(context_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> OwnRegistrations::registered_context(
    const base::SocketAddr& address) const {
  auto it = by_address_.find(address);
  if (it == by_address_.end() || !it->second.registered) return std::nullopt;
  return it->second.context_id;
}

bool OwnRegistrations::any_registered() const {
  for (const auto& [address, entry] : by_address_)
    if (entry.registered) return true;
  return false;
}

std::uint64_t OwnRegistrations::take_ids(std::size_t count) {
  const std::uint64_t first = next_context_id_;
  next_context_id_ += 2 * count;
  return first;
}

}  // namespace masque_proto::client
