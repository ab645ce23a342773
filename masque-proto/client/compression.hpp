// The compression contexts of one bound tunnel: the contexts the proxy assigned (odd ids, used
// for receiving) and the client's own registrations (even ids from 4, used for sending once the
// proxy acknowledged them). Addresses compare whole: family, address, port, flow label, scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/ip_addr.hpp"

namespace masque_proto::client {

inline constexpr std::size_t kMaxContexts = 256;

class ProxyContexts {
 public:
  enum class RegisterOutcome { RepeatedId, RepeatedAddress, NoRoom, Registered };

  RegisterOutcome register_context(std::uint64_t context_id, const base::SocketAddr& address);
  std::optional<base::SocketAddr> remove(std::uint64_t context_id);
  std::optional<base::SocketAddr> address_of(std::uint64_t context_id) const;
  bool holds(std::uint64_t context_id) const { return by_id_.contains(context_id); }
  std::size_t size() const { return by_id_.size(); }
  bool empty() const { return by_id_.empty(); }

 private:
  std::map<std::uint64_t, base::SocketAddr> by_id_;
  std::map<base::SocketAddr, std::uint64_t> by_address_;
};

class OwnRegistrations {
 public:
  struct Entry {
    bool registered = false;  // false while the proxy's COMPRESSION_ACK is outstanding
    std::uint64_t context_id = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  enum class CheckOutcome { ClosedByProxy, NoRoom, Known, Free };

  // A fresh even id for `address`, or nothing when it is known, closed by the proxy, or the
  // table is full.
  std::optional<std::uint64_t> allocate(const base::SocketAddr& address);
  // `known` receives the entry when the outcome is Known.
  CheckOutcome check(const base::SocketAddr& address, Entry* known = nullptr) const;
  // True for an id this client registered (now marked registered) or handed out at some time.
  bool acknowledge(std::uint64_t context_id);
  bool close_by_proxy(std::uint64_t context_id);
  std::optional<std::uint64_t> retire(const base::SocketAddr& address);
  std::optional<base::SocketAddr> address_of(std::uint64_t context_id) const;
  // The registered (acknowledged) context of `address`.
  std::optional<std::uint64_t> registered_context(const base::SocketAddr& address) const;
  bool holds(std::uint64_t context_id) const { return by_id_.contains(context_id); }
  bool any_registered() const;
  std::size_t size() const { return by_address_.size(); }
  bool empty() const { return by_address_.empty(); }
  bool closed_by_proxy(const base::SocketAddr& address) const { return closed_.contains(address); }

  // The tunnel's counter of own context ids, shared with the marking contexts.
  std::uint64_t next_context_id() const { return next_context_id_; }
  // Takes `count` consecutive even ids and returns the first.
  std::uint64_t take_ids(std::size_t count);

 private:
  std::map<base::SocketAddr, Entry> by_address_;
  std::map<std::uint64_t, base::SocketAddr> by_id_;
  std::set<base::SocketAddr> closed_;
  std::uint64_t next_context_id_ = 4;
};

}  // namespace masque_proto::client
