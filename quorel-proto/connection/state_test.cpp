/*
 * Drives a State by hand from a fresh handshake through its close moves and checks what each path
 * leaves behind: the endpoint events in the queue and the error take_error hands out. A table
 * covers the legal paths, a second test closes twice, and the last expects illegal moves to end
 * the process.
 */
#include "quorel-proto/connection/state.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/endpoint_events.hpp"

namespace quorel_proto {
namespace {

std::vector<std::size_t> kinds(const EndpointEventQueue& q) {
  std::vector<std::size_t> out;
  for (const auto& e : q) out.push_back(e.v.index());
  return out;
}
// Positions of the alternatives inside EndpointEvent's variant, as kinds() reads them with
// index(); reordering that variant breaks these numbers.
constexpr std::size_t kDraining = 0, kDrained = 1;

frame::ConnectionClose peer_close(TransportErrorCode code, std::string_view reason) {
  return frame::ConnectionClose{code, {}, Bytes::copy_from(reason)};
}

TEST(ConnectionState, CloseEventsAndErrors) {
  struct Case {
    const char* name;
    std::function<void(State&, EndpointEventQueue&)> run;
    std::vector<std::size_t> events;
    std::optional<ConnectionError> error;
  };
  const auto app = frame::ApplicationClose{7, Bytes::copy_from("bye")};
  const std::vector<Case> cases = {
      {"handshake to drained",
       [](State& s, auto& q) { s.move_to_drained(std::nullopt, q); },
       {kDraining, kDrained},
       std::nullopt},
      {"draining keeps the peer's error into drained",
       [&](State& s, auto& q) {
         s.move_to_established();
         s.move_to_draining(ConnectionError::application_closed(app), q);
         // Passing no error keeps the one stored by the draining move. The queue still ends with
         // one draining event, not two, though the state went through draining first.
         s.move_to_drained(std::nullopt, q);
       },
       {kDraining, kDrained},
       ConnectionError::application_closed(app)},
      {"closed by packet handling with a protocol violation",
       [](State& s, auto& q) {
         // The peer's reason is raw bytes. 0xff is not valid UTF-8, so the error text must carry
         // U+FFFD (ef bf bd) in its place.
         s.move_to_closed(
             CloseReason{peer_close(TransportErrorCode::PROTOCOL_VIOLATION, "bad\xff")});
         s.move_to_drained(std::nullopt, q);
       },
       {kDraining, kDrained},
       ConnectionError::transport(
           TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "bad\xef\xbf\xbd"))},
      {"local close owes the application nothing",
       [&](State& s, auto& q) {
         // This move takes no queue, so both expected events come from the move to drained.
         s.move_to_closed_local(frame::Close{app});
         s.move_to_drained(std::nullopt, q);
       },
       {kDraining, kDrained},
       std::nullopt},
      {"timeout error replaces everything",
       [](State& s, auto& q) { s.move_to_drained(ConnectionError::timed_out(), q); },
       {kDraining, kDrained},
       ConnectionError::timed_out()},
  };
  for (const Case& c : cases) {
    State s = State::handshake({});
    EndpointEventQueue q;
    c.run(s, q);
    EXPECT_EQ(kinds(q), c.events) << c.name;
    EXPECT_EQ(s.take_error(), c.error) << c.name;
    // Handed out once.
    EXPECT_EQ(s.take_error(), std::nullopt) << c.name;
  }
}

TEST(ConnectionState, ClosedAgainReplacesTheReasonAndOwesItAgain) {
  State s = State::handshake({});
  s.move_to_closed(TransportError(TransportErrorCode::INTERNAL_ERROR, "first"));
  ASSERT_TRUE(s.take_error());
  EXPECT_FALSE(s.take_error());
  s.move_to_closed(TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "second"));
  auto e = s.take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->transport_error().reason, "second");
}

TEST(ConnectionStateDeath, ForbiddenTransitions) {
  // The block runs in a child process, so its abort does not stop the test run; the pattern is
  // matched against the child's stderr.
  EXPECT_DEATH(
      {
        State s = State::handshake({});
        EndpointEventQueue q;
        s.move_to_draining(std::nullopt, q);
        s.move_to_closed(TransportError(TransportErrorCode::INTERNAL_ERROR, ""));
      },
      "invalid state transition Draining -> closed");
  // Handshake to drained is legal, so the second move is the one that must die.
  EXPECT_DEATH(
      {
        State s = State::handshake({});
        EndpointEventQueue q;
        s.move_to_drained(std::nullopt, q);
        s.move_to_drained(std::nullopt, q);
      },
      "invalid state transition drained -> drained");
}

}  // namespace
}  // namespace quorel_proto
