// The five states of a protocol connection and the moves between them. Each move replaces the
// whole state, keeps what it must carry (the handshake bookkeeping, the close reason, the error
// owed to the application) and queues the endpoint events of the close path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "quorel-proto/connection/errors.hpp"
#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

struct EndpointEvent;
using EndpointEventQueue = Ring<EndpointEvent>;

// The reason a closing connection sends.
struct CloseReason {
  std::variant<TransportError, frame::ConnectionClose, frame::ApplicationClose> v;
  // The frame that goes on the wire.
  frame::Close to_frame() const;
  // The error the application is owed for it.
  ConnectionError to_error() const;
  std::string debug() const;
};

class State {
 public:
  enum class Kind : std::uint8_t { Handshake, Established, Closed, Draining, Drained };

  struct Handshake {
    bool rem_cid_set = false;
    // Server: the token the client's first Initial carried.
    std::vector<std::uint8_t> expected_token;
    // Client: a copy of the first CRYPTO bytes of the Initial space.
    std::optional<Bytes> client_hello;
    bool allow_server_migration = false;
  };
  struct Established {};
  struct Closed {
    CloseReason remote_reason;
    bool is_local = false;
    bool error_read = false;
  };
  struct Draining {
    std::optional<ConnectionError> error;
    bool is_local = false;
  };
  struct Drained {
    std::optional<ConnectionError> error;
    bool is_local = false;
  };

  static State handshake(Handshake h) { return State(std::move(h)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_handshake() const { return kind() == Kind::Handshake; }
  bool is_established() const { return kind() == Kind::Established; }
  bool is_closed() const { return kind() >= Kind::Closed; }
  bool is_drained() const { return kind() == Kind::Drained; }
  ConnPhase phase() const { return static_cast<ConnPhase>(kind()); }
  Handshake* as_handshake() { return std::get_if<Handshake>(&v_); }
  const Handshake* as_handshake() const { return std::get_if<Handshake>(&v_); }
  const Closed* as_closed() const { return std::get_if<Closed>(&v_); }

  void move_to_handshake(Handshake h);
  // The Retry reset: the same as move_to_handshake without the trace line.
  void reset_handshake(Handshake h) { v_ = std::move(h); }
  void move_to_established();
  void move_to_closed(CloseReason reason);
  void move_to_closed(TransportError e) { move_to_closed(CloseReason{std::move(e)}); }
  void move_to_closed_local(frame::Close frame);
  void move_to_draining(std::optional<ConnectionError> error, EndpointEventQueue& events);
  void move_to_drained(std::optional<ConnectionError> error, EndpointEventQueue& events);
  // The error owed to the application, handed out at most once.
  std::optional<ConnectionError> take_error();

  static const char* name(Kind k);

 private:
  template <typename T>
  explicit State(T v) : v_(std::move(v)) {}
  std::variant<Handshake, Established, Closed, Draining, Drained> v_;
};

}  // namespace quorel_proto
