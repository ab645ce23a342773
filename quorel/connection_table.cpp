/*
 * Each insert hands out a fresh registration number, and on_event compares it with the one stored
 * under the handle before touching the entry or the open count. An entry leaves the count at its
 * first Draining or Drained, but stays reachable by send until Drained erases it.
 */
#include "quorel/connection_table.hpp"

namespace quorel {

std::uint64_t ConnectionTable::insert(ConnectionHandle handle,
                                      runtime::mpsc::UnboundedSender<ConnectionEvent> events) {
  std::uint64_t registration = next_registration_++;
  auto it = entries_.find(handle);
  if (it != entries_.end()) {
    // The previous holder of the handle is forgotten; it no longer counts as open.
    if (!it->second.draining && open_ > 0) --open_;
    entries_.erase(it);
  }
  entries_.emplace(handle, Entry{registration, std::move(events), false});
  ++open_;
  return registration;
}

void ConnectionTable::count_draining(Entry& e, const std::function<void()>& idle) {
  // Counts an entry once: with two open, Draining takes open_ from 2 to 1 and the later Drained
  // leaves it at 1.
  if (e.draining) return;
  e.draining = true;
  if (open_ > 0 && --open_ == 0) idle();
}

ConnectionTable::Verdict ConnectionTable::on_event(const TaggedEndpointEvent& event,
                                                   const std::function<void()>& idle) {
  auto it = entries_.find(event.handle);
  if (it == entries_.end() || it->second.registration != event.registration) return Verdict::Stale;
  if (std::holds_alternative<EndpointEvent::Draining>(event.event.v)) {
    count_draining(it->second, idle);
  } else if (std::holds_alternative<EndpointEvent::Drained>(event.event.v)) {
    // Drained without draining first still ends the connection's share of the count.
    count_draining(it->second, idle);
    // The iterator is used after idle may have run, so idle must not remove this entry.
    entries_.erase(it);
  }
  return Verdict::Forward;
}

void ConnectionTable::send(ConnectionHandle handle, ConnectionEvent event) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  (void)it->second.events.send(std::move(event));
}

void ConnectionTable::clear() {
  entries_.clear();
  // Idle is not called here, and next_registration_ keeps rising so late events from forgotten
  // connections stay stale.
  open_ = 0;
}

}  // namespace quorel
