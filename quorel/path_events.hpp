// Streams of path events and of the public address a peer observes for one path.
//
// The connection driver publishes every `PathEvent` on a broadcast channel of 32 values. A
// `PathEventStream` is one subscription to it; `ObservedAddressStream` follows one path's
// observed address through a watch fed by an `ObservedAddrWatcher` task.
//
// The watcher task never keeps the connection alive: it holds only a weak reference, so a
// connection whose last handle goes is closed even while a watcher still runs. It stops when the
// path is discarded, when the event channel ends or lags, when the connection is gone, and when
// its stream is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "quorel-proto/connection/events.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/net.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/poll.hpp"
#include "runtime/watch.hpp"

namespace quorel {

using quorel_proto::PathEvent;
using quorel_proto::PathId;
using quorel_proto::SocketAddr;

// How many path events and NAT-traversal updates a subscriber may fall behind.
inline constexpr std::size_t kEventChannelCapacity = 32;

// A subscriber fell behind and missed this many events.
struct EventsLagged {
  std::uint64_t missed = 0;
  friend bool operator==(const EventsLagged&, const EventsLagged&) = default;
};

// Broadcast values in publication order, a lag notice per gap, then the end (none) once the
// connection state is gone. Polled by one task at a time.
template <typename T>
class BroadcastStream {
 public:
  using Item = std::expected<T, EventsLagged>;
  explicit BroadcastStream(runtime::broadcast::Receiver<T> rx) : rx_(std::move(rx)) {}

  runtime::Poll<std::optional<Item>> poll_next(runtime::Context& cx) {
    auto r = rx_.poll_recv(cx);
    if (r.is_pending()) return runtime::pending;
    auto& v = r.value();
    if (v) return std::optional<Item>(Item(std::move(*v)));
    if (v.error().kind == runtime::broadcast::RecvError::Kind::lagged)
      return std::optional<Item>(Item(std::unexpected(EventsLagged{v.error().missed})));
    return std::optional<Item>();
  }
  auto next() {
    struct Next {
      BroadcastStream* self;
      auto poll(runtime::Context& cx) { return self->poll_next(cx); }
    };
    return Next{this};
  }

 private:
  runtime::broadcast::Receiver<T> rx_;
};

using PathEventStream = BroadcastStream<PathEvent>;

// The latest observed address of one path: the current one first when there is one, then each
// change (changes between two reads coalesce), then the end once the watcher stops.
class ObservedAddressStream {
 public:
  ObservedAddressStream(runtime::watch::Receiver<std::optional<SocketAddr>> rx,
                        bool has_initial) noexcept
      : rx_(std::move(rx)), yield_initial_(has_initial) {}

  runtime::Poll<std::optional<SocketAddr>> poll_next(runtime::Context& cx);
  auto next() {
    struct Next {
      ObservedAddressStream* self;
      auto poll(runtime::Context& cx) { return self->poll_next(cx); }
    };
    return Next{this};
  }

 private:
  runtime::watch::Receiver<std::optional<SocketAddr>> rx_;
  bool yield_initial_;
};

// The task feeding an `ObservedAddressStream` from the path-event channel. A future of no
// result; spawned once, polled by one task.
class ObservedAddrWatcher {
 public:
  ObservedAddrWatcher(runtime::broadcast::Receiver<PathEvent> events,
                      runtime::watch::Sender<std::optional<SocketAddr>> tx,
                      std::weak_ptr<const void> connection, PathId id) noexcept
      : events_(std::move(events)), tx_(std::move(tx)), connection_(std::move(connection)), id_(id) {}
  ObservedAddrWatcher(ObservedAddrWatcher&& other) noexcept
      : events_(std::move(other.events_)),
        tx_(std::move(other.tx_)),
        connection_(std::move(other.connection_)),
        id_(other.id_) {}

  runtime::Poll<void> poll(runtime::Context& cx);

 private:
  runtime::broadcast::Receiver<PathEvent> events_;
  runtime::watch::Sender<std::optional<SocketAddr>> tx_;
  // Made on the first poll, once the watcher sits where it will stay: it borrows `tx_`.
  std::optional<runtime::watch::Sender<std::optional<SocketAddr>>::Closed> stream_dropped_;
  std::weak_ptr<const void> connection_;
  PathId id_;
};

struct ObservedAddressWatch {
  ObservedAddressStream stream;
  ObservedAddrWatcher watcher;
};

// The stream and its watcher for path `id`, starting from `current` (the protocol's last report
// for the path, if any). `events` is a subscription made under the connection lock together with
// the read of `current`, so no report falls between the two.
ObservedAddressWatch make_observed_address_watch(runtime::broadcast::Receiver<PathEvent> events,
                                                 std::optional<SocketAddr> current,
                                                 std::weak_ptr<const void> connection, PathId id);

}  // namespace quorel
