#include "tavrine-p2p/super_peer/client/connection/connector.hpp"

#include "masque/client/h3/stream.hpp"
#include "runtime/join_handle.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/exchange.hpp"
#include "tavrine-p2p/super_peer/client/connection/h3.hpp"
#include "tavrine-p2p/super_peer/client/forwarding.hpp"
#include "tavrine-p2p/super_peer/client/quic_connection.hpp"

namespace tavrine_p2p::super_peer::client::connection {

namespace {

namespace ex = h2::exchange;
namespace cn = h2::connect;
namespace fw = forwarding;

// An HTTP/3 connection kept by a path, driven by its own task until the path lets it go.
class DrivenH3 final : public KeepAlive {
 public:
  explicit DrivenH3(::h3::client::Connection c)
      : task_(runtime::spawn(
            [](std::shared_ptr<::h3::client::Connection> c) -> runtime::Task<void> {
              (void)co_await c->drive();
            }(std::make_shared<::h3::client::Connection>(std::move(c))))) {}
  ~DrivenH3() override { task_.abort(); }

 private:
  runtime::JoinHandle<void> task_;
};

template <typename T>
class Held final : public KeepAlive {
 public:
  explicit Held(T v) : v_(std::move(v)) {}

 private:
  T v_;
};

client::H3HandshakeOutcome convert(h3::H3HandshakeOutcome o) {
  client::H3HandshakeOutcome out;
  if (auto* f = std::get_if<h3::H3HandshakeOutcome::Failed>(&o.v)) {
    out.kind = client::H3HandshakeOutcome::Kind::Failed;
    out.error = std::move(f->error);
    return out;
  }
  auto signal_io = [](::h3::client::Connection& h3, h3::H3ConnectionParts& parts) {
    return masque::h3_tunnel_io(std::move(*parts.signal_stream), h3.datagram_reader(),
                                h3.datagram_sender());
  };
  if (auto* s = std::get_if<h3::H3HandshakeOutcome::SignalOnly>(&o.v)) {
    out.kind = client::H3HandshakeOutcome::Kind::SignalOnly;
    out.parts.signal_stream = signal_io(*s->parts.h3_connection, s->parts);
    out.parts.signal_stream_id = s->parts.signal_stream_id;
    out.parts.h3_conn = std::make_unique<DrivenH3>(std::move(*s->parts.h3_connection));
    out.parts.request_sender =
        std::make_unique<Held<::h3::client::SendRequest>>(std::move(*s->parts.request_sender));
    out.error = std::move(s->cause);
    out.quic = h3_quic_connection(std::move(s->connection));
    return out;
  }
  auto& t = std::get<h3::H3HandshakeOutcome::Tunnel>(o.v);
  h3::H3MasqueTunnel& mt = *t.parts.masque_tunnel;
  out.kind = client::H3HandshakeOutcome::Kind::Tunnel;
  out.parts.signal_stream = signal_io(mt.h3_connection, t.parts);
  out.parts.signal_stream_id = t.parts.signal_stream_id;
  out.parts.masque = std::make_unique<masque::TunnelStream>(std::move(mt.tunnel));
  out.parts.h3_conn = std::make_unique<DrivenH3>(std::move(mt.h3_connection));
  out.parts.request_sender =
      std::make_unique<Held<::h3::client::SendRequest>>(std::move(*t.parts.request_sender));
  if (t.parts.tunnel_face) out.parts.face.emplace(std::move(*t.parts.tunnel_face));
  out.relay_public_addresses = std::move(t.relay_public_addresses);
  out.quic = h3_quic_connection(std::move(t.connection));
  return out;
}

class Attempt final : public H3Attempt {
 public:
  Attempt(h3::H3ConnectAttempt a, bool early) : a_(std::move(a)), early_(early) {}
  H3AttemptPoll poll(runtime::Context& cx) override {
    auto p = h3::poll_h3_handshake_outcome(a_, cx);
    H3AttemptPoll out;
    if (std::holds_alternative<h3::H3AttemptPoll::QuicEstablished>(p.v)) {
      out.kind = H3AttemptPoll::Kind::QuicEstablished;
    } else if (auto* f = std::get_if<h3::H3AttemptPoll::Finished>(&p.v)) {
      out.kind = H3AttemptPoll::Kind::Finished;
      out.outcome.emplace(convert(std::move(f->outcome)));
    }
    return out;
  }
  void start_h3_handshake() override { h3::start_h3_handshake(a_); }
  bool is_early_data() const override { return early_; }

 private:
  h3::H3ConnectAttempt a_;
  bool early_;
};

class OurH2Connection final : public client::H2Connection {
 public:
  explicit OurH2Connection(cn::H2Connection c) : conn(std::move(c)) {}
  cn::H2Connection conn;
};

class ConnectOp final : public H2ConnectOp {
 public:
  ConnectOp(cn::AttemptIdentity id, cn::H2ConnectArgs args)
      : task_(cn::h2_connect(id, std::move(args))) {}
  runtime::Poll<std::expected<std::unique_ptr<client::H2Connection>, SuperPeerClientError>> poll(
      runtime::Context& cx) override {
    using R = std::expected<std::unique_ptr<client::H2Connection>, SuperPeerClientError>;
    auto r = task_.poll(cx);
    if (r.is_pending()) return runtime::pending;
    auto [id, conn] = std::move(r).value();
    if (!conn) return R(std::unexpected(std::move(conn.error())));
    return R(std::make_unique<OurH2Connection>(std::move(*conn)));
  }

 private:
  runtime::Task<std::pair<cn::AttemptIdentity, std::expected<cn::H2Connection, SuperPeerClientError>>>
      task_;
};

class Driving final : public H2ConnectionDriving {
 public:
  explicit Driving(masque::h2::Connection c) : c_(std::move(c)) {}
  runtime::Poll<masque::IoResult<void>> poll_drive(runtime::Context& cx) override {
    return c_.poll_drive(cx);
  }
  // Our HTTP/2 layer ends its streams with the connection itself.
  void end_streams() override {}

 private:
  masque::h2::Connection c_;
};

class ExchangeOp final : public H2HandshakeOp {
 public:
  explicit ExchangeOp(runtime::Task<ex::H2HandshakeOutcome> task) : task_(std::move(task)) {}
  runtime::Poll<client::H2HandshakeOutcome> poll(runtime::Context& cx) override {
    auto r = task_.poll(cx);
    if (r.is_pending()) return runtime::pending;
    ex::H2HandshakeOutcome o = std::move(r).value();
    if (auto* f = std::get_if<ex::H2HandshakeOutcome::Failed>(&o.v)) {
      return client::H2HandshakeOutcome::failed(std::move(f->error));
    }
    client::H2HandshakeOutcome out;
    auto fill = [&](auto& p) {
      out.parts.conn = std::make_unique<Driving>(std::move(p.h2_conn));
      out.parts.signal_send = std::move(p.h2_signal_send_stream);
      out.parts.signal_recv = std::move(p.h2_signal_recv_stream);
      out.parts.signal_stream_id = static_cast<std::uint64_t>(p.h2_signal_stream_id);
      out.parts.advertised_h3_port = p.advertised_h3_port;
    };
    if (auto* s = std::get_if<ex::H2HandshakeOutcome::SignalOnly>(&o.v)) {
      fill(*s);
      out.kind = client::H2HandshakeOutcome::Kind::SignalOnly;
      out.error = std::move(s->cause);
      return out;
    }
    auto& t = std::get<ex::H2HandshakeOutcome::Tunnel>(o.v);
    fill(t);
    out.kind = client::H2HandshakeOutcome::Kind::Tunnel;
    out.parts.masque = std::make_unique<masque::TunnelStream>(std::move(t.h2_masque->tunnel));
    out.parts.face.emplace(std::move(t.h2_face));
    out.relay_public_addresses = std::move(t.relay_public_addresses);
    return out;
  }

 private:
  runtime::Task<ex::H2HandshakeOutcome> task_;
};

class Connector final : public SuperPeerConnector {
 public:
  Connector(std::shared_ptr<const tls::super_peer::SuperPeerTlsConfig> tls, cn::Underlay underlay)
      : tls_(std::move(tls)), underlay_(std::move(underlay)) {}

  std::unique_ptr<H3Attempt> h3_attempt(quorel::Connecting connecting, SocketAddr remote,
                                        const AttemptInputs& in) override {
    return std::make_unique<Attempt>(
        h3::H3ConnectAttempt::create(in.authority, remote, in.url, in.transport,
                                     std::move(connecting), {}, in.marking_enabled),
        false);
  }
  std::unique_ptr<H3Attempt> h3_attempt_early_data(quorel::Connection connection,
                                                   quorel::ZeroRttAcceptance acceptance,
                                                   SocketAddr remote,
                                                   const AttemptInputs& in) override {
    return std::make_unique<Attempt>(
        h3::H3ConnectAttempt::create_early_data(in.authority, remote, in.url, in.transport,
                                                std::move(connection), std::move(acceptance), {},
                                                in.marking_enabled),
        true);
  }
  std::unique_ptr<H2ConnectOp> h2_connect(const SocketAddr& addr, std::size_t number,
                                          std::size_t total, const std::string& connect_addr,
                                          const std::string& server_name) override {
    cn::H2ConnectContext ctx{connect_addr, server_name, tls_, underlay_};
    return std::make_unique<ConnectOp>(cn::AttemptIdentity{addr, number, total},
                                       ctx.connect_to(addr));
  }
  std::unique_ptr<H2HandshakeOp> h2_exchange(std::unique_ptr<client::H2Connection> conn,
                                             const AttemptInputs& in) override {
    auto* ours = dynamic_cast<OurH2Connection*>(conn.get());
    if (!ours) base::fatal("an HTTP/2 connection of another connector");
    return std::make_unique<ExchangeOp>(ex::h2_exchange(std::move(ours->conn), in.authority,
                                                        in.url, in.transport, in.marking_enabled));
  }

 private:
  std::shared_ptr<const tls::super_peer::SuperPeerTlsConfig> tls_;
  cn::Underlay underlay_;
};

class Targets final : public FixedTargets {
 public:
  Targets(SuperPeerUrl url, std::shared_ptr<TransportState> transport)
      : url_(std::move(url)), transport_(std::move(transport)) {}

  void queue(const SocketAddr& target) override { fw::queue_fixed_target_tunnel(s_, target); }
  void drop_sessions() override { fw::drop_fixed_target_sessions(s_); }
  void remove_session(const SocketAddr& target) override {
    fw::remove_fixed_target_session(s_, target);
  }
  std::optional<masque_proto::client::TunnelDatagram> offer_to_session(
      masque_proto::client::TunnelDatagram datagram, bool& taken) override {
    taken = false;
    auto* t = fw::find_fixed_target_session(s_, datagram.addr);
    if (!t) return datagram;
    taken = true;
    // A full tunnel sheds the datagram: the driver buffers nothing.
    (void)t->tunnel.client.push_datagram(t->tunnel_id, std::move(datagram));
    return std::nullopt;
  }
  void observe_own_cid(const SocketAddr& dest, std::span<const std::uint8_t> packet) override {
    fw::observe_own_cid(s_, dest, packet);
  }
  void note_first_flight(const SocketAddr& source, std::span<const std::uint8_t> payload) override {
    fw::note_first_flight(s_, source, payload);
  }
  bool on_cid_hook_event() override {
    auto hook = transport_->cid_hook();
    return hook && fw::on_cid_hook_event(s_, *hook, *transport_);
  }
  bool dial(std::optional<SocketAddr> super_peer_addr,
            std::vector<endpoint::StateEvent>& outbox) override {
    return fw::dial_fixed_target_tunnel(s_, super_peer_addr, url_, outbox);
  }
  bool on_outcome(runtime::Context& cx) override {
    waker_ = cx.waker();
    return fw::on_fixed_target_outcome(s_, cx);
  }
  // Called in the same pass right after `on_outcome`, with that pass's waker.
  std::expected<bool, std::string> on_registrations(TunnelFace* face) override {
    runtime::Context cx(waker_);
    auto r = fw::on_fixed_target_registrations(s_, face, cx);
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }
  bool on_fixed_connecting(quorel::Connecting c, SocketAddr addr, SocketAddr target) override {
    return fw::on_fixed_connecting(s_, std::move(c), addr, target, url_.authority(),
                                   transport_->forwarding_shim());
  }

 private:
  SuperPeerUrl url_;
  std::shared_ptr<TransportState> transport_;
  fw::FixedTargetState s_;
  runtime::Waker waker_;
};

}  // namespace

std::shared_ptr<SuperPeerConnector> production_connector(
    std::shared_ptr<const tls::super_peer::SuperPeerTlsConfig> h2_tls, cn::Underlay underlay) {
  return std::make_shared<Connector>(std::move(h2_tls), std::move(underlay));
}

std::unique_ptr<FixedTargets> fixed_targets(SuperPeerUrl url,
                                            std::shared_ptr<TransportState> transport) {
  return std::make_unique<Targets>(std::move(url), std::move(transport));
}

}  // namespace tavrine_p2p::super_peer::client::connection
