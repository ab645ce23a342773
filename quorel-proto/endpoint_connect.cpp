// Turning connection attempts into connections, and starting outgoing ones.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/endpoint.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {
namespace {

constexpr std::string_view kLog = "quorel_proto::endpoint";

// Builds the values that go into the transport parameters. An absent idle timeout or datagram
// buffer size leaves that field at its default, while absent multipath and NAT-traversal limits
// become 0. `server` is null for outgoing connections, so `server_migration` then keeps its
// default as well.
LocalTransportSettings local_settings(const TransportConfig& t, const EndpointConfig& e,
                                      const ServerConfig* server) {
  LocalTransportSettings s;
  if (t.max_idle_timeout) s.max_idle_timeout_ms = t.max_idle_timeout->into_inner();
  s.max_udp_payload_size = e.max_udp_payload_size;
  s.receive_window = t.receive_window.into_inner();
  s.stream_receive_window = t.stream_receive_window.into_inner();
  s.max_concurrent_bidi_streams = t.max_bidi_streams.into_inner();
  s.max_concurrent_uni_streams = t.max_uni_streams.into_inner();
  if (t.datagram_receive_buffer_size)
    s.datagram_receive_buffer_size = static_cast<std::size_t>(*t.datagram_receive_buffer_size);
  s.grease_quic_bit = e.grease_quic_bit;
  s.send_observed_address_reports = t.address_discovery_role.send;
  s.receive_observed_address_reports = t.address_discovery_role.receive;
  s.max_concurrent_multipath_paths = t.max_concurrent_multipath_paths.value_or(0);
  s.max_remote_nat_traversal_addresses = t.max_remote_nat_traversal_addresses.value_or(0);
  if (server) s.server_migration = server->migration;
  return s;
}

bool is_unspecified(const IpAddr& ip) {
  if (ip.is_v4()) return ip.v4() == Ipv4Addr{};
  return ip.v6() == Ipv6Addr{};
}

}  // namespace

// Last step shared by `accept` and `connect`: creates the connection, then records its handle and
// routes. `ch` must come from `next_handle` with no other registration in between, and `loc_cid`
// must already be drawn for it. `server` selects which side arguments are built from the trailing
// parameters.
std::unique_ptr<Connection> Endpoint::add_connection(
    ConnectionHandle ch, std::uint32_t version, const ConnectionId& init_cid,
    const ConnectionId& loc_cid, const ConnectionId& rem_cid, const NetworkPath& network_path,
    Instant now, std::unique_ptr<crypto::Session> session,
    std::shared_ptr<const TransportConfig> transport, bool server,
    std::shared_ptr<const ServerConfig> server_config, std::optional<ConnectionId> pref_addr_cid,
    bool validated, std::shared_ptr<TokenStore> token_store, std::string server_name) {
  // Drawn from the endpoint's own generator, so with a fixed `rng_seed` the seed depends on the
  // draws made before it.
  std::array<std::uint8_t, 32> seed;
  rng_.fill(seed);
  SideArgs side_args;
  if (server)
    side_args = ServerSideArgs{std::move(server_config), pref_addr_cid, validated};
  else
    side_args = ClientSideArgs{std::move(server_name), std::move(token_store)};
  auto conn = Connection::create(config_, std::move(transport), init_cid, loc_cid, rem_cid,
                                 network_path, std::move(session), *local_cid_generator_, now,
                                 version, allow_mtud_, seed, std::move(side_args));
  conn->set_buffer_pool(buffer_pool_);
  register_connection(ch, init_cid, loc_cid, pref_addr_cid, network_path,
                      server ? crypto::Side::Server : crypto::Side::Client);
  return conn;
}

std::expected<AcceptedConnection, AcceptFailure> Endpoint::accept(
    Incoming incoming, Instant now, std::vector<std::uint8_t>& response,
    std::shared_ptr<const ServerConfig> server_config) {
  // The attempt counts as decided from here: every return below destroys `incoming`, which would
  // otherwise log the dropped-attempt warning.
  incoming.warner.dismiss();
  const std::size_t index = incoming.pending_index;
  if (index >= pending_incoming_.size() || !pending_incoming_[index])
    fatal("connection attempt without its pending record");
  // The slot, the live count and the byte total are given back before the checks that can fail an
  // attempt, so no failure path has to do it.
  PendingIncomingBuffer buffered = std::move(*pending_incoming_[index]);
  pending_incoming_[index].reset();
  free_pending_.push_back(index);
  --pending_live_;
  pending_incoming_bytes_ -= buffered.bytes;

  // A copy, because `incoming.packet` is moved into the connection further down while the CIDs and
  // the version are still needed afterwards.
  const header::Initial hdr = incoming.initial();
  const std::uint64_t packet_number = hdr.number.expand(0);
  if (!server_config) server_config = server_config_;
  if (!server_config) fatal("accept without a server configuration");
  // For the exits before the connection is registered; later failures give up their routes through
  // the Drained event.
  auto forget_route = [&] {
    if (!hdr.dst_cid.empty()) initial_dcid_routes_.erase(hdr.dst_cid);
  };

  const TransportConfig& transport = *server_config->transport;
  // Compared as elapsed time: received_at + timeout would overflow for the largest timeouts.
  const auto elapsed = now - incoming.received_at;
  // Whole milliseconds are compared, rounded down: with a 30 s timeout, 30 s gives 30000 >= 30000
  // and is stale, while one nanosecond less gives 29999 and passes. The sign check keeps a `now`
  // earlier than the arrival from turning into a huge unsigned number. Without a timeout no
  // attempt is stale.
  if (transport.max_idle_timeout && elapsed.count() >= 0 &&
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                                     .count()) >= transport.max_idle_timeout->into_inner()) {
    BASE_LOG_DEBUG(kLog, "abandoning accept of stale initial");
    forget_route();
    return std::unexpected(AcceptFailure{ConnectionError::timed_out(), std::nullopt});
  }
  if (cid_space_exhausted()) {
    BASE_LOG_DEBUG(kLog, "refusing connection");
    forget_route();
    const TransportError reason(TransportErrorCode::CONNECTION_REFUSED, "");
    return std::unexpected(AcceptFailure{
        ConnectionError::cids_exhausted(),
        initial_close_to(hdr.version, incoming.network_path, incoming.keys, hdr.src_cid, reason,
                         response)});
  }

  Packet& packet = incoming.packet;
  // The header bytes are authenticated along with the payload. Header protection is already off,
  // so the payload can be opened in place; the resize below then cuts off what followed the
  // plaintext.
  auto plain_len = incoming.keys.packet.remote->decrypt_in_place(0, packet_number,
                                                                 packet.header_data(),
                                                                 packet.payload());
  if (!plain_len) {
    BASE_LOG_DEBUG(kLog, "failed to authenticate initial packet",
                   base::log::kv("packet_number", packet_number));
    forget_route();
    return std::unexpected(AcceptFailure{
        ConnectionError::transport(
            TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "authentication failed")),
        std::nullopt});
  }
  packet.buf.resize(packet.header_len + *plain_len);

  // `next_handle` only names a slot and does not claim it, yet `new_cid` already routes to that
  // handle. The slot is taken in `add_connection`, so nothing may register another connection
  // between here and there.
  const ConnectionHandle ch = next_handle();
  const ConnectionId loc_cid = new_cid(ch, PathId::ZERO);
  TransportParameters params =
      TransportParameters::create(local_settings(transport, *config_, server_config.get()),
                                  *local_cid_generator_, loc_cid, rng_);
  // Derived from the reset key and the CID, so an endpoint that has the key but has lost the
  // connection can still compute the same token.
  params.stateless_reset_token = ResetToken::make(*config_->reset_key, loc_cid);
  params.original_dst_cid = incoming.validation.orig_dst_cid;
  params.retry_src_cid = incoming.validation.retry_src_cid;
  std::optional<ConnectionId> pref_addr_cid;
  // One extra CID serves the IPv4 and the IPv6 address together. It is routed right away, since
  // the client may use it as soon as it has read the parameters.
  if (server_config->preferred_address_v4 || server_config->preferred_address_v6) {
    pref_addr_cid = new_cid(ch, PathId::ZERO);
    params.preferred_address =
        PreferredAddress{server_config->preferred_address_v4, server_config->preferred_address_v6,
                         *pref_addr_cid, ResetToken::make(*config_->reset_key, *pref_addr_cid)};
  }

  auto session = server_config->crypto->start_session(hdr.version, params);
  // The connection is created as of the arrival time, not of the decision. The client's source CID
  // becomes the remote CID, and its destination CID the initial one.
  auto conn = add_connection(ch, hdr.version, hdr.dst_cid, loc_cid, hdr.src_cid,
                             incoming.network_path, incoming.received_at, std::move(session),
                             server_config->transport, true, server_config, pref_addr_cid,
                             incoming.validation.validated, nullptr, {});
  // Replaces the route to the pending record, whose slot was freed above and may soon hold another
  // attempt. The client keeps sending to this CID until it learns `loc_cid`, so those packets must
  // reach the connection.
  if (!hdr.dst_cid.empty())
    initial_dcid_routes_.insert_or_assign(hdr.dst_cid, ToConnection{ch, PathId::ZERO});

  auto first = conn->handle_first_packet(incoming.received_at, incoming.network_path,
                                         incoming.ecn, packet_number, std::move(incoming.packet),
                                         std::move(incoming.rest));
  // The connection is registered by now, so a synthetic Drained event frees its handle and routes.
  // A close is written only for a transport error; other causes end without an answer.
  if (!first) {
    const ConnectionError& e = first.error();
    BASE_LOG_DEBUG(kLog, "handshake failed: {}", e.to_string());
    handle_event(ch, EndpointEvent{EndpointEvent::Drained{}});
    std::optional<Transmit> close;
    if (e.kind() == ConnectionError::Kind::TransportError)
      close = initial_close_to(hdr.version, incoming.network_path, incoming.keys, hdr.src_cid,
                               e.transport_error(), response);
    return std::unexpected(AcceptFailure{e, close});
  }

  BASE_LOG_TRACE(kLog, "new connection", base::log::kv("id", ch.value),
                 base::log::kv("icid", hdr.dst_cid.to_string()),
                 base::log::kv("network_path", incoming.network_path.to_string()));
  // Replayed after the first Initial, which the connection has to process before anything else;
  // each datagram carries its own arrival time.
  for (ConnectionDatagram& d : buffered.datagrams)
    conn->handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{std::move(d)}});
  return AcceptedConnection{ch, std::move(conn)};
}

std::expected<AcceptedConnection, ConnectError> Endpoint::connect(Instant now, ClientConfig config,
                                                                  const SocketAddr& remote,
                                                                  std::string_view server_name) {
  if (cid_space_exhausted()) return std::unexpected(ConnectError{ConnectError::Kind::CidsExhausted});
  if (remote.port == 0 || is_unspecified(remote.ip))
    return std::unexpected(ConnectError{ConnectError::Kind::InvalidRemoteAddress, {}, remote});
  const auto& versions = config_->supported_versions;
  if (std::find(versions.begin(), versions.end(), config.version) == versions.end())
    return std::unexpected(ConnectError{ConnectError::Kind::UnsupportedVersion});

  // Stands in as both the initial and the remote CID, because the server has not chosen one of its
  // own yet.
  const ConnectionId rem_cid = config.initial_dcid_source();
  BASE_LOG_TRACE(kLog, "", base::log::kv("initial_dcid", rem_cid.to_string()));
  const ConnectionHandle ch = next_handle();
  const ConnectionId loc_cid = new_cid(ch, PathId::ZERO);
  const TransportParameters params = TransportParameters::create(
      local_settings(*config.transport, *config_, nullptr), *local_cid_generator_, loc_cid, rng_);
  auto session = config.crypto->start_session(config.version, server_name, params);
  if (!session) {
    // Nothing will ever be registered under this handle for the CID just drawn: withdraw it so
    // that the next connection taking the handle does not inherit a stray route.
    last_cid_route_.reset();
    if (!loc_cid.empty()) local_cid_routes_.erase(loc_cid);
    return std::unexpected(ConnectError::from_crypto(session.error()));
  }
  auto conn = add_connection(ch, config.version, rem_cid, loc_cid, rem_cid,
                             NetworkPath::from_remote(remote), now, std::move(*session),
                             config.transport, false, nullptr, std::nullopt, false,
                             config.token_store, std::string(server_name));
  // Set before the connection is handed to the caller, so no datagram can have left without it.
  if (config.first_datagram_hop_limit)
    conn->set_first_datagram_hop_limit(*config.first_datagram_hop_limit);
  return AcceptedConnection{ch, std::move(conn)};
}

}  // namespace quorel_proto
