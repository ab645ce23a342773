#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"

#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/tls/tls_byte_stream.hpp"

namespace tavrine_p2p::super_peer::client::connection::h2::connect {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client::connection::h2::connect";
using base::log::kv;
using TlsStream = tls::TlsByteStream<tls::super_peer::SuperPeerTlsSession>;

std::string timed_out(std::string_view stage) {
  return fmt::format("{} timed out after {}s", stage, kStageLimit.count());
}

}  // namespace

std::expected<void, std::string> check_h2_alpn(std::string_view protocol) {
  if (protocol == "h2") return {};
  return std::unexpected(
      fmt::format("TLS handshake negotiated ALPN {} instead of h2", base::debug_quoted(protocol)));
}

runtime::Poll<std::expected<void, SuperPeerClientError>> drive_h2_until_extended_connect(
    masque::h2::Connection& connection, runtime::Context& cx) {
  using R = std::expected<void, SuperPeerClientError>;
  if (connection.extended_connect_enabled()) return R();
  auto d = connection.poll_drive(cx);
  if (d.is_ready()) {
    if (d.value()) {
      return R(std::unexpected(
          SignalConnect("h2 connection closed before extended CONNECT was enabled")));
    }
    return R(std::unexpected(SignalConnect(fmt::format(
        "h2 connection failed before extended CONNECT was enabled: {}", d.value().error().message))));
  }
  // That poll may just have read the server's SETTINGS.
  if (connection.extended_connect_enabled()) return R();
  return runtime::pending;
}

runtime::Task<std::pair<AttemptIdentity, std::expected<H2Connection, SuperPeerClientError>>>
h2_connect(AttemptIdentity identity, H2ConnectArgs args) {
  using Out = std::expected<H2Connection, SuperPeerClientError>;
  auto fail = [&](std::string text) {
    return std::pair{identity, Out(std::unexpected(SignalConnect(std::move(text))))};
  };
  const std::string remote = base::to_string(args.remote_addr);

  const std::string tcp_timeout = timed_out("tcp connect");
  auto tcp = co_await runtime::timeout(kStageLimit,
                                       pinned_tcp_connect(args.remote_addr, args.underlay));
  if (!tcp) co_return fail(tcp_timeout);
  if (!*tcp) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: TCP connect failed",
                   kv("connect_addr", args.connect_addr), kv("remote_addr", remote),
                   kv("error", tcp->error().message));
    co_return fail("tcp connect failed: " + tcp->error().message);
  }
  runtime::AsyncFd fd = std::move(**tcp);
  if (auto k = set_tcp_keepalive(fd.native_handle(), args.connect_addr, args.remote_addr); !k) {
    co_return std::pair{identity, Out(std::unexpected(std::move(k.error())))};
  }

  auto session = args.tls_config->start_session(args.server_name);
  if (!session) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: TLS handshake failed",
                   kv("connect_addr", args.connect_addr), kv("remote_addr", remote),
                   kv("error", session.error().message()));
    co_return fail("tls handshake failed: " + session.error().message());
  }
  auto stream = std::make_unique<TlsStream>(
      std::make_unique<masque::h2::TcpByteStream>(std::move(fd)), std::move(*session));
  const std::string tls_timeout = timed_out("tls handshake");
  auto hs = co_await runtime::timeout(
      kStageLimit,
      runtime::poll_fn([&](runtime::Context& cx) { return stream->poll_handshake(cx); }));
  if (!hs) co_return fail(tls_timeout);
  if (!*hs) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: TLS handshake failed",
                   kv("connect_addr", args.connect_addr), kv("remote_addr", remote),
                   kv("error", hs->error().message));
    co_return fail("tls handshake failed: " + hs->error().message);
  }
  if (auto alpn = stream->session().selected_alpn()) {
    if (auto ok = check_h2_alpn(*alpn); !ok) co_return fail(ok.error());
  }

  masque::h2::Settings settings;
  settings.initial_window_size = kInitialStreamWindow;
  settings.connection_window = kConnectionWindow;
  // Our HTTP/2 layer writes its preface and SETTINGS on the first drive; building cannot wait.
  auto conn = masque::h2::Connection::client(std::move(stream), settings);
  if (!conn) {
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: HTTP/2 client build failed",
                   kv("connect_addr", args.connect_addr), kv("remote_addr", remote),
                   kv("error", conn.error().message));
    co_return fail("h2 handshake failed: " + conn.error().message);
  }
  masque::h2::Connection connection = std::move(*conn);
  const std::string ext_timeout = timed_out("extended CONNECT enablement");
  auto ext = co_await runtime::timeout(kStageLimit, runtime::poll_fn([&](runtime::Context& cx) {
                                         return drive_h2_until_extended_connect(connection, cx);
                                       }));
  if (!ext) co_return fail(ext_timeout);
  if (!*ext) co_return std::pair{identity, Out(std::unexpected(std::move(ext->error())))};
  co_return std::pair{identity, Out(H2Connection{args.remote_addr, connection, connection})};
}

}  // namespace tavrine_p2p::super_peer::client::connection::h2::connect
