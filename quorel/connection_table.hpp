// The endpoint's record of its connections: each one's event channel by handle, tagged with the
// registration that made it, and the count of connections not yet draining.
//
// Handles are reused once a connection is drained, so an event is matched against the
// registration it came from: a late Draining or a second Drained of a connection that is already
// gone is stale and changes nothing (it must neither close the channel of the connection that now
// holds the handle nor count twice). Not thread-safe: it lives under the endpoint's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "quorel/connection.hpp"
#include "runtime/mpsc.hpp"

namespace quorel {

class ConnectionTable {
 public:
  // Registers a connection under `handle` (a previous entry for it is dropped, which closes its
  // channel); returns the registration to tag its endpoint events with.
  std::uint64_t insert(ConnectionHandle handle,
                       runtime::mpsc::UnboundedSender<ConnectionEvent> events);

  enum class Verdict : std::uint8_t {
    Forward,  // pass the event on to the protocol endpoint
    Stale,    // from a connection that is gone: ignore it
  };
  // Accounts for one endpoint event. `idle` is called when the count of open connections drops
  // to zero.
  Verdict on_event(const TaggedEndpointEvent& event, const std::function<void()>& idle);

  // Sends to one connection; a closed or unknown channel drops the event.
  void send(ConnectionHandle handle, ConnectionEvent event);
  template <typename F>
  void for_each(F&& f) {
    for (auto& [handle, entry] : entries_) f(handle, entry.events);
  }
  // Forgets every connection (their channels close) and counts none open.
  void clear();

  bool empty() const { return entries_.empty(); }
  std::uint64_t open_connections() const { return open_; }

 private:
  struct Entry {
    std::uint64_t registration = 0;
    runtime::mpsc::UnboundedSender<ConnectionEvent> events;
    bool draining = false;
  };
  void count_draining(Entry& e, const std::function<void()>& idle);

  std::unordered_map<ConnectionHandle, Entry> entries_;
  std::uint64_t next_registration_ = 1;
  std::uint64_t open_ = 0;
};

}  // namespace quorel
