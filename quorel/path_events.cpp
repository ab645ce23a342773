/*
 * Carries one path's observed address from the connection's event channel to a stream. The watcher
 * filters the events and stores new addresses in a watch, which the stream reads. When the watcher
 * finishes and is destroyed, its sender goes with it, and that ends the stream.
 */
#include "quorel/path_events.hpp"

#include <variant>

namespace quorel {

runtime::Poll<std::optional<SocketAddr>> ObservedAddressStream::poll_next(runtime::Context& cx) {
  if (yield_initial_) {
    yield_initial_ = false;
    // Marks the value as seen, so the loop below does not yield it again.
    return std::optional<SocketAddr>(*rx_.borrow_and_update());
  }
  for (;;) {
    auto r = rx_.poll_changed(cx);
    if (r.is_pending()) return runtime::pending;
    if (!r.value()) return std::optional<SocketAddr>();
    // An empty value is skipped, since returning it would read as the end of the stream.
    std::optional<SocketAddr> addr = *rx_.borrow_and_update();
    if (addr) return addr;
  }
}

runtime::Poll<void> ObservedAddrWatcher::poll(runtime::Context& cx) {
  if (!stream_dropped_) stream_dropped_.emplace(tx_.closed());
  for (;;) {
    // An expired connection does not wake this task by itself; it is noticed at the next poll.
    if (connection_.expired()) return runtime::ready;
    if (stream_dropped_->poll(cx).is_ready()) return runtime::ready;
    auto r = events_.poll_recv(cx);
    if (r.is_pending()) return runtime::pending;
    // A closed channel means the connection state is gone; after a lag the stored address may
    // be stale and the events that would fix it are lost.
    if (!r.value()) return runtime::ready;
    const PathEvent& ev = *r.value();
    if (const auto* o = std::get_if<PathEvent::ObservedAddr>(&ev.v)) {
      if (o->id != id_) continue;
      tx_.send_if_modified([&](std::optional<SocketAddr>& stored) {
        // Returning false leaves the receiver unnotified, so a repeated report gives no item.
        if (stored == o->addr) return false;
        stored = o->addr;
        return true;
      });
    } else if (const auto* d = std::get_if<PathEvent::Discarded>(&ev.v)) {
      if (d->id == id_) return runtime::ready;
    }
  }
}

ObservedAddressWatch make_observed_address_watch(runtime::broadcast::Receiver<PathEvent> events,
                                                 std::optional<SocketAddr> current,
                                                 std::weak_ptr<const void> connection, PathId id) {
  bool has_initial = current.has_value();
  auto [tx, rx] = runtime::watch::channel<std::optional<SocketAddr>>(current);
  return ObservedAddressWatch{
      ObservedAddressStream(std::move(rx), has_initial),
      ObservedAddrWatcher(std::move(events), std::move(tx), std::move(connection), id)};
}

}  // namespace quorel
