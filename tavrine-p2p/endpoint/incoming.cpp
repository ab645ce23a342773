#include "tavrine-p2p/endpoint/incoming.hpp"

#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::driver";
using base::log::kv;

void close_connection(quorel::Connection& c, std::uint64_t code, std::string_view reason) {
  c.close(quorel::VarInt::from_u64_or_die(code),
          std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

// Waits for the handshake of an early connection, collecting the datagrams that arrive first.
struct EarlyWait {
  const quorel::Connection* conn;
  quorel::ZeroRttAcceptance* acceptance;
  EarlyHold* held;
  std::optional<runtime::Notified> wait;

  // Ready with none once the handshake completed, or with the error that ended the connection.
  runtime::Poll<std::optional<quorel::ConnectionError>> poll(runtime::Context& cx) {
    for (;;) {
      if (!wait) wait.emplace(conn->ref()->shared.datagram_received.notified());
      quorel::Bytes slot[8];
      auto r = conn->poll_read_datagrams(cx, slot, *wait);
      if (r.is_pending()) break;
      auto& n = r.value();
      if (!n) return std::optional<quorel::ConnectionError>(n.error());
      for (std::size_t i = 0; i < *n; ++i) held->push(std::move(slot[i]));
    }
    if (acceptance->poll(cx).is_pending()) return runtime::pending;
    if (auto e = conn->close_reason()) return std::optional<quorel::ConnectionError>(*e);
    return std::optional<quorel::ConnectionError>();
  }
};

// Records a connection whose peer proved `pk`, or closes it.
void admit(const PeerEndpoint& endpoint, quorel::Connection conn, const SocketAddr& remote,
           std::deque<quorel::Bytes> early) {
  auto pk = peer_identity(conn);
  if (!pk) {
    close_connection(conn, kCloseIdentityMissing, kIdentityMissingReason);
    BASE_LOG_DEBUG(kLog, "Incoming connection readable without a proven identity; closing",
                   kv("remote", base::to_string(remote)));
    return;
  }
  if (!endpoint.is_peer_wanted(*pk)) {
    BASE_LOG_DEBUG(kLog, "Incoming handshake from a peer that is not wanted; closing",
                   kv("pk", pk->to_string()), kv("remote", base::to_string(remote)));
    close_connection(conn, close_code(PeerCloseReason::UnknownPeer), kUnknownPeerReason);
    return;
  }
  BASE_LOG_DEBUG(kLog, "Incoming handshake accepted", kv("pk", pk->to_string()),
                 kv("remote", base::to_string(remote)));
  auto w = WatchedConnection::watch(std::move(conn), *pk, remote, RelayContext{}, endpoint.now(),
                                    endpoint.connectivity(), endpoint.transport());
  for (auto& d : early) w.push_early_datagram(std::move(d));
  endpoint.record_connection(*pk, w, kAcceptedKind);
}

}  // namespace

void EarlyHold::push(quorel::Bytes datagram) {
  bytes_ += cost(datagram);
  held_.push_back(std::move(datagram));
  while (bytes_ > kBytes) {
    bytes_ -= cost(held_.front());
    held_.pop_front();
  }
}

runtime::Task<void> incoming_handshake(quorel::Incoming incoming, SocketAddr remote,
                                       PeerEndpoint endpoint) {
  const bool early = endpoint.inner()->lock()->opts.node_peer_early_data;
  auto accepted = std::move(incoming).accept();
  if (!accepted) {
    if (early)
      BASE_LOG_DEBUG(kLog, "Incoming handshake failed to start", kv("remote", base::to_string(remote)),
                     kv("error", accepted.error().to_string()));
    else
      BASE_LOG_DEBUG(kLog, "Incoming handshake failed", kv("remote", base::to_string(remote)),
                     kv("error", PeerIdentityError{PeerIdentityError::Kind::Connection,
                                                   close_reason_from_connection_error(accepted.error())}
                                     .debug()));
    co_return;
  }
  if (early) {
    auto z = std::move(*accepted).into_0rtt();
    if (z) {
      quorel::Connection conn = std::move(z->first);
      EarlyHold held;
      EarlyWait wait{&conn, &z->second, &held, std::nullopt};  // named, see driver.cpp
      auto err = co_await wait;
      if (err) {
        BASE_LOG_DEBUG(kLog, "Incoming handshake failed", kv("remote", base::to_string(remote)),
                       kv("error", err->to_string()));
        co_return;
      }
      admit(endpoint, std::move(conn), remote, std::move(held).take());
      co_return;
    }
    accepted.emplace(std::move(z.error()));
  }
  auto done = co_await *accepted;
  if (!done) {
    BASE_LOG_DEBUG(kLog, "Incoming handshake failed", kv("remote", base::to_string(remote)),
                   kv("error", PeerIdentityError{PeerIdentityError::Kind::Connection,
                                                 close_reason_from_connection_error(done.error())}
                                   .debug()));
    co_return;
  }
  admit(endpoint, std::move(*done), remote, {});
}

}  // namespace tavrine_p2p::endpoint
