// Two protocol connections joined in memory, without endpoints: a client and the server it
// talks to, the real TLS sessions with raw Ed25519 keys, a virtual clock and a link that can
// lose, reorder and duplicate datagrams from a fixed seed. The pair plays the endpoints' part:
// it decrypts the client's first Initial for the server, routes datagrams to paths by their
// destination CID and answers NeedIdentifiers with fresh CIDs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quorel-proto/config.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel-proto/testing/tls_testing.hpp"
#include "quorel-proto/token.hpp"

namespace quorel_proto::testing {

// The link between the two sides.
struct LinkConfig {
  Duration one_way_delay = std::chrono::milliseconds(10);
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram arrives twice
  double reorder = 0;    // probability a datagram is held back by up to `reorder_extra`
  Duration reorder_extra = std::chrono::milliseconds(15);
  std::uint64_t seed = 1;
  // Losses only apply while this is true (e.g. to spare the handshake).
  std::function<bool()> lossy = [] { return true; };
  // Drops every datagram of one direction while it returns true (argument: sent by the client).
  std::function<bool(bool)> blackhole = [](bool) { return false; };
  // Datagrams only reach the peer when addressed to its address or one of its aliases; the
  // rest are dropped as unreachable. Off, everything sent reaches the peer.
  bool route_by_destination = false;
  // Sees every datagram a connection sends (sent by the client, destination), before the link.
  std::function<void(bool, const SocketAddr&)> on_send;
  // Sees the bytes of every datagram a connection sends (sent by the client), before the link.
  std::function<void(bool, std::span<const std::uint8_t>)> on_datagram;
  // The path MTU: larger datagrams are dropped, as a router does with the don't-fragment bit.
  std::size_t mtu = 65527;
};

struct PairConfig {
  std::shared_ptr<TransportConfig> client_transport =
      std::make_shared<TransportConfig>(TransportConfig::make_default());
  std::shared_ptr<TransportConfig> server_transport =
      std::make_shared<TransportConfig>(TransportConfig::make_default());
  LinkConfig link;
  std::uint32_t version = 1;
  bool enable_0rtt = true;
  std::vector<std::string> client_alpn = {"tavrine-test"};
  std::vector<std::string> server_alpn = {"tavrine-test"};
  // The server answers an Initial without a token with a Retry, as an address-validating
  // endpoint does.
  bool retry = false;
  // What each side announces as its max_udp_payload_size.
  std::uint64_t client_max_udp_payload_size = 1472;
  std::uint64_t server_max_udp_payload_size = 1472;
};

class ConnectionPair {
 public:
  struct InFlightDatagram {
    Instant arrival;
    std::uint64_t order;
    NetworkPath from;  // the sender's address as the receiver sees it
    std::vector<std::uint8_t> bytes;
  };

  struct Side {
    std::unique_ptr<Connection> conn;
    NetworkPath address;
    // Further addresses the side is reachable at (a host with several interfaces).
    std::vector<SocketAddr> aliases;
    // A NAT in front of the side, local address -> public address: what the side sends from
    // the local address leaves from the public one, and what reaches the public address
    // arrives at the local one, whoever sent it (a full-cone mapping). Needs
    // `route_by_destination`; a NATed local address is not reachable directly.
    std::map<SocketAddr, SocketAddr> nat;
    std::vector<Event> events;
    std::map<ConnectionId, PathId> routes;  // our local CIDs -> path
    std::deque<InFlightDatagram> inbox;
    std::uint64_t datagrams_sent = 0, bytes_sent = 0;
    std::uint64_t datagrams_received = 0, bytes_received = 0;
    std::uint64_t max_transmit_size = 0;
    std::vector<EndpointEvent> endpoint_events;
    // When set, read before and after the connection handles each received datagram, and the
    // differences summed into `receive_metered` (a test's allocation counter, say).
    std::uint64_t (*receive_meter)() = nullptr;
    std::uint64_t receive_metered = 0;
  };

  explicit ConnectionPair(PairConfig cfg = {}, Instant start = Instant{} + std::chrono::hours(1))
      : cfg_(std::move(cfg)), now_(start), rng_(cfg_.link.seed), cid_gen_(0x5eed) {
    endpoint_config_ = std::make_shared<EndpointConfig>(EndpointConfig::with_random_reset_key());
    client_key_ = make_ed25519_key();
    server_key_ = make_ed25519_key();
    client_.address = NetworkPath::from_remote(SocketAddr{Ipv4Addr{{10, 0, 0, 1}}, 4433});
    server_.address = NetworkPath::from_remote(SocketAddr{Ipv4Addr{{10, 0, 0, 2}}, 443});
    auto settings = [&](const KeyPair& self, const std::vector<std::string>& alpn) {
      crypto::TlsSettings s;
      s.alpn = alpn;
      s.identity = crypto::TlsIdentity{crypto::TlsIdentity::Kind::RawPublicKey, self.public_pem,
                                       self.private_pem};
      s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
      s.enable_0rtt = cfg_.enable_0rtt;
      return s;
    };
    client_tls_ = *crypto::QuicClientConfig::try_from(settings(client_key_, cfg_.client_alpn));
    server_tls_ = *crypto::QuicServerConfig::try_from(settings(server_key_, cfg_.server_alpn));
    server_config_ = std::make_shared<ServerConfig>(ServerConfig::with_crypto(server_tls_));
    server_config_->set_transport(cfg_.server_transport);
  }

  // A server that has forgotten every session ticket it issued.
  void renew_server_tls() {
    crypto::TlsSettings st;
    st.alpn = cfg_.server_alpn;
    st.identity = crypto::TlsIdentity{crypto::TlsIdentity::Kind::RawPublicKey,
                                      server_key_.public_pem, server_key_.private_pem};
    st.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
    st.enable_0rtt = cfg_.enable_0rtt;
    server_tls_ = *crypto::QuicServerConfig::try_from(std::move(st));
    auto transport = server_config_->transport;
    server_config_ = std::make_shared<ServerConfig>(ServerConfig::with_crypto(server_tls_));
    server_config_->set_transport(transport);
  }

  Side& client() { return client_; }
  Side& server() { return server_; }
  Connection& c() { return *client_.conn; }
  Connection& s() { return *server_.conn; }
  Instant now() const { return now_; }
  void set_now(Instant t) { now_ = t; }
  LinkConfig& link() { return cfg_.link; }
  const std::shared_ptr<ServerConfig>& server_config() { return server_config_; }
  const std::shared_ptr<crypto::QuicClientConfig>& client_tls() { return client_tls_; }

  // A fresh client connection (a later one reuses the TLS config, so it may resume).
  void connect(std::shared_ptr<TokenStore> token_store = nullptr) {
    // The TLS layer keeps a session's ticket once the session is gone.
    client_.conn.reset();
    server_.conn.reset();
    next_seq_.clear();
    server_.routes.clear();
    client_.routes.clear();
    client_.inbox.clear();
    server_.inbox.clear();
    client_.events.clear();
    server_.events.clear();
    const ConnectionId init_cid = ConnectionId::random(rng_cids_, 20);
    const ConnectionId loc_cid = cid_gen_.generate_cid();
    client_.routes[loc_cid] = PathId::ZERO;
    TransportParameters params = TransportParameters::create(
        local_settings(*cfg_.client_transport, nullptr, cfg_.client_max_udp_payload_size), cid_gen_,
        loc_cid, rng_cids_);
    auto session = client_tls_->start_session(cfg_.version, "server.test", params);
    std::array<std::uint8_t, 32> seed{};
    rng_cids_.fill(seed);
    client_.conn =
        Connection::create(endpoint_config_, cfg_.client_transport, init_cid, loc_cid, init_cid,
                           server_.address, std::move(*session), cid_gen_, now_, cfg_.version, true,
                           seed, ClientSideArgs{"server.test", std::move(token_store)});
  }

  // The server's side of the client's first Initial, as the endpoint does it. False when the
  // datagram could not start a connection.
  bool accept(InFlightDatagram d) {
    auto decoded =
        PartialDecode::create(std::move(d.bytes), cid_gen_.cid_len(), kSupportedVersions, true);
    if (!decoded) return false;
    auto& [first, rest] = *decoded;
    if (!first.is_initial()) return false;
    const auto& plain = std::get<PartialDecode::Plain::Initial>(first.plain().v);
    auto keys = server_tls_->initial_keys(plain.version, plain.dst_cid);
    if (!keys) return false;
    plain_dst_ = plain.dst_cid;
    auto packet = std::move(first).finish(keys->header.remote.get());
    if (!packet) return false;
    const auto& hdr = std::get<header::Initial>(packet->header.get());
    const std::uint64_t pn = hdr.number.expand(0);
    auto plain_len =
        keys->packet.remote->decrypt_in_place(0, pn, packet->header_data(), packet->payload());
    if (!plain_len) return false;
    packet->buf.resize(packet->header_len + *plain_len);
    if (cfg_.retry && hdr.token.empty()) {
      send_retry(hdr, d.from);
      return true;
    }
    auto validation = validate_incoming_token(hdr.token.span(), hdr.dst_cid,
                                              server_config_->token_validation(), d.from.remote);
    if (!validation) {
      auto close_keys = server_tls_->initial_keys(hdr.version, plain_dst_);
      std::vector<std::uint8_t> out;
      initial_close(hdr.version, cid_gen_, *close_keys, hdr.src_cid,
                    TransportError(TransportErrorCode::INVALID_TOKEN, ""), out);
      client_.inbox.push_back(
          {now_ + cfg_.link.one_way_delay, order_++, server_.address, std::move(out)});
      return true;
    }
    const ConnectionId loc_cid = cid_gen_.generate_cid();
    server_.routes[loc_cid] = PathId::ZERO;
    TransportParameters params =
        TransportParameters::create(local_settings(*cfg_.server_transport, server_config_.get(),
                                                   cfg_.server_max_udp_payload_size),
                                    cid_gen_, loc_cid, rng_cids_);
    params.stateless_reset_token = ResetToken::make(*endpoint_config_->reset_key, loc_cid);
    params.original_dst_cid = validation->orig_dst_cid;
    params.retry_src_cid = validation->retry_src_cid;
    auto session = server_tls_->start_session(hdr.version, params);
    std::array<std::uint8_t, 32> seed{};
    rng_cids_.fill(seed);
    server_.conn = Connection::create(
        endpoint_config_, cfg_.server_transport, hdr.dst_cid, loc_cid, hdr.src_cid, d.from,
        std::move(session), cid_gen_, d.arrival, hdr.version, true, seed,
        ServerSideArgs{server_config_, std::nullopt, validation->validated});
    const ConnectionId client_cid = hdr.src_cid;
    const std::uint32_t version = hdr.version;
    auto r = server_.conn->handle_first_packet(d.arrival, d.from, std::nullopt, pn,
                                               std::move(*packet), std::move(rest));
    first_packet_error_ = r ? std::nullopt : std::optional<ConnectionError>(r.error());
    if (!r) {
      // As the endpoint does: the attempt is dropped and refused with an Initial close.
      server_.conn.reset();
      if (r.error().kind() == ConnectionError::Kind::TransportError) {
        auto close_keys = server_tls_->initial_keys(version, plain_dst_);
        std::vector<std::uint8_t> out;
        initial_close(version, cid_gen_, *close_keys, client_cid, r.error().transport_error(), out);
        client_.inbox.push_back(
            {now_ + cfg_.link.one_way_delay, order_++, server_.address, std::move(out)});
      }
    }
    return true;
  }

  const std::optional<ConnectionError>& first_packet_error() const { return first_packet_error_; }

  // Puts `bytes` on the link to `to` as if sent from `from` now (a forged or replayed datagram).
  void inject(Side& to, const NetworkPath& from, std::vector<std::uint8_t> bytes) {
    to.inbox.push_back({now_ + cfg_.link.one_way_delay, order_++, from, std::move(bytes)});
  }
  std::uint64_t retries_sent() const { return retries_sent_; }

  // One round: both sides transmit, due datagrams arrive, due timers fire. True when anything
  // happened.
  bool step() {
    bool moved = false;
    moved |= transmit(client_, server_);
    moved |= transmit(server_, client_);
    moved |= deliver(server_, client_);
    moved |= deliver(client_, server_);
    for (Side* s : {&client_, &server_}) {
      if (!s->conn) continue;
      if (auto t = s->conn->poll_timeout(); t && *t <= now_) {
        s->conn->handle_timeout(now_);
        moved = true;
      }
      moved |= drain_events(*s);
    }
    return moved;
  }

  // Runs until `done` or the clock passes `limit` from now; time jumps to the next arrival or
  // deadline whenever a round moves nothing. True when `done` held.
  template <typename Done>
  bool drive(Done&& done, Duration limit = std::chrono::seconds(60), int max_rounds = 2000000) {
    const Instant end = now_ + limit;
    for (int i = 0; i < max_rounds; ++i) {
      if (done()) return true;
      if (step()) continue;
      std::optional<Instant> next;
      auto consider = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      for (Side* s : {&client_, &server_}) {
        if (s->conn) consider(s->conn->poll_timeout());
        for (auto& d : s->inbox) consider(d.arrival);
      }
      if (!next || *next > end) return done();
      now_ = std::max(now_, *next);
    }
    return done();
  }

  bool handshake(Duration limit = std::chrono::seconds(30)) {
    if (!client_.conn) connect();
    return drive(
        [&] {
          return client_.conn && server_.conn && client_.conn->state().is_established() &&
                 server_.conn->state().is_established() &&
                 has_event<Event::HandshakeConfirmed>(server_) &&
                 has_event<Event::HandshakeConfirmed>(client_);
        },
        limit);
  }

  template <typename E>
  static bool has_event(const Side& s) {
    for (const Event& e : s.events) {
      if (std::holds_alternative<E>(e.v)) return true;
    }
    return false;
  }
  template <typename E>
  static std::size_t count_events(const Side& s) {
    std::size_t n = 0;
    for (const Event& e : s.events) n += std::holds_alternative<E>(e.v);
    return n;
  }

  static LocalTransportSettings local_settings(const TransportConfig& t, const ServerConfig* server,
                                               std::uint64_t max_udp_payload_size = 1472) {
    LocalTransportSettings s;
    if (t.max_idle_timeout) s.max_idle_timeout_ms = t.max_idle_timeout->into_inner();
    s.max_udp_payload_size = max_udp_payload_size;
    s.receive_window = t.receive_window.into_inner();
    s.stream_receive_window = t.stream_receive_window.into_inner();
    s.max_concurrent_bidi_streams = t.max_bidi_streams.into_inner();
    s.max_concurrent_uni_streams = t.max_uni_streams.into_inner();
    if (t.datagram_receive_buffer_size)
      s.datagram_receive_buffer_size = static_cast<std::size_t>(*t.datagram_receive_buffer_size);
    s.grease_quic_bit = true;
    s.send_observed_address_reports = t.address_discovery_role.send;
    s.receive_observed_address_reports = t.address_discovery_role.receive;
    s.max_concurrent_multipath_paths = t.max_concurrent_multipath_paths.value_or(0);
    s.max_remote_nat_traversal_addresses = t.max_remote_nat_traversal_addresses.value_or(0);
    if (server) s.server_migration = server->migration;
    return s;
  }

  // Datagrams the side's connection wants to send, split into segments, before the link.
  std::vector<std::vector<std::uint8_t>> poll_datagrams(Side& s, std::size_t max_segments = 10) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& o : poll_outgoing(s, max_segments)) out.push_back(std::move(o.bytes));
    return out;
  }

  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    std::optional<IpAddr> src_ip;
  };
  std::vector<Outgoing> poll_outgoing(Side& s, std::size_t max_segments = 10) {
    std::vector<Outgoing> out;
    if (!s.conn) return out;
    for (int i = 0; i < 64; ++i) {
      auto t = s.conn->poll_transmit(now_, max_segments, buf_);
      if (!t) break;
      s.max_transmit_size = std::max<std::uint64_t>(s.max_transmit_size, t->size);
      const std::size_t seg = t->segment_size.value_or(t->size);
      for (std::size_t off = 0; off < t->size; off += seg) {
        const std::size_t n = std::min(seg, t->size - off);
        out.push_back(Outgoing{{buf_.begin() + static_cast<std::ptrdiff_t>(off),
                                buf_.begin() + static_cast<std::ptrdiff_t>(off + n)},
                               t->destination,
                               t->src_ip});
      }
    }
    return out;
  }

  std::uint64_t dropped() const { return dropped_; }

 private:
  // A Retry with a fresh source CID and a token bound to the client's address and its first
  // destination CID.
  void send_retry(const header::Initial& hdr, const NetworkPath& from) {
    const ConnectionId retry_cid = cid_gen_.generate_cid();
    const Token token = Token::random(
        RetryTokenPayload{from.remote, hdr.dst_cid, server_config_->token_validation().now},
        rng_cids_);
    std::vector<std::uint8_t> out;
    Header(header::Retry{hdr.src_cid, retry_cid, hdr.version}).encode(out);
    const auto sealed = token.encode(*server_config_->token_key);
    out.insert(out.end(), sealed.begin(), sealed.end());
    const auto tag = server_tls_->retry_tag(hdr.version, hdr.dst_cid, out);
    out.insert(out.end(), tag.begin(), tag.end());
    ++retries_sent_;
    client_.inbox.push_back(
        {now_ + cfg_.link.one_way_delay, order_++, server_.address, std::move(out)});
  }

  bool transmit(Side& from, Side& to) {
    auto dgrams = poll_outgoing(from);
    for (auto& o : dgrams) {
      auto& d = o.bytes;
      ++from.datagrams_sent;
      from.bytes_sent += d.size();
      if (cfg_.link.on_send) cfg_.link.on_send(&from == &client_, o.destination);
      if (cfg_.link.on_datagram) cfg_.link.on_datagram(&from == &client_, d);
      // The receiver sees the source the sender chose (behind its NAT, the public address
      // that source maps to), and the local address the datagram arrived at.
      SocketAddr source = from.address.remote;
      for (const SocketAddr& a : from.aliases)
        if (o.src_ip && a.ip == *o.src_ip) source = a;
      if (auto m = from.nat.find(source); m != from.nat.end()) source = m->second;
      NetworkPath seen_from = NetworkPath::from_remote(source);
      if (cfg_.link.route_by_destination) {
        auto arrival = local_address_for(to, o.destination);
        if (!arrival) {
          ++dropped_;
          continue;
        }
        // As a socket reporting the arrival address: paths differ by local address too.
        seen_from.local_ip = arrival->ip;
      }
      const bool lossy = cfg_.link.lossy();
      if (cfg_.link.blackhole(&from == &client_) || d.size() > cfg_.link.mtu) {
        ++dropped_;
        continue;
      }
      if (lossy && chance(cfg_.link.loss)) {
        ++dropped_;
        continue;
      }
      Instant at = now_ + cfg_.link.one_way_delay;
      if (lossy && chance(cfg_.link.reorder)) {
        at += Duration(static_cast<Duration::rep>(
            unit() * static_cast<double>(cfg_.link.reorder_extra.count())));
      }
      const bool dup = lossy && chance(cfg_.link.duplicate);
      if (dup) to.inbox.push_back({at + std::chrono::milliseconds(1), order_++, seen_from, d});
      to.inbox.push_back({at, order_++, seen_from, std::move(d)});
    }
    return !dgrams.empty();
  }

  // The local address of `to` that a datagram sent to `destination` arrives at, if any.
  static std::optional<SocketAddr> local_address_for(const Side& to,
                                                     const SocketAddr& destination) {
    for (const auto& [local, public_addr] : to.nat) {
      if (public_addr == destination) return local;
      if (local == destination) return std::nullopt;
    }
    if (destination == to.address.remote) return destination;
    for (const SocketAddr& a : to.aliases)
      if (a == destination) return a;
    return std::nullopt;
  }

  bool deliver(Side& to, Side& from) {
    (void)from;
    bool moved = false;
    for (;;) {
      auto best = to.inbox.end();
      for (auto it = to.inbox.begin(); it != to.inbox.end(); ++it) {
        if (it->arrival <= now_ &&
            (best == to.inbox.end() ||
             std::pair{it->arrival, it->order} < std::pair{best->arrival, best->order}))
          best = it;
      }
      if (best == to.inbox.end()) return moved;
      InFlightDatagram d = std::move(*best);
      to.inbox.erase(best);
      moved = true;
      ++to.datagrams_received;
      to.bytes_received += d.bytes.size();
      if (!to.conn) {
        if (&to == &server_) accept(std::move(d));
        continue;
      }
      auto decoded =
          PartialDecode::create(std::move(d.bytes), cid_gen_.cid_len(), kSupportedVersions, true);
      if (!decoded) continue;
      auto& [first, rest] = *decoded;
      PathId path = PathId::ZERO;
      if (auto r = to.routes.find(first.dst_cid()); r != to.routes.end()) path = r->second;
      ProtoConnectionEvent event{ProtoConnectionEvent::Datagram{ConnectionDatagram{
          d.arrival, d.from, path, std::nullopt, std::move(first), std::move(rest)}}};
      const std::uint64_t before = to.receive_meter ? to.receive_meter() : 0;
      to.conn->handle_event(std::move(event));
      if (to.receive_meter) to.receive_metered += to.receive_meter() - before;
    }
  }

  bool drain_events(Side& s) {
    bool moved = false;
    while (auto e = s.conn->poll()) {
      s.events.push_back(std::move(*e));
      moved = true;
    }
    while (auto e = s.conn->poll_endpoint_events()) {
      moved = true;
      if (auto* need = std::get_if<EndpointEvent::NeedIdentifiers>(&e->v)) {
        ProtoConnectionEvent::NewIdentifiers ids;
        ids.now = now_;
        ids.cid_len = cid_gen_.cid_len();
        for (std::uint64_t i = 0; i < need->count; ++i) {
          const ConnectionId cid = cid_gen_.generate_cid();
          s.routes[cid] = need->path_id;
          const std::uint64_t base = need->path_id == PathId::ZERO ? 1 : 0;
          ids.ids.push_back(IssuedCid{need->path_id, base + next_seq_[&s][need->path_id.value]++,
                                      cid, ResetToken::make(*endpoint_config_->reset_key, cid)});
        }
        if (!ids.ids.empty()) s.conn->handle_event(ProtoConnectionEvent{std::move(ids)});
      }
      s.endpoint_events.push_back(std::move(*e));
    }
    return moved;
  }

  bool chance(double p) { return p > 0 && unit() < p; }
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  PairConfig cfg_;
  Instant now_;
  std::mt19937_64 rng_;
  SeededRng rng_cids_{std::uint64_t{77}};
  HashedConnectionIdGenerator cid_gen_;
  std::shared_ptr<EndpointConfig> endpoint_config_;
  KeyPair client_key_, server_key_;
  std::shared_ptr<crypto::QuicClientConfig> client_tls_;
  std::shared_ptr<crypto::QuicServerConfig> server_tls_;
  std::shared_ptr<ServerConfig> server_config_;
  Side client_, server_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t order_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<ConnectionError> first_packet_error_;
  std::uint64_t retries_sent_ = 0;
  ConnectionId plain_dst_;
  std::map<const Side*, std::map<std::uint32_t, std::uint64_t>> next_seq_;
};

}  // namespace quorel_proto::testing
