// What a connection tells its owner: application events in one FIFO queue, drained by
// `next_event` (the connection's poll) before stream events and the final error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "quorel-proto/connection/errors.hpp"
#include "quorel-proto/connection/stats.hpp"
#include "quorel-proto/nat_traversal.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/path_state.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel-proto/streams/streams.hpp"

namespace quorel_proto {

struct PathAbandonReason {
  enum class Kind : std::uint8_t {
    ApplicationClosed,
    ValidationFailed,
    TimedOut,
    UnusableAfterNetworkChange,
    RemoteAbandoned,
  };
  Kind kind = Kind::TimedOut;
  std::uint64_t error_code = 0;  // ApplicationClosed, RemoteAbandoned
  friend bool operator==(const PathAbandonReason&, const PathAbandonReason&) = default;
};

struct PathEvent {
  struct Established {
    PathId id;
    friend bool operator==(const Established&, const Established&) = default;
  };
  struct Abandoned {
    PathId id;
    PathAbandonReason reason;
    friend bool operator==(const Abandoned&, const Abandoned&) = default;
  };
  struct Discarded {
    PathId id;
    std::shared_ptr<const PathStats> path_stats;  // the path's final statistics
    friend bool operator==(const Discarded& a, const Discarded& b) { return a.id == b.id; }
  };
  struct RemoteStatus {
    PathId id;
    PathStatus status;
    friend bool operator==(const RemoteStatus&, const RemoteStatus&) = default;
  };
  struct ObservedAddr {
    PathId id;
    SocketAddr addr;
    friend bool operator==(const ObservedAddr&, const ObservedAddr&) = default;
  };
  std::variant<Established, Abandoned, Discarded, RemoteStatus, ObservedAddr> v;
  friend bool operator==(const PathEvent&, const PathEvent&) = default;
};

struct Event {
  struct HandshakeDataReady {
    friend bool operator==(const HandshakeDataReady&, const HandshakeDataReady&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct HandshakeConfirmed {
    friend bool operator==(const HandshakeConfirmed&, const HandshakeConfirmed&) = default;
  };
  struct ConnectionLost {
    ConnectionError reason;
    friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
  };
  struct DatagramReceived {
    friend bool operator==(const DatagramReceived&, const DatagramReceived&) = default;
  };
  struct DatagramsUnblocked {
    friend bool operator==(const DatagramsUnblocked&, const DatagramsUnblocked&) = default;
  };
  std::variant<HandshakeDataReady, Connected, HandshakeConfirmed, ConnectionLost, StreamEvent,
               DatagramReceived, DatagramsUnblocked, PathEvent, NatTraversalEvent>
      v;
  friend bool operator==(const Event&, const Event&) = default;
};

using EventQueue = Ring<Event>;

// The connection's poll: the oldest queued event; else a pending stream event (`poll_stream`:
// () -> optional<StreamEvent>); else the error the state still owes (`take_error`: () ->
// optional<ConnectionError>, which hands it out once); else nothing.
template <typename PollStream, typename TakeError>
std::optional<Event> next_event(EventQueue& events, PollStream&& poll_stream,
                                TakeError&& take_error) {
  if (!events.empty()) {
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // Built in the result: an event moved out of a temporary costs a visit to destroy it.
  if (std::optional<StreamEvent> s = poll_stream()) return std::optional<Event>(std::in_place, *s);
  if (std::optional<ConnectionError> err = take_error())
    return Event{Event::ConnectionLost{std::move(*err)}};
  return std::nullopt;
}

}  // namespace quorel_proto
