/*
 * Counts the live handles of each path id in a map inside the connection state, and runs path
 * operations under the connection lock. `Path::make` adds one to the id's shared counter and the
 * destructor takes it back, clearing the id's entry when the last handle goes. `OpenPath::poll`
 * ends in such a handle too: it reads the outcome from a watch channel and calls `Path::make` on
 * success.
 */
#include "quorel/path.hpp"

#include "base/fatal.hpp"

namespace quorel {

Path Path::make(const ConnectionRef& conn, PathId id) {
  std::shared_ptr<std::atomic<std::uint64_t>> count;
  {
    auto g = conn->lock();
    // A first handle finds a null slot here and fills it with a zero counter. Two handles of one
    // id share the counter: it goes 0 to 1, then 1 to 2.
    auto& slot = g->path_handles[id.value];
    if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    slot->fetch_add(1, std::memory_order_acq_rel);
    count = slot;
  }
  return Path(conn, std::move(count), id);
}

Path::~Path() {
  // A handle that was moved from has no connection and owns no count.
  if (!conn_) return;
  // `fetch_sub` returns the value before the subtraction, so 1 means this was the last handle.
  // With two handles the first to go sees 2 and returns without taking the lock.
  if (count_->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto g = conn_->lock();
  // A new handle may have been made meanwhile.
  if (count_->load(std::memory_order_acquire) != 0) return;
  // The pointer comparison matters because the map may by now hold a newer counter for the same
  // id.
  auto it = g->path_handles.find(id_.value);
  if (it != g->path_handles.end() && it->second == count_) g->path_handles.erase(it);
  g->kept_path_stats.erase(id_.value);
}

PathStats Path::stats() const {
  auto g = conn_->lock();
  if (auto s = g->inner->path_stats(id_)) return *s;
  auto it = g->kept_path_stats.find(id_.value);
  if (it == g->kept_path_stats.end())
    base::fatal("either path stats or discarded path stats are always set as long as Path is not dropped");
  return it->second;
}

std::optional<PathStatus> Path::status() const {
  return conn_->path_status(id_);
}

std::expected<PathStatus, quorel_proto::SetPathStatusError> Path::set_status(PathStatus status) {
  auto g = conn_->lock();
  auto r = g->inner->set_path_status(id_, status);
  // The driver is woken whether or not the call succeeded.
  g->wake_driver();
  return r;
}

std::optional<quorel_proto::SocketAddr> Path::remote_address() const {
  auto g = conn_->lock();
  auto p = g->inner->path_addresses(id_);
  if (!p) return std::nullopt;
  return p->remote;
}

std::expected<std::optional<quorel_proto::IpAddr>, PathGone> Path::local_ip() const {
  auto g = conn_->lock();
  auto p = g->inner->path_addresses(id_);
  // Two kinds of absence are kept apart: `PathGone` for a missing path, and an empty optional for
  // a path without a known local address.
  if (!p) return std::unexpected(PathGone{});
  return p->local_ip;
}

std::expected<void, quorel_proto::ClosePathError> Path::close() {
  auto g = conn_->lock();
  auto r = g->inner->close_path(g->runtime->now(), id_, VarInt::from_u32(kApplicationAbandonPath));
  g->wake_driver();
  return r;
}

std::optional<ObservedAddressStream> Path::observed_address_stream() const {
  auto g = conn_->lock();
  auto events = g->path_events.subscribe();
  auto current = g->inner->path_observed_address(id_);
  if (!current) return std::nullopt;
  auto w = make_observed_address_watch(std::move(events), *current, conn_.weak(), id_);
  // The watcher is a parameter, not a capture: a coroutine's frame holds its parameters, while
  // captures would die with the temporary lambda.
  g->runtime->spawn([](ObservedAddrWatcher watcher) -> runtime::Task<void> {
    co_await watcher;
  }(std::move(w.watcher)));
  return std::move(w.stream);
}

runtime::Poll<std::expected<Path, PathError>> OpenPath::poll(runtime::Context& cx) {
  using Out = std::expected<Path, PathError>;
  if (auto* r = std::get_if<Rejected>(&state_)) return Out(std::unexpected(r->error));
  if (auto* r = std::get_if<Ready>(&state_)) return Out(Path::make(r->conn, r->id));
  auto& w = std::get<Waiting>(state_);
  for (;;) {
    // Copied out so that the borrow ends here and is not held while `Path::make` takes the
    // connection lock.
    std::optional<OpenPathResult> outcome = *w.rx.borrow_and_update();
    if (outcome) {
      if (*outcome) return Out(Path::make(w.conn, w.id));
      return Out(std::unexpected(outcome->error()));
    }
    auto changed = w.rx.poll_changed(cx);
    if (changed.is_pending()) return runtime::pending;
    if (!changed.value()) {
      // The sender is gone, but it may have stored an outcome just before, so the value is read
      // once more. Only an empty value becomes `ValidationFailed`.
      std::optional<OpenPathResult> last = *w.rx.borrow();
      if (last && *last) return Out(Path::make(w.conn, w.id));
      if (last) return Out(std::unexpected(last->error()));
      return Out(std::unexpected(PathError(PathError::Kind::ValidationFailed)));
    }
  }
}

std::optional<PathId> OpenPath::path_id() const {
  if (auto* r = std::get_if<Ready>(&state_)) return r->id;
  if (auto* w = std::get_if<Waiting>(&state_)) return w->id;
  return std::nullopt;
}

}  // namespace quorel
