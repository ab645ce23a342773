#include "tavrine-p2p/super_peer/client/connection/h3.hpp"

#include "base/log/log.hpp"
#include "h3-quorel/connection.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/h3/stream.hpp"
#include "masque/client/handshake.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/super_peer/client/connection/mod.hpp"
#include "tavrine-p2p/super_peer/client/connection/requests.hpp"

namespace tavrine_p2p::super_peer::client::connection::h3 {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client::connection::h3";
namespace mp = masque_proto;
using base::log::kv;
using Result = H3HandshakeResult;

Result failed(SuperPeerClientError e) { return Result{Result::Failed{std::move(e)}}; }

// How a step awaited beside the HTTP/3 connection ended when it did not finish itself.
struct StepStop {
  std::optional<::h3::ConnectionError> connection;  // the connection ended; else timed out
  bool whole_handshake = false;  // timed out: the handshake's limit came before the step's own
};

// Polls `step` and, while it waits, the HTTP/3 connection's own streams, until the step's own
// limit or the whole handshake's deadline, whichever comes first. The step is polled once more
// after the connection ended, so that its own failure (which usually names the same cause) wins.
template <typename Step>
struct Driving {
  ::h3::client::Connection* conn;
  Step step;
  runtime::Sleep deadline;
  bool whole_handshake;
  using Out = runtime::FutureOutput<Step>;

  runtime::Poll<std::expected<Out, StepStop>> poll(runtime::Context& cx) {
    using R = std::expected<Out, StepStop>;
    if (auto r = step.poll(cx); r.is_ready()) return R(std::move(r).value());
    if (auto d = conn->poll_drive(cx); d.is_ready()) {
      if (auto r = step.poll(cx); r.is_ready()) return R(std::move(r).value());
      return R(std::unexpected(StepStop{std::move(d).value()}));
    }
    if (deadline.poll(cx).is_ready()) return R(std::unexpected(StepStop{{}, whole_handshake}));
    return runtime::pending;
  }
};

template <typename Step>
Driving<Step> driving(::h3::client::Connection& conn, base::Instant handshake_deadline, Step step,
                      std::optional<std::chrono::seconds> limit = std::nullopt) {
  base::Instant at = handshake_deadline;
  bool whole = true;
  if (limit) {
    const base::Instant own = runtime::Handle::current().now() + *limit;
    if (own < at) {
      at = own;
      whole = false;
    }
  }
  return Driving<Step>{&conn, std::move(step), runtime::sleep_until(at), whole};
}

std::string handshake_timed_out(std::string_view what) {
  return fmt::format("the HTTP/3 handshake timed out after {}s waiting for {}",
                     kHandshakeLimit.count(), what);
}

std::string stop_text(const StepStop& s, std::string_view what) {
  if (s.whole_handshake) return handshake_timed_out(what);
  if (!s.connection) return fmt::format("{} timed out after {}s", what, kResponseLimit.count());
  return fmt::format("h3 connection failed while waiting for {}: {}", what,
                     s.connection->to_string());
}

}  // namespace

runtime::Task<std::expected<quorel::Connection, SuperPeerClientError>> wait_quic_established(
    std::string authority, quorel::Connecting connecting) {
  BASE_LOG_TRACE(kLog, "SuperPeer handshake: waiting for QUIC connection to be established",
                 kv("authority", authority));
  auto c = co_await connecting;
  if (!c) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: QUIC connect failed", kv("authority", authority),
                   kv("error", c.error().to_string()));
    co_return std::unexpected(QuicConnect(c.error().to_string()));
  }
  co_return std::move(*c);
}

runtime::Task<std::pair<::h3::client::RequestStream, std::expected<void, ::h3::StreamError>>>
h3_request_stream_task(::h3::client::RequestStream stream, ::h3::Bytes buffer) {
  auto r = co_await runtime::poll_fn(
      [&](runtime::Context& cx) { return stream.poll_send_data(cx, buffer); });
  co_return std::pair{std::move(stream), std::move(r)};
}

runtime::Task<Result> h3_handshake(std::string authority, quorel::Connection connection,
                                   bool marking_enabled) {
  const auto a = kv("authority", authority);
  // No step may hold the attempt (and with it the race) for good: the peer could grant no
  // stream, never send its SETTINGS or never answer, and keep the connection alive meanwhile.
  const base::Instant deadline = runtime::Handle::current().now() + kHandshakeLimit;
  BASE_LOG_TRACE(kLog, "SuperPeer handshake: QUIC connected; building HTTP/3 client", a);
  auto building = co_await runtime::timeout_at(
      deadline, ::h3::client::build(std::make_unique<h3_quorel::H3Connection>(connection)));
  if (!building) {
    const std::string text = handshake_timed_out("the HTTP/3 client build");
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: HTTP/3 client build failed", a, kv("error", text));
    co_return failed(H3Build(text));
  }
  auto built = std::move(*building);
  if (!built) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: HTTP/3 client build failed", a,
                   kv("error", built.error().to_string()));
    co_return failed(H3Build(built.error().to_string()));
  }
  ::h3::client::Connection h3 = std::move(built->first);
  ::h3::client::SendRequest sender = std::move(built->second);

  BASE_LOG_TRACE(kLog, "SuperPeer handshake: creating signal channel via Extended CONNECT request",
                 a, kv("path", kSignalPath));
  auto signal_request = build_signal_request(authority);
  if (!signal_request) co_return failed(std::move(signal_request.error()));
  auto signal_sent =
      co_await driving(h3, deadline, sender.send_request(std::move(*signal_request)));
  if (!signal_sent || !*signal_sent) {
    const std::string text = signal_sent ? signal_sent->error().to_string()
                                         : stop_text(signal_sent.error(), "/signal send");
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: /signal send_request failed", a,
                   kv("error", text));
    co_return failed(SignalConnect(text));
  }
  ::h3::client::RequestStream signal = std::move(**signal_sent);
  auto signal_response = co_await driving(h3, deadline, signal.recv_response(), kResponseLimit);
  if (!signal_response || !*signal_response) {
    const std::string text = signal_response
                                 ? signal_response->error().to_string()
                                 : stop_text(signal_response.error(), "/signal response");
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: /signal recv_response failed", a,
                   kv("error", text));
    co_return failed(SignalConnect(text));
  }
  const mp::ResponseHead signal_head = std::move(**signal_response);
  if (signal_head.status != 200) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: /signal rejected (non-OK status)", a,
                   kv("status", signal_head.status));
    co_return failed(SignalNotAccepted(signal_head.status));
  }
  const std::uint64_t signal_id = signal.id();
  auto signal_only = [&](SuperPeerClientError cause) {
    return Result{Result::SignalOnly{std::move(h3), std::move(signal), signal_id, std::move(cause),
                                     std::move(sender), connection}};
  };
  if (tunneling_disabled(signal_head.headers)) {
    BASE_LOG_DEBUG(kLog,
                   "SuperPeer handshake: super peer advertises no tunneling; skipping CONNECT-UDP",
                   a, kv("cause", TunnelingDisabled().message()));
    co_return signal_only(TunnelingDisabled());
  }

  BASE_LOG_TRACE(
      kLog,
      "SuperPeer handshake: signal channel established (HTTP 200), opening MASQUE CONNECT-UDP "
      "stream",
      a);
  auto udp_request = build_connect_udp_request(authority, marking_enabled);
  if (!udp_request) co_return failed(std::move(udp_request.error()));
  BASE_LOG_DEBUG(kLog, "SuperPeer handshake: requesting MASQUE tunnel via CONNECT-UDP", a,
                 kv("path", udp_request->path));
  auto udp_sent = co_await driving(h3, deadline, sender.send_request(std::move(*udp_request)));
  if (!udp_sent || !*udp_sent) {
    const std::string text =
        udp_sent ? udp_sent->error().to_string() : stop_text(udp_sent.error(), "CONNECT-UDP send");
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: CONNECT-UDP send_request failed", a,
                   kv("error", text));
    co_return failed(MasqueConnect(text));
  }
  ::h3::client::RequestStream udp = std::move(**udp_sent);
  auto udp_response = co_await driving(h3, deadline, udp.recv_response(), kResponseLimit);
  if (!udp_response || !*udp_response) {
    const std::string text = udp_response
                                 ? udp_response->error().to_string()
                                 : stop_text(udp_response.error(), "CONNECT-UDP response");
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: CONNECT-UDP recv_response failed", a,
                   kv("error", text));
    co_return failed(MasqueConnect(text));
  }
  const mp::ResponseHead udp_head = std::move(**udp_response);
  SuperPeerClientError cause;
  switch (judge_connect_udp_status(udp_head.status, cause)) {
    case ConnectUdpStatus::Failed:
      BASE_LOG_DEBUG(kLog, "SuperPeer handshake: MASQUE tunnel setup failed", a,
                     kv("status", udp_head.status), kv("error", cause.message()));
      co_return failed(std::move(cause));
    case ConnectUdpStatus::SignalOnly: {
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer handshake: no MASQUE tunnel on this connection; using signal-only "
                     "mode",
                     a, kv("status", udp_head.status), kv("cause", cause.message()));
      { auto gone = std::move(udp); }
      co_return signal_only(std::move(cause));
    }
    case ConnectUdpStatus::Accepted:
      break;
  }
  auto relay_addresses = mp::parse_connect_udp_response_headers(udp_head);
  if (!relay_addresses) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: CONNECT-UDP response validation failed", a,
                   kv("error", InvalidConnectUdpResponse().message()));
    co_return failed(InvalidConnectUdpResponse());
  }
  BASE_LOG_TRACE(kLog,
                 "SuperPeer handshake: MASQUE tunnel request accepted (HTTP 200); sending "
                 "compression assign",
                 a, kv("relay_public_addresses", relay_addresses->size()));
  BASE_LOG_TRACE(kLog, "CONNECT-UDP accepted", kv("relay_public_addresses", relay_addresses->size()));

  const std::uint64_t udp_id = udp.id();
  auto started = mp::client::start_compressed_tunnel(true, udp_id, kCompressionAckDeadline,
                                                     runtime::Handle::current().now());
  if (!started) co_return failed(CapsuleEncode(started.error().message()));
  BASE_LOG_TRACE(kLog, "SuperPeer handshake: driving the compression handshake", a);
  auto io = masque::h3_tunnel_io(std::move(udp), h3.datagram_reader(), h3.datagram_sender());
  masque::HandshakeDriverState state(std::move(started->first), std::move(started->second));
  auto compressed = co_await driving(h3, deadline, runtime::poll_fn([&](runtime::Context& cx) {
                                       return masque::drive_tunnel_handshake_h3(state, *io, cx);
                                     }));
  if (!compressed || !*compressed) {
    SuperPeerClientError e = compressed
                                 ? map_tunnel_handshake_error(compressed->error())
                                 : CapsuleRead(stop_text(compressed.error(),
                                                         "the compression handshake"));
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: compression handshake failed", a,
                   kv("error", e.message()));
    co_return failed(std::move(e));
  }
  masque::EstablishedTunnel established = std::move(**compressed);
  if (state.pending_write) base::fatal("a finished drive owes nothing in flight");
  if (marking_enabled) {
    if (auto* t = established.client.tunnel(udp_id)) {
      mp::client::MasqueClient::offer_marking_contexts(*t, mp::response_marking_contexts(udp_head));
    }
  }
  BASE_LOG_DEBUG(kLog, "SuperPeer handshake: MASQUE tunnel established", a,
                 kv("stream_id", udp_id));
  co_return Result{Result::Tunnel{std::move(h3), std::move(signal), signal_id, std::move(sender),
                                  std::move(io), udp_id, std::move(*relay_addresses),
                                  std::move(established), connection}};
}

// ---- attempts ----------------------------------------------------------------------------------

H3ConnectAttempt H3ConnectAttempt::create(std::string authority, base::SocketAddr remote_addr,
                                          SuperPeerUrl super_peer_url,
                                          std::shared_ptr<TransportState> transport,
                                          quorel::Connecting connecting, H3ConnectionParts parts,
                                          bool marking_enabled) {
  Stage stage = AwaitingQuic{wait_quic_established(authority, std::move(connecting))};
  return H3ConnectAttempt(std::move(stage), std::move(authority), std::move(super_peer_url),
                          remote_addr, std::move(transport), std::move(parts), marking_enabled);
}

H3ConnectAttempt H3ConnectAttempt::create_early_data(
    std::string authority, base::SocketAddr remote_addr, SuperPeerUrl super_peer_url,
    std::shared_ptr<TransportState> transport, quorel::Connection connection,
    quorel::ZeroRttAcceptance acceptance, H3ConnectionParts parts, bool marking_enabled) {
  auto hs = std::make_unique<EarlyDataHandshake>(EarlyDataHandshake{
      h3_handshake(authority, connection, marking_enabled), std::nullopt, std::move(acceptance),
      false, connection});
  return H3ConnectAttempt(EarlyData{std::move(hs)}, std::move(authority),
                          std::move(super_peer_url), remote_addr, std::move(transport),
                          std::move(parts), marking_enabled);
}

namespace {

H3AttemptPoll finish(H3ConnectAttempt& attempt, H3HandshakeOutcome outcome) {
  attempt.stage = H3ConnectAttempt::Finished{};
  return H3AttemptPoll{H3AttemptPoll::Finished{std::move(outcome)}};
}

H3AttemptPoll fail(H3ConnectAttempt& attempt, SuperPeerClientError e) {
  return finish(attempt,
                H3HandshakeOutcome{H3HandshakeOutcome::Failed{std::move(attempt.parts), std::move(e)}});
}

}  // namespace

H3AttemptPoll poll_h3_handshake_outcome(H3ConnectAttempt& attempt, runtime::Context& cx) {
  auto pending = [] { return H3AttemptPoll{H3AttemptPoll::Pending{}}; };
  if (auto* s = std::get_if<H3ConnectAttempt::AwaitingQuic>(&attempt.stage)) {
    auto r = s->wait.poll(cx);
    if (r.is_pending()) return pending();
    auto c = std::move(r).value();
    if (!c) {
      BASE_LOG_DEBUG(kLog, "SuperPeer handshake failed", kv("error", c.error().message()));
      return fail(attempt, std::move(c.error()));
    }
    attempt.stage = H3ConnectAttempt::QuicEstablished{std::move(*c)};
    return H3AttemptPoll{H3AttemptPoll::QuicEstablished{}};
  }
  if (auto* s = std::get_if<H3ConnectAttempt::Handshaking>(&attempt.stage)) {
    auto r = s->h3_handshake.poll(cx);
    if (r.is_pending()) return pending();
    auto result = std::move(r).value();
    attempt.stage = H3ConnectAttempt::Finished{};
    return finish(attempt, install_tunnel_resources(attempt, std::move(result)));
  }
  if (auto* s = std::get_if<H3ConnectAttempt::EarlyData>(&attempt.stage)) {
    EarlyDataHandshake& hs = *s->handshake;
    if (!hs.result) {
      if (auto r = hs.h3_handshake.poll(cx); r.is_ready()) hs.result.emplace(std::move(r).value());
    }
    if (hs.early_data_accepted) {
      if (!hs.result) return pending();
      Result result = std::move(*hs.result);
      attempt.stage = H3ConnectAttempt::Finished{};
      return finish(attempt, install_tunnel_resources(attempt, std::move(result)));
    }
    auto accepted = hs.acceptance.poll(cx);
    if (accepted.is_pending()) return pending();
    if (accepted.value()) {
      hs.early_data_accepted = true;
      return H3AttemptPoll{H3AttemptPoll::QuicEstablished{}};
    }
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: super peer rejected early data",
                   kv("authority", attempt.authority));
    // The 0-RTT streams are gone; the connection itself went on in 1-RTT, so the handshake
    // starts over on it unless the connection ended.
    quorel::Connection connection = std::move(hs.connection);
    attempt.stage = H3ConnectAttempt::Finished{};  // drops the early handshake and its result
    if (auto reason = connection.close_reason()) {
      return fail(attempt, QuicConnect(reason->to_string()));
    }
    attempt.stage = H3ConnectAttempt::QuicEstablished{std::move(connection)};
    return H3AttemptPoll{H3AttemptPoll::QuicEstablished{}};
  }
  return pending();
}

void start_h3_handshake(H3ConnectAttempt& attempt) {
  auto* s = std::get_if<H3ConnectAttempt::QuicEstablished>(&attempt.stage);
  if (!s) return;
  auto task = h3_handshake(attempt.authority, std::move(s->connection), attempt.marking_enabled);
  attempt.stage = H3ConnectAttempt::Handshaking{std::move(task)};
}

H3HandshakeOutcome install_tunnel_resources(H3ConnectAttempt& attempt, Result result) {
  H3ConnectionParts& parts = attempt.parts;
  if (auto* f = std::get_if<Result::Failed>(&result.v)) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake failed", kv("error", f->error.message()));
    return H3HandshakeOutcome{H3HandshakeOutcome::Failed{std::move(parts), std::move(f->error)}};
  }
  if (auto* s = std::get_if<Result::SignalOnly>(&result.v)) {
    parts.h3_connection.reset();
    parts.h3_connection.emplace(std::move(s->h3_connection));
    parts.signal_stream.reset();
    parts.signal_stream.emplace(std::move(s->signal_stream));
    parts.signal_stream_id = s->signal_stream_id;
    parts.request_sender.reset();
    parts.request_sender.emplace(std::move(s->request_sender));
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: signal-only mode active",
                   kv("authority", attempt.authority));
    return H3HandshakeOutcome{H3HandshakeOutcome::SignalOnly{
        std::move(parts), std::move(s->cause), std::move(s->connection)}};
  }
  auto& t = std::get<Result::Tunnel>(result.v);
  TunnelFace face = attempt.transport->open_tunnel_face(std::string(attempt.super_peer_url.as_str()));
  auto tunnel = std::make_unique<H3MasqueTunnel>(H3MasqueTunnel{
      std::move(t.h3_connection),
      masque::TunnelStream::h3(std::move(t.masque), t.connect_udp_stream_id,
                               std::move(t.connect_udp_stream)),
      t.connection, t.connect_udp_stream_id});
  parts.masque_tunnel = std::move(tunnel);
  parts.tunnel_face.reset();
  parts.tunnel_face.emplace(std::move(face));
  parts.signal_stream.reset();
  parts.signal_stream.emplace(std::move(t.signal_stream));
  parts.signal_stream_id = t.signal_stream_id;
  parts.request_sender.reset();
  parts.request_sender.emplace(std::move(t.request_sender));
  BASE_LOG_TRACE(kLog,
                 "SuperPeer handshake: handshake future finished; installing tunnel resources",
                 kv("authority", attempt.authority), kv("remote_addr", base::to_string(attempt.remote_addr)));
  return H3HandshakeOutcome{H3HandshakeOutcome::Tunnel{
      std::move(parts), std::move(t.relay_public_addresses), std::move(t.connection)}};
}

}  // namespace tavrine_p2p::super_peer::client::connection::h3
