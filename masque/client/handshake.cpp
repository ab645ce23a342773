#include "masque/client/handshake.hpp"

#include <limits>

#include "runtime/core.hpp"

namespace masque {
namespace {

namespace mc = masque_proto::client;
using Error = CompressionHandshakeError;
using Kind = CompressionHandshakeError::Kind;

std::unexpected<Error> fail(Kind kind, TunnelStreamError inner = {}) {
  return std::unexpected(Error{kind, std::move(inner), {}});
}

// A final outcome of the machine as the driver's failure; nothing for Waiting and Established.
std::optional<Error> failure_of(const mc::HandshakeOutcome& o) {
  switch (o.kind) {
    case mc::HandshakeOutcome::Kind::Refused:
      return Error{Kind::Refused, {}, {}};
    case mc::HandshakeOutcome::Kind::TimedOut:
      return Error{Kind::TimedOut, {}, {}};
    case mc::HandshakeOutcome::Kind::Capsule:
      return Error{Kind::Capsule, {}, o.error};
    default:
      return std::nullopt;
  }
}

// Applies one outcome: stores an establishment, or returns the failure that ends the handshake.
std::optional<Error> apply(HandshakeDriverState& s, mc::HandshakeOutcome o) {
  if (o.kind == mc::HandshakeOutcome::Kind::Established) {
    s.established = EstablishedTunnel{std::move(*o.client), std::move(o.leftover)};
    return std::nullopt;
  }
  return failure_of(o);
}

void arm_timer(HandshakeDriverState& s, base::Instant deadline) {
  if (!s.timer || s.timer->deadline() != deadline) s.timer.emplace(deadline);
}

// The driver loop of both flavours. `Write(bytes)`: Poll<optional<Error>> with nothing when the
// bytes were taken; `Read()`: Poll<IoResult<optional<Bytes>>>; `Release(n)`: IoResult<void>.
template <typename Write, typename Read, typename Release>
HandshakePoll drive(HandshakeDriverState& s, runtime::Context& cx, Write&& write, Read&& read,
                    Release&& release) {
  for (;;) {
    if (s.pending_write) {
      auto w = write(*s.pending_write);
      if (w.is_pending()) {
        auto deadline = poll_deadline_during_write(s, cx);
        if (deadline.is_pending()) return runtime::pending;
        return HandshakePoll(std::unexpected(std::move(deadline.value())));
      }
      if (w.value()) return HandshakePoll(std::unexpected(std::move(*w.value())));
      s.pending_write.reset();
    }
    if (s.established) {
      base::BytesMut out;
      if (s.established->client.poll_transmit(s.tunnel_id, std::numeric_limits<std::size_t>::max(),
                                              out)) {
        s.pending_write = out.freeze();
        continue;
      }
      auto done = std::move(*s.established);
      s.established.reset();
      return HandshakePoll(std::move(done));
    }
    auto out = mc::next_handshake_output(s.machine);
    if (out.kind == mc::HandshakeOutput::Kind::Nothing) return HandshakePoll(fail(Kind::NoOutcome));
    if (out.kind == mc::HandshakeOutput::Kind::Write) {
      s.pending_write = std::move(out.bytes);
      continue;
    }
    arm_timer(s, out.deadline);
    if (mc::handshake_has_backlog(s.machine)) {
      if (auto e = apply(s, mc::feed_handshake_input(s.machine, {}, runtime::now()))) {
        return HandshakePoll(std::unexpected(std::move(*e)));
      }
      continue;
    }
    auto r = read();
    if (r.is_pending()) {
      if (s.timer->poll(cx).is_pending()) return runtime::pending;
      s.timer.reset();
      if (auto e = apply(s, mc::feed_handshake_input(s.machine, {}, runtime::now()))) {
        return HandshakePoll(std::unexpected(std::move(*e)));
      }
      continue;
    }
    if (!r.value()) {
      return HandshakePoll(fail(Kind::Receive, TunnelStreamError::stream(r.value().error())));
    }
    if (!*r.value()) return HandshakePoll(fail(Kind::StreamClosed));
    base::Bytes chunk = std::move(**r.value());
    const std::size_t len = chunk.size();
    auto outcome = mc::feed_handshake_input(s.machine, std::move(chunk), runtime::now());
    if (auto released = release(len); !released) {
      return HandshakePoll(fail(Kind::ReleaseWindow, TunnelStreamError::stream(released.error())));
    }
    if (auto e = apply(s, std::move(outcome))) return HandshakePoll(std::unexpected(std::move(*e)));
  }
}

}  // namespace

std::string TunnelStreamError::message() const {
  switch (kind) {
    case Kind::Capsule:
      return capsule.message();
    case Kind::Stream:
      return "the tunnel's stream failed: " + io.message;
    case Kind::Io:
      return io.message;
    case Kind::Ended:
      return "the MASQUE tunnel ended: " + reason;
  }
  return {};
}

std::string CompressionHandshakeError::message() const {
  switch (kind) {
    case Kind::StreamClosed:
      return "the tunnel's stream closed before the compression handshake produced an answer";
    case Kind::Receive:
    case Kind::Send:
    case Kind::ReleaseWindow:
      return inner.message();
    case Kind::Refused:
      return "the proxy refused the compression context";
    case Kind::TimedOut:
      return "the compression acknowledgement timed out";
    case Kind::Capsule:
      return capsule.message();
    case Kind::NoOutcome:
      return "the compression handshake ended without an outcome";
  }
  return {};
}

runtime::Poll<CompressionHandshakeError> poll_deadline_during_write(HandshakeDriverState& s,
                                                                    runtime::Context& cx) {
  if (s.established) return runtime::pending;
  if (!s.timer) {
    // The deadline alone: asking the machine for output here could take a queued capsule.
    auto deadline = s.machine.finished ? std::nullopt : s.machine.client.earliest_deadline();
    if (!deadline) return Error{Kind::NoOutcome, {}, {}};
    arm_timer(s, *deadline);
  }
  if (s.timer->poll(cx).is_pending()) return runtime::pending;
  s.timer.reset();
  auto outcome = mc::feed_handshake_input(s.machine, {}, runtime::now());
  if (auto e = apply(s, std::move(outcome))) return std::move(*e);
  return runtime::pending;
}

runtime::Poll<std::expected<std::size_t, TunnelStreamError>> write_compression_capsule(
    H2SendStream& send, runtime::Context& cx) {
  using R = std::expected<std::size_t, TunnelStreamError>;
  constexpr std::size_t kWanted = 4096;
  const std::size_t cap = send.capacity();
  if (cap >= kWanted) return R(cap);
  send.reserve_capacity(kWanted);
  auto grant = send.poll_capacity(cx);
  if (grant.is_pending()) return R(cap);
  if (!grant.value()) return R(std::unexpected(TunnelStreamError::stream(grant.value().error())));
  if (!*grant.value()) {
    return R(std::unexpected(TunnelStreamError::stream(
        {IoError::Kind::BrokenPipe,
         "the tunnel's send stream closed during the compression handshake"})));
  }
  cx.waker().wake_by_ref();
  return R(**grant.value());
}

HandshakePoll drive_tunnel_handshake_h3(HandshakeDriverState& state, H3TunnelIo& stream,
                                        runtime::Context& cx) {
  auto write = [&](const base::Bytes& bytes) -> runtime::Poll<std::optional<Error>> {
    auto r = stream.poll_send(cx, bytes);
    if (r.is_pending()) return runtime::pending;
    if (!r.value())
      return std::optional(Error{Kind::Send, TunnelStreamError::stream(r.value().error()), {}});
    return std::optional<Error>();
  };
  return drive(
      state, cx, write, [&] { return stream.poll_recv(cx); },
      [](std::size_t) { return IoResult<void>(); });
}

HandshakePoll drive_tunnel_handshake_h2(HandshakeDriverState& state, H2SendStream& send,
                                        H2RecvStream& recv, runtime::Context& cx) {
  auto write = [&](const base::Bytes& bytes) -> runtime::Poll<std::optional<Error>> {
    auto cap = write_compression_capsule(send, cx);
    if (!cap.value()) return std::optional(Error{Kind::Send, std::move(cap.value().error()), {}});
    // The capsule goes whole or not at all.
    if (*cap.value() < bytes.size()) return runtime::pending;
    if (auto sent = send.send_data(bytes); !sent) {
      return std::optional(Error{Kind::Send, TunnelStreamError::stream(sent.error()), {}});
    }
    return std::optional<Error>();
  };
  return drive(
      state, cx, write, [&] { return recv.poll_data(cx); },
      [&](std::size_t n) { return recv.release_capacity(n); });
}

}  // namespace masque
