#include "tavrine-p2p/super_peer/client/connection/h2/exchange.hpp"

#include "base/log/log.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/handshake.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/super_peer/client/connection/mod.hpp"
#include "tavrine-p2p/super_peer/client/connection/requests.hpp"

namespace tavrine_p2p::super_peer::client::connection::h2::exchange {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client::connection::h2::exchange";
namespace mp = masque_proto;
using base::log::kv;
using Outcome = H2HandshakeOutcome;

// The texts of one of the three waits.
struct WaitTexts {
  SuperPeerClientError (*kind)(std::string);
  std::string_view timeout;
  std::string_view closed;
  std::string_view failed_prefix;
};

constexpr WaitTexts kSignalWait{SignalConnect, "/signal response timed out after ",
                                "h2 connection closed before /signal response",
                                "h2 connection failed while waiting for /signal response: "};
constexpr WaitTexts kConnectUdpWait{
    MasqueConnect, "CONNECT-UDP response timed out after ",
    "h2 connection closed before CONNECT-UDP response",
    "h2 connection failed while waiting for CONNECT-UDP response: "};
constexpr WaitTexts kCompressionWait{CapsuleRead, "compression handshake stalled for more than ",
                                     "h2 connection closed during the compression handshake",
                                     "h2 connection failed during the compression handshake: "};

// Polls `step` while driving the connection, under the 10 s limit. The step's own result wins;
// else the connection's end or the deadline gives the wait's error.
template <typename Step>
struct AwaitDriving {
  masque::h2::Connection* conn;
  Step step;
  const WaitTexts* texts;
  runtime::Sleep deadline;
  using Out = runtime::FutureOutput<Step>;

  runtime::Poll<std::expected<Out, SuperPeerClientError>> poll(runtime::Context& cx) {
    using R = std::expected<Out, SuperPeerClientError>;
    if (auto r = step.poll(cx); r.is_ready()) return R(std::move(r).value());
    if (auto d = conn->poll_drive(cx); d.is_ready()) {
      if (d.value()) return R(std::unexpected(texts->kind(std::string(texts->closed))));
      return R(std::unexpected(
          texts->kind(std::string(texts->failed_prefix) + d.value().error().message)));
    }
    if (auto r = step.poll(cx); r.is_ready()) return R(std::move(r).value());
    if (deadline.poll(cx).is_ready()) {
      return R(std::unexpected(
          texts->kind(fmt::format("{}{}s", texts->timeout, kWaitLimit.count()))));
    }
    return runtime::pending;
  }
};

template <typename Step>
AwaitDriving<Step> await_driving_connection(masque::h2::Connection& conn, Step step,
                                            const WaitTexts& texts) {
  return AwaitDriving<Step>{&conn, std::move(step), &texts, runtime::sleep(kWaitLimit)};
}

}  // namespace

std::unique_ptr<H2MasqueTunnel> H2MasqueTunnel::create(
    masque::EstablishedTunnel established, std::uint64_t stream_id,
    std::unique_ptr<masque::h2::SendStream> send, std::unique_ptr<masque::h2::RecvStream> recv) {
  send->reserve_capacity(kTunnelSendCapacity);
  // The handshake returned the receive window of every leftover byte already.
  const std::size_t carried = established.leftover.size();
  return std::make_unique<H2MasqueTunnel>(H2MasqueTunnel{
      masque::TunnelStream::h2(std::move(established), stream_id, std::move(send),
                               std::move(recv), carried),
      stream_id});
}

runtime::Task<Outcome> h2_exchange(H2Connection conn, std::string authority, SuperPeerUrl url,
                                   std::shared_ptr<endpoint::transport::TransportState> transport,
                                   bool marking_enabled) {
  auto failed = [](SuperPeerClientError e) { return Outcome{Outcome::Failed{std::move(e)}}; };
  const std::string remote = base::to_string(conn.remote_addr);
  const auto a = kv("authority", authority);
  const auto r = kv("remote_addr", remote);
  masque::h2::Connection h2 = std::move(conn.connection);
  std::optional<masque::h2::Connection> send_request(std::move(conn.send_request));

  auto signal_request = build_signal_request(authority);
  if (!signal_request) co_return failed(std::move(signal_request.error()));
  auto signal = send_request->send_request(*signal_request);
  if (!signal) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: /signal send_request failed", a, r,
                   kv("error", signal.error().message));
    co_return failed(SignalConnect(signal.error().message));
  }
  auto signal_response = co_await await_driving_connection(
      h2, runtime::poll_fn([&](runtime::Context& cx) { return signal->poll_response(cx); }),
      kSignalWait);
  if (!signal_response) co_return failed(std::move(signal_response.error()));
  if (!*signal_response) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: /signal recv_response failed", a, r,
                   kv("error", signal_response->error().message));
    co_return failed(SignalConnect(signal_response->error().message));
  }
  auto [signal_head, signal_recv] = std::move(**signal_response);
  if (signal_head.status != 200) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: /signal rejected", a, r,
                   kv("status", signal_head.status));
    co_return failed(SignalNotAccepted(signal_head.status));
  }
  const std::optional<std::uint16_t> h3_port = read_alt_svc(signal_head.headers);
  const bool no_tunneling = tunneling_disabled(signal_head.headers);
  if (h3_port) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: advertised H3 Alt-Svc detected", a, r,
                   kv("advertised_h3_port", *h3_port));
  }
  std::unique_ptr<masque::h2::SendStream> signal_send = std::move(signal->send);
  const std::int32_t signal_id = signal_send->id();
  BASE_LOG_TRACE(kLog, "SuperPeer H2 handshake: signal channel established", a, r,
                 kv("stream_id", signal_id));
  auto signal_only = [&](SuperPeerClientError cause) {
    return Outcome{Outcome::SignalOnly{std::move(h2), std::move(signal_send),
                                       std::move(signal_recv), signal_id, h3_port,
                                       std::move(cause)}};
  };
  if (no_tunneling) {
    BASE_LOG_DEBUG(kLog,
                   "SuperPeer H2 handshake: super peer advertises no tunneling; skipping "
                   "CONNECT-UDP",
                   a, r, kv("cause", TunnelingDisabled().message()));
    co_return signal_only(TunnelingDisabled());
  }

  auto udp_request = build_h2_connect_udp_request(authority, marking_enabled);
  if (!udp_request) co_return failed(std::move(udp_request.error()));
  auto udp = send_request->send_request(*udp_request);
  if (!udp) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: CONNECT-UDP send_request failed", a, r,
                   kv("error", udp.error().message));
    co_return failed(MasqueConnect(udp.error().message));
  }
  auto udp_response = co_await await_driving_connection(
      h2, runtime::poll_fn([&](runtime::Context& cx) { return udp->poll_response(cx); }),
      kConnectUdpWait);
  if (!udp_response) co_return failed(std::move(udp_response.error()));
  if (!*udp_response) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: CONNECT-UDP recv_response failed", a, r,
                   kv("error", udp_response->error().message));
    co_return failed(MasqueConnect(udp_response->error().message));
  }
  auto [udp_head, udp_recv] = std::move(**udp_response);
  std::unique_ptr<masque::h2::SendStream> udp_send = std::move(udp->send);
  const auto udp_id = static_cast<std::uint64_t>(udp_send->id());
  SuperPeerClientError cause;
  switch (judge_connect_udp_status(udp_head.status, cause)) {
    case ConnectUdpStatus::Failed:
      BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: CONNECT-UDP failed", a, r,
                     kv("status", udp_head.status), kv("error", cause.message()));
      co_return failed(std::move(cause));
    case ConnectUdpStatus::SignalOnly:
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer H2 handshake: no MASQUE tunnel on this connection; staying in "
                     "signal-only mode",
                     a, r, kv("status", udp_head.status), kv("cause", cause.message()));
      udp_send.reset();
      udp_recv.reset();
      co_return signal_only(std::move(cause));
    case ConnectUdpStatus::Accepted:
      break;
  }
  auto relay_addresses = mp::parse_connect_udp_response_headers(udp_head);
  if (!relay_addresses) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: CONNECT-UDP response validation failed", a, r,
                   kv("error", InvalidConnectUdpResponse().message()));
    co_return failed(InvalidConnectUdpResponse());
  }
  BASE_LOG_TRACE(kLog, "SuperPeer H2 handshake: MASQUE tunnel accepted; sending compression assign",
                 a, r, kv("relay_public_addresses", relay_addresses->size()));
  auto started = mp::client::start_compressed_tunnel(false, udp_id, kCompressionAckDeadline,
                                                     runtime::Handle::current().now());
  if (!started) co_return failed(CapsuleEncode(started.error().message()));
  masque::HandshakeDriverState state(std::move(started->first), std::move(started->second));
  auto compressed = co_await await_driving_connection(
      h2, runtime::poll_fn([&](runtime::Context& cx) {
        return masque::drive_tunnel_handshake_h2(state, *udp_send, *udp_recv, cx);
      }),
      kCompressionWait);
  if (!compressed) co_return failed(std::move(compressed.error()));
  if (!*compressed) {
    SuperPeerClientError e = map_tunnel_handshake_error(compressed->error());
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: compression handshake failed", a, r,
                   kv("error", compressed->error().message()));
    co_return failed(std::move(e));
  }
  masque::EstablishedTunnel established = std::move(**compressed);
  endpoint::transport::TunnelFace face = transport->open_tunnel_face(std::string(url.as_str()));
  if (marking_enabled) {
    if (auto* t = established.client.tunnel(udp_id)) {
      mp::client::MasqueClient::offer_marking_contexts(*t, mp::response_marking_contexts(udp_head));
    }
  }
  auto tunnel =
      H2MasqueTunnel::create(std::move(established), udp_id, std::move(udp_send), std::move(udp_recv));
  BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: MASQUE tunnel established", a, r,
                 kv("stream_id", udp_id));
  send_request.reset();
  co_return Outcome{Outcome::Tunnel{std::move(h2), std::move(signal_send), std::move(signal_recv),
                                    signal_id, h3_port, std::move(tunnel), std::move(face),
                                    std::move(*relay_addresses)}};
}

}  // namespace tavrine_p2p::super_peer::client::connection::h2::exchange
