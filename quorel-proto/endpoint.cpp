/*
 * Routes each received UDP datagram to the connection that owns it, to a waiting connection
 * attempt, or to a stateless answer. `handle` decodes the first packet and tries the routing
 * tables in a fixed order; an Initial that matches none goes on to `handle_first_packet`, which
 * hands out an `Incoming` for the application to decide on. Connections report back through
 * `handle_event`, which issues and retires connection IDs and reset tokens and so keeps the tables
 * in step. The connection slots, the pending records and the one-entry route cache are shared by
 * all these paths, so whatever removes a connection or an ID must also clear its routes.
 */
#include "quorel-proto/endpoint.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {
namespace {

constexpr std::string_view kLog = "quorel_proto::endpoint";
// A datagram carrying a client's first Initial, and one that may be answered with Version
// Negotiation, is at least this long (RFC 9000 sections 14.1 and 5.2.2).
constexpr std::size_t kMinInitialSize = 1200;
// Receive buffers kept for reuse: enough for the datagrams a burst leaves in flight between the
// receive loop and the connections. A connection driver that falls behind the receive loop under
// bulk load holds well over a thousand; a smaller pool frees them as the backlog clears and
// allocates them again with the next one, hundreds of times a second.
constexpr std::size_t kKeptReceiveBuffers = 4096;
// With 16 bytes of token and one byte less than the trigger, 22 bytes leave 5 of padding, so a
// reset is 21 bytes or longer.
constexpr std::size_t kMinStatelessResetSize = 22;
// QUIC requires a client to choose at least 8 bytes for the destination ID of its first Initial.
constexpr std::size_t kShortDcidLimit = 8;

// A configured seed makes the output of `rng_` repeatable; the hash keys of the routing tables are
// drawn separately and stay random.
std::array<std::uint8_t, 32> endpoint_seed(const EndpointConfig& config) {
  if (config.rng_seed) return *config.rng_seed;
  std::array<std::uint8_t, 32> seed;
  OsRng::instance().fill(seed);
  return seed;
}

// Writes in network byte order: 0x0a1a2a3a goes out as 0a, 1a, 2a, 3a.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The family byte goes in first, so an IPv4 address and an IPv6 address never feed the hash the
// same input.
void hash_ip(base::SipHasher13& h, const IpAddr& ip) {
  if (ip.is_v4()) {
    h.write_u8(4);
    h.write(ip.v4().octets);
  } else {
    h.write_u8(6);
    h.write(ip.v6().octets);
  }
}

void hash_addr(base::SipHasher13& h, const SocketAddr& a) {
  hash_ip(h, a.ip);
  h.write_u8(static_cast<std::uint8_t>(a.port >> 8));
  h.write_u8(static_cast<std::uint8_t>(a.port));
}

}  // namespace

// ---- small shared types ----

ConnectError ConnectError::from_crypto(const crypto::ConnectError& e) {
  ConnectError out;
  if (e.kind == crypto::ConnectError::Kind::InvalidServerName) {
    out.kind = Kind::InvalidServerName;
    out.server_name = e.name;
  } else {
    out.kind = Kind::UnsupportedVersion;
  }
  return out;
}

std::string ConnectError::to_string() const {
  switch (kind) {
    case Kind::EndpointStopping:
      return "endpoint stopping";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
    case Kind::InvalidServerName:
      return fmt::format("invalid server name: {}", server_name);
    case Kind::InvalidRemoteAddress:
      return fmt::format("invalid remote address: {}", quorel_proto::to_string(address));
    case Kind::UnsupportedVersion:
      return "unsupported QUIC version";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

ClientConfig ClientConfig::create(std::shared_ptr<const crypto::ClientConfig> crypto) {
  ClientConfig c;
  c.transport = std::make_shared<const TransportConfig>(TransportConfig::make_default());
  c.crypto = std::move(crypto);
  c.token_store = std::make_shared<TokenMemoryCache>(256, 2);
  // A random ID of full length, drawn anew for each call, is well above the 8-byte minimum that
  // `handle_first_packet` demands of a client without a token.
  c.initial_dcid_source = [] { return ConnectionId::random(ConnectionId::kMaxLen); };
  c.version = 1;
  return c;
}

ClientConfig& ClientConfig::set_transport(std::shared_ptr<const TransportConfig> t) {
  transport = std::move(t);
  return *this;
}

// Takes the flag over and disarms the source, so moving an `Incoming` along does not warn for the
// empty object left behind. Self-assignment keeps the flag, because the exchange finishes before
// the store.
DropWarner& DropWarner::operator=(DropWarner&& o) noexcept {
  armed_ = std::exchange(o.armed_, false);
  return *this;
}

DropWarner::~DropWarner() {
  if (armed_) {
    BASE_LOG_WARN(kLog,
                  "quorel_proto::Incoming dropped without passing to "
                  "Endpoint::accept/refuse/retry/ignore (may cause memory leak and eventual "
                  "inability to accept new connections)");
  }
}

// The length is the starting value, so IDs that differ only in trailing zero bytes still start
// from different words.
std::size_t LocalCidHash::operator()(const ConnectionId& c) const {
  // Local IDs are random-looking already: fold them into one word and spread it.
  std::uint64_t w = c.size();
  std::size_t i = 0;
  for (; i + 8 <= c.size(); i += 8) {
    // Copied with memcpy because the ID's bytes need not be aligned for a 64-bit read.
    std::uint64_t part;
    std::memcpy(&part, c.data() + i, 8);
    w = (w ^ part) * 0x9e3779b97f4a7c15ull;
  }
  std::uint64_t tail = 0;
  // Packs the up to seven remaining bytes with the lowest first: 01 02 03 becomes 0x030201. An
  // 8-byte ID has no tail and mixes in zero.
  for (std::size_t j = 0; i < c.size(); ++i, ++j) tail |= std::uint64_t{c.data()[i]} << (8 * j);
  w = (w ^ tail) * 0x9e3779b97f4a7c15ull;
  // Multiplication carries changes only towards the high bits, so these are folded back into the
  // low ones for tables that pick a bucket from those.
  return static_cast<std::size_t>(w ^ (w >> 29));
}

// Remote peers choose the values hashed by this type, so it uses SipHash with a secret key:
// without the key a peer cannot predict which values share a bucket.
std::size_t KeyedHash::operator()(const ConnectionId& c) const noexcept {
  base::SipHasher13 h(key);
  h.write_u8(static_cast<std::uint8_t>(c.size()));
  h.write(c.span());
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyedHash::operator()(const SocketAddr& a) const noexcept {
  base::SipHasher13 h(key);
  hash_addr(h, a);
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyedHash::operator()(const NetworkPath& p) const noexcept {
  base::SipHasher13 h(key);
  hash_addr(h, p.remote);
  // The marker byte keeps a path without a local address distinct from one that has it.
  if (p.local_ip) {
    h.write_u8(1);
    hash_ip(h, *p.local_ip);
  } else {
    h.write_u8(0);
  }
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyedHash::operator()(const ResetToken& t) const noexcept {
  base::SipHasher13 h(key);
  h.write(t.bytes);
  return static_cast<std::size_t>(h.finish());
}

// ---- construction and tables ----

Endpoint::Endpoint(std::shared_ptr<const EndpointConfig> config,
                   std::shared_ptr<const ServerConfig> server_config, bool allow_mtud)
    : config_(std::move(config)),
      server_config_(std::move(server_config)),
      allow_mtud_(allow_mtud),
      rng_(endpoint_seed(*config_)),
      local_cid_generator_(config_->connection_id_generator_factory()),
      initial_dcid_routes_(0, KeyedHash{base::SipKey::random()}),
      incoming_path_routes_(0, KeyedHash{base::SipKey::random()}),
      outgoing_remote_routes_(0, KeyedHash{base::SipKey::random()}),
      reset_token_routes_(0, KeyedHash{base::SipKey::random()}),
      reset_token_inner_key_(base::SipKey::random()) {
  // Checked before the first use, since the generator's ID length is needed to decode any short
  // header.
  if (!local_cid_generator_) fatal("connection ID generator factory returned nothing");
  // Buffers are sized by the configured payload limit but capped at 65536 bytes, so a very large
  // setting does not inflate each pooled buffer.
  buffer_pool_ = std::make_shared<BufferPool>(
      static_cast<std::size_t>(std::min<std::uint64_t>(config_->max_udp_payload_size, 65536)),
      kKeptReceiveBuffers);
}

Endpoint::~Endpoint() = default;

// Only looks at the next slot and does not reserve it: two calls without an insertion between them
// return the same handle. With three slots, of which slot 1 is free, the answer is 1; with none
// free it is 3.
ConnectionHandle Endpoint::next_handle() const {
  if (!free_connections_.empty()) return ConnectionHandle{free_connections_.back()};
  return ConnectionHandle{connections_.size()};
}

// Must choose the same slot as `next_handle`, because the caller already uses that handle; both
// take the end of the free list.
ConnectionHandle Endpoint::insert_connection(ConnectionMeta meta) {
  const ConnectionHandle ch = next_handle();
  if (!free_connections_.empty()) {
    free_connections_.pop_back();
    connections_[ch.value].emplace(std::move(meta));
  } else {
    connections_.emplace_back(std::move(meta));
  }
  ++live_connections_;
  return ch;
}

// Keeps a quarter of a small ID space free, so that the random search in `new_cid` finds an unused
// ID quickly. With 1-byte IDs that is 256 - 64 = 192: the space counts as exhausted from 193
// routes on. Zero-length IDs use no routes, and above 4 bytes the space is too large to matter.
bool Endpoint::cid_space_exhausted() const {
  const std::size_t len = local_cid_generator_->cid_len();
  if (len < 1 || len > 4) return false;
  const std::uint64_t all = std::uint64_t{1} << (8 * len);
  const std::uint64_t quarter = std::uint64_t{1} << (8 * len - 2);
  return local_cid_routes_.size() > all - quarter;
}

Endpoint::LocalRoute Endpoint::LocalRoute::of(ConnectionHandle ch, PathId path) {
  // Cutting the handle down to 32 bits would send packets to a different connection, so this stops
  // instead.
  if (ch.value > UINT32_MAX) fatal("connection handle beyond the local route's 32 bits");
  return {static_cast<std::uint32_t>(ch.value), path};
}

// Draws IDs until one is not yet routed, and enters its route in the same step, so an ID is
// reachable before the peer hears of it. A zero-length ID is returned without a route, since such
// connections are found by address.
ConnectionId Endpoint::new_cid(ConnectionHandle ch, PathId path) {
  while (true) {
    ConnectionId cid = local_cid_generator_->generate_cid();
    if (cid.empty()) return cid;
    if (local_cid_routes_.try_emplace(cid, LocalRoute::of(ch, path))) return cid;
  }
}

void Endpoint::register_connection(ConnectionHandle ch, const ConnectionId& init_cid,
                                   const ConnectionId& loc_cid,
                                   const std::optional<ConnectionId>& pref_addr_cid,
                                   const NetworkPath& network_path, crypto::Side side) {
  // The connection was set up with this handle beforehand; if another one had taken the slot
  // since, its packets and events would reach the wrong connection.
  if (ch != next_handle()) fatal("connection registered under a handle that is not free");
  ConnectionMeta meta;
  PathCids path0{PathId::ZERO, {}, 0};
  // Sequence numbers follow QUIC: the handshake ID is 0 and the preferred address ID is 1. The
  // issued count therefore starts at 1 or 2, and later IDs continue from there.
  path0.cids.emplace_back(0, loc_cid);
  if (side == crypto::Side::Server && pref_addr_cid) path0.cids.emplace_back(1, *pref_addr_cid);
  path0.cids_issued = path0.cids.size();
  meta.loc_cids.push_back(std::move(path0));
  meta.network_path = network_path;
  meta.side = side;
  meta.init_cid = init_cid;
  insert_connection(std::move(meta));

  if (!loc_cid.empty()) {
    // The assignment below may change where this ID leads, and the cached route would still give
    // the old answer.
    last_cid_route_.reset();
    // Overwrites instead of failing, because `new_cid` may already have entered a route for this
    // ID.
    local_cid_routes_.insert_or_assign(loc_cid, LocalRoute::of(ch, PathId::ZERO));
  } else if (side == crypto::Side::Server) {
    // Without a local ID, only addresses identify the connection: a server uses the whole path, a
    // client just the remote address.
    incoming_path_routes_.insert_or_assign(network_path, ch);
  } else {
    outgoing_remote_routes_.insert_or_assign(network_path.remote, ch);
  }
}

Transmit Endpoint::response_to(const NetworkPath& network_path, std::size_t size) const {
  Transmit t;
  t.destination = network_path.remote;
  t.size = size;
  // The answer leaves from the address the datagram was sent to; on a host with several addresses
  // the peer would not recognise it otherwise.
  t.src_ip = network_path.local_ip;
  return t;
}

Transmit Endpoint::initial_close_to(std::uint32_t version, const NetworkPath& network_path,
                                    const crypto::Keys& keys, const ConnectionId& dst,
                                    const TransportError& reason,
                                    std::vector<std::uint8_t>& response) {
  initial_close(version, *local_cid_generator_, keys, dst, reason, response);
  // The size is that of the whole buffer, so bytes present before the call count as well.
  return response_to(network_path, response.size());
}

// ---- datagram routing ----

std::optional<DatagramOutcome> Endpoint::handle(Instant now, const NetworkPath& network_path,
                                                std::optional<EcnCodepoint> ecn,
                                                std::vector<std::uint8_t> datagram,
                                                std::vector<std::uint8_t>& response) {
  // Taken first, because the datagram is moved into the decoder and the size checks further down
  // need its full length.
  const std::size_t datagram_len = datagram.size();
  auto decoded = PartialDecode::create(std::move(datagram), local_cid_generator_->cid_len(),
                                       config_->supported_versions, config_->grease_quic_bit);
  if (!decoded) {
    // An unknown version is the one decoding error that gets an answer; the others are dropped.
    const auto* unsupported = std::get_if<PacketDecodeError::UnsupportedVersion>(&decoded.error().v);
    if (!unsupported) {
      BASE_LOG_TRACE(kLog, "malformed header: {}", decoded.error().to_string());
      return std::nullopt;
    }
    if (!server_config_) {
      BASE_LOG_DEBUG(kLog, "dropping packet with unsupported version");
      return std::nullopt;
    }
    // A reply to a datagram too short to start a connection would let anyone aim our answers
    // at a third party at no cost of their own.
    if (datagram_len < kMinInitialSize) {
      BASE_LOG_TRACE(kLog, "dropping short packet with unsupported version");
      return std::nullopt;
    }
    BASE_LOG_TRACE(kLog, "sending version negotiation");
    std::uint8_t random = 0;
    rng_.fill(std::span(&random, 1));
    // The client's two IDs change places, which lets it match the answer to its attempt. The
    // remaining bits of the first byte are random, apart from the fixed bit 0x40.
    const Header vn = header::VersionNegotiate{static_cast<std::uint8_t>((random & 0x7f) | 0x40),
                                               unsupported->src_cid, unsupported->dst_cid};
    vn.encode(response);
    // Offers one of the versions QUIC reserves for exercising negotiation (0x?a?a?a?a). If the
    // client asked for exactly that one, another is sent, so the list never appears to offer what
    // was just rejected.
    put_u32(response, unsupported->version == 0x0a1a2a3a ? 0x0a1a2a4a : 0x0a1a2a3a);
    for (std::uint32_t v : config_->supported_versions) put_u32(response, v);
    return DatagramOutcome{DatagramOutcome::Response{response_to(network_path, response.size())}};
  }

  auto& [first, rest] = *decoded;
  // A reference: `first` is moved away only on the way out.
  const ConnectionId& dcid = first.dst_cid();

  // Built straight into the result: moving a finished outcome in goes through a visit.
  auto for_connection = [&](ConnectionHandle ch, PathId path) {
    // Moves `first` and `rest` away and thereby ends the life of `dcid`, so a call must be the
    // last thing `handle` does.
    return std::optional<DatagramOutcome>(
        std::in_place,
        DatagramOutcome::ForConnection{ch, ConnectionDatagram{now, network_path, path, ecn,
                                                              std::move(first), std::move(rest)}});
  };

  // IDs issued here are tried first, as established connections use them. Consecutive datagrams
  // often carry the same ID, and the one-entry cache then saves the table lookup. It is valid only
  // as long as its table entry, so code that removes or reassigns an entry resets it.
  if (!dcid.empty() && !local_cid_routes_.empty()) {
    if (last_cid_route_ && last_cid_route_->first == dcid)
      return for_connection(last_cid_route_->second.handle, last_cid_route_->second.path_id);
    if (const LocalRoute* route = local_cid_routes_.find(dcid)) {
      const ToConnection to = route->to();
      last_cid_route_.emplace(dcid, to);
      return for_connection(to.handle, to.path_id);
    }
  }
  // Until a client learns the server's ID, it keeps sending to the one it chose itself. That ID
  // leads to an accepted connection or to an attempt still waiting for a decision.
  if (!initial_dcid_routes_.empty() && (first.is_initial() || first.is_0rtt())) {
    if (auto it = initial_dcid_routes_.find(dcid); it != initial_dcid_routes_.end()) {
      if (const auto* to = std::get_if<ToConnection>(&it->second))
        return for_connection(to->handle, to->path_id);
      const std::size_t index = std::get<ToPending>(it->second).index;
      if (index >= pending_incoming_.size() || !pending_incoming_[index])
        fatal("pending incoming route to a missing record");
      PendingIncomingBuffer& record = *pending_incoming_[index];
      const std::uint64_t n = datagram_len;
      const auto& limits = *server_config_;
      // The first comparison catches a sum that would wrap around 64 bits, the second applies the
      // limit. With a limit of 10000 and 9000 bytes held, a 1200-byte datagram is dropped.
      const bool over_record = record.bytes > std::numeric_limits<std::uint64_t>::max() - n ||
                               record.bytes + n > limits.incoming_buffer_bytes;
      const bool over_total =
          pending_incoming_bytes_ > std::numeric_limits<std::uint64_t>::max() - n ||
          pending_incoming_bytes_ + n > limits.incoming_buffer_bytes_total;
      if (over_record || over_total) return std::nullopt;
      record.datagrams.push_back(
          ConnectionDatagram{now, network_path, PathId::ZERO, ecn, std::move(first), std::move(rest)});
      // Both counters grow together, and `clean_up_incoming` later takes the record's bytes off
      // the total. The datagram that opened the attempt travels in the `Incoming` and is not
      // counted here.
      record.bytes += n;
      pending_incoming_bytes_ += n;
      return std::nullopt;
    }
  }
  if (dcid.empty()) {
    // The full path is the more exact match, so it is tried before the remote address alone.
    if (!incoming_path_routes_.empty()) {
      if (auto it = incoming_path_routes_.find(network_path); it != incoming_path_routes_.end())
        return for_connection(it->second, PathId::ZERO);
    }
    if (!outgoing_remote_routes_.empty()) {
      if (auto it = outgoing_remote_routes_.find(network_path.remote);
          it != outgoing_remote_routes_.end())
        return for_connection(it->second, PathId::ZERO);
    }
  }
  // A stateless reset looks like a short packet with an unknown ID, so it can be recognised only
  // after the ID lookups, by its last 16 bytes. Tokens are looked up per remote address, so a
  // token counts only from the address it was registered for.
  if (first.len() >= ResetToken::kSize && !reset_token_routes_.empty()) {
    if (auto table = reset_token_routes_.find(network_path.remote);
        table != reset_token_routes_.end()) {
      std::array<std::uint8_t, ResetToken::kSize> tail;
      std::memcpy(tail.data(), first.data().data() + first.len() - ResetToken::kSize, tail.size());
      // The table's key comparison is constant-time (ResetToken's equality).
      if (auto it = table->second.find(ResetToken(tail)); it != table->second.end())
        return for_connection(it->second.handle, it->second.path_id);
    }
  }

  if (first.is_initial())
    return handle_first_packet(now, network_path, ecn, std::move(first), std::move(rest),
                               datagram_len, response);
  if (!first.has_long_header()) {
    // The generator may refuse IDs it could not have issued, in which case no reset is sent.
    if (!local_cid_generator_->validate(dcid)) {
      BASE_LOG_DEBUG(kLog, "dropping packet with invalid CID");
      return std::nullopt;
    }
    // The reset token is derived from the ID, so without one there is nothing to answer with.
    if (dcid.empty()) {
      BASE_LOG_TRACE(kLog, "dropping unrecognized short packet without ID");
      return std::nullopt;
    }
    if (auto t = stateless_reset(now, datagram_len, network_path, dcid, response))
      return DatagramOutcome{DatagramOutcome::Response{*t}};
    return std::nullopt;
  }
  // Ends here for long-header packets such as Handshake or 0-RTT whose ID has no route.
  BASE_LOG_DEBUG(kLog, "ignoring non-initial packet for unknown connection {}", dcid.to_string());
  return std::nullopt;
}

std::optional<DatagramOutcome> Endpoint::handle_first_packet(
    Instant now, const NetworkPath& network_path, std::optional<EcnCodepoint> ecn,
    PartialDecode first, std::optional<std::vector<std::uint8_t>> rest, std::size_t datagram_len,
    std::vector<std::uint8_t>& response) {
  const auto& plain = std::get<PartialDecode::Plain::Initial>(first.plain().v);
  // Copies, because `finish` consumes `first` while the IDs and version are still needed for the
  // replies and the route.
  const ConnectionId dcid = plain.dst_cid;
  const ConnectionId scid = plain.src_cid;
  const std::uint32_t version = plain.version;
  const bool has_token = plain.token_end > plain.token_start;

  // An endpoint that only makes outgoing connections cannot accept this one; the most it sends is
  // a stateless reset.
  if (!server_config_) {
    BASE_LOG_DEBUG(kLog, "packet for unrecognized connection {}", dcid.to_string());
    if (auto t = stateless_reset(now, datagram_len, network_path, dcid, response))
      return DatagramOutcome{DatagramOutcome::Response{*t}};
    return std::nullopt;
  }
  if (datagram_len < kMinInitialSize) {
    BASE_LOG_DEBUG(kLog, "ignoring short initial for connection {}", dcid.to_string());
    return std::nullopt;
  }
  // Comes before the key derivation, so an endpoint at its limit spends little work on an attempt
  // it will drop.
  if (cid_space_exhausted() || pending_live_ >= server_config_->max_pending_incoming) {
    BASE_LOG_DEBUG(kLog, "ignoring initial for connection {} due to saturation", dcid.to_string());
    return std::nullopt;
  }
  // Initial keys follow from the version and the client's chosen ID alone, so they can be computed
  // with no earlier exchange.
  auto keys = server_config_->crypto->initial_keys(version, dcid);
  if (!keys) {
    BASE_LOG_DEBUG(kLog, "ignoring initial packet version {:#x} unsupported by cryptographic layer",
                   version);
    return std::nullopt;
  }
  // After a Retry the client addresses the ID this endpoint gave it, which may be shorter than 8
  // bytes. With 4-byte local IDs, a 4-byte destination passes if a token is present and is closed
  // with an error if not.
  if (dcid.size() < kShortDcidLimit &&
      (!has_token || dcid.size() != local_cid_generator_->cid_len())) {
    BASE_LOG_DEBUG(kLog, "rejecting connection due to invalid DCID length {}", dcid.size());
    const TransportError reason(TransportErrorCode::PROTOCOL_VIOLATION,
                                "invalid destination CID length");
    return DatagramOutcome{DatagramOutcome::Response{
        initial_close_to(version, network_path, *keys, scid, reason, response)}};
  }
  // Removes the header protection, which hides the low bits of the first byte; the reserved bits
  // cannot be checked earlier.
  auto packet = std::move(first).finish(keys->header.remote.get());
  if (!packet) {
    BASE_LOG_TRACE(kLog, "unable to decode initial packet: {}", packet.error().to_string());
    return std::nullopt;
  }
  // Both reserved bits of a long header must be zero: a first byte of 0xc4 gives 0x04 here and is
  // dropped.
  if (packet->buf[0] & 0x0c) {
    BASE_LOG_DEBUG(kLog, "dropping connection attempt with invalid reserved bits");
    return std::nullopt;
  }
  const auto& hdr = std::get<header::Initial>(packet->header.get());
  auto validation = validate_incoming_token(hdr.token.span(), hdr.dst_cid,
                                            server_config_->token_validation(), network_path.remote);
  if (!validation) {
    BASE_LOG_DEBUG(kLog, "rejecting invalid retry token");
    const TransportError reason(TransportErrorCode::INVALID_TOKEN, "");
    return DatagramOutcome{DatagramOutcome::Response{
        initial_close_to(version, network_path, *keys, scid, reason, response)}};
  }

  // The pending record is taken only after all checks, so none of the early returns above has
  // anything to undo.
  std::size_t index;
  if (!free_pending_.empty()) {
    index = free_pending_.back();
    free_pending_.pop_back();
    pending_incoming_[index].emplace();
  } else {
    index = pending_incoming_.size();
    pending_incoming_.emplace_back(PendingIncomingBuffer{});
  }
  ++pending_live_;
  // From here on, further Initial and 0-RTT datagrams with this ID are buffered in the record
  // instead of opening a second attempt.
  if (!dcid.empty()) initial_dcid_routes_.insert_or_assign(dcid, ToPending{index});

  // The `Incoming` carries the record's index; the record and its route stay occupied until the
  // attempt is decided.
  return DatagramOutcome{DatagramOutcome::NewIncoming{
      Incoming{now, std::move(*packet), std::move(*keys), std::move(rest), index, network_path,
               std::move(*validation), ecn, DropWarner{}}}};
}

// ---- stateless resets ----

std::optional<Transmit> Endpoint::stateless_reset(Instant now, std::size_t inciting_len,
                                                  const NetworkPath& network_path,
                                                  const ConnectionId& dst_cid,
                                                  std::vector<std::uint8_t>& response) {
  // One interval covers the whole endpoint, not each peer, and only resets actually sent restart
  // it.
  if (last_stateless_reset_ && now < *last_stateless_reset_ + config_->min_reset_interval) {
    BASE_LOG_DEBUG(kLog, "ignoring unexpected packet within minimum stateless reset interval");
    return std::nullopt;
  }
  if (inciting_len < kMinStatelessResetSize) {
    BASE_LOG_DEBUG(kLog,
                   "ignoring unexpected {} byte packet: not larger than minimum stateless reset "
                   "size",
                   inciting_len);
    return std::nullopt;
  }
  BASE_LOG_DEBUG(kLog, "sending stateless reset", base::log::kv("dst_cid", dst_cid.to_string()),
                 base::log::kv("network_path.remote", to_string(network_path.remote)));
  last_stateless_reset_ = now;

  // Always shorter than what caused it, so two endpoints cannot keep resetting each other.
  const std::size_t max_padding = inciting_len - ResetToken::kSize - 1;
  // The random part begins once 26 bytes are available, so the argument of `below` is at least 1.
  // A 22-byte trigger gets all 5 bytes of padding; a 100-byte one allows up to 83 and gets 25 or
  // more, for at least 41 bytes in all.
  const std::size_t padding =
      max_padding < 26 ? max_padding : 25 + static_cast<std::size_t>(rng_.below(max_padding - 25));
  const std::size_t start = response.size();
  response.resize(start + padding);
  rng_.fill(std::span(response).subspan(start));
  // The shift clears the two top bits and 0x40 sets the fixed bit, which gives a short header:
  // 0xff becomes 0x7f. The minimum trigger size guarantees that this byte exists.
  response[start] = static_cast<std::uint8_t>((response[start] >> 2) | 0x40);
  // Derived from the key and the ID in the same way as the token sent with the ID in
  // `send_new_identifiers`, so the peer recognises it though nothing about the connection is
  // stored here.
  const ResetToken token = ResetToken::make(*config_->reset_key, dst_cid);
  response.insert(response.end(), token.bytes.begin(), token.bytes.end());
  return response_to(network_path, response.size());
}

// ---- connection events ----

void Endpoint::remove_reset_token_route(const SocketAddr& remote, const ResetToken& token,
                                        ConnectionHandle owner) {
  auto table = reset_token_routes_.find(remote);
  if (table == reset_token_routes_.end()) return;
  auto it = table->second.find(token);
  // A token another connection took over is that connection's route now.
  if (it != table->second.end() && it->second.handle == owner) table->second.erase(it);
  // Empty inner tables are removed, so the outer table does not grow with each address ever seen
  // and `handle` can skip the check when it is empty.
  if (table->second.empty()) reset_token_routes_.erase(table);
}

// The caller must have checked that the slot is in use. The handle may be given to the next
// connection, so a route left behind would deliver packets to a stranger.
void Endpoint::forget_connection(ConnectionHandle ch) {
  // Moved out first, because the routes are removed from this data after the slot has been
  // emptied.
  ConnectionMeta meta = std::move(*connections_[ch.value]);
  connections_[ch.value].reset();
  free_connections_.push_back(ch.value);
  --live_connections_;

  // A client's first ID was chosen for the remote server and has no entry in this table.
  if (meta.side == crypto::Side::Server && !meta.init_cid.empty())
    initial_dcid_routes_.erase(meta.init_cid);
  last_cid_route_.reset();
  for (const PathCids& path : meta.loc_cids)
    for (const auto& [seq, cid] : path.cids) local_cid_routes_.erase(cid);
  incoming_path_routes_.erase(meta.network_path);
  outgoing_remote_routes_.erase(meta.network_path.remote);
  for (const PathResetToken& t : meta.reset_tokens) remove_reset_token_route(t.remote, t.token, ch);
}

std::optional<ProtoConnectionEvent> Endpoint::handle_event(ConnectionHandle ch,
                                                           EndpointEvent event) {
  const bool live = ch.value < connections_.size() && connections_[ch.value].has_value();
  // The last event of a connection. An unknown handle is logged here, whereas the events further
  // down treat it as fatal.
  if (event.is_drained()) {
    if (!live) {
      BASE_LOG_ERROR(kLog, "unknown connection drained", base::log::kv("id", ch.value));
      return std::nullopt;
    }
    forget_connection(ch);
    return std::nullopt;
  }
  // A draining connection keeps its routes, since late packets still arrive for it; they go when
  // it is drained.
  if (std::holds_alternative<EndpointEvent::Draining>(event.v)) return std::nullopt;
  if (!live) fatal("endpoint event for a connection that is not registered");
  ConnectionMeta& meta = *connections_[ch.value];

  // A path has one reset token at a time, so the old route is removed before the entry is
  // overwritten; afterwards its address and token would be lost.
  if (auto* e = std::get_if<EndpointEvent::ResetToken>(&event.v)) {
    auto it = std::find_if(meta.reset_tokens.begin(), meta.reset_tokens.end(),
                           [&](const PathResetToken& t) { return t.path_id == e->path_id; });
    if (it != meta.reset_tokens.end()) {
      remove_reset_token_route(it->remote, it->token, ch);
      it->remote = e->remote;
      it->token = e->token;
    } else {
      meta.reset_tokens.push_back(PathResetToken{e->path_id, e->remote, e->token});
    }
    // The table for an address is created with its first token. All inner tables share one hash
    // key, while each outer table has its own.
    auto table = reset_token_routes_.find(e->remote);
    if (table == reset_token_routes_.end())
      table =
          reset_token_routes_.emplace(e->remote, TokenTable(0, KeyedHash{reset_token_inner_key_}))
              .first;
    auto [slot, inserted] = table->second.try_emplace(e->token, ToConnection{ch, e->path_id});
    if (!inserted) {
      BASE_LOG_WARN_LIMITED(kLog, "duplicate reset token");
      // The latest registration wins. The previous owner's clean-up leaves the route alone,
      // because `remove_reset_token_route` compares handles.
      slot->second = ToConnection{ch, e->path_id};
    }
    return std::nullopt;
  }
  if (auto* e = std::get_if<EndpointEvent::RetireResetToken>(&event.v)) {
    auto it = std::find_if(meta.reset_tokens.begin(), meta.reset_tokens.end(),
                           [&](const PathResetToken& t) { return t.path_id == e->path_id; });
    if (it != meta.reset_tokens.end()) {
      // A copy, because erasing the entry would leave a reference pointing at something else.
      const PathResetToken old = *it;
      meta.reset_tokens.erase(it);
      remove_reset_token_route(old.remote, old.token, ch);
    }
    return std::nullopt;
  }
  if (auto* e = std::get_if<EndpointEvent::NeedIdentifiers>(&event.v))
    return send_new_identifiers(e->path_id, e->now, e->count, ch);

  const auto& e = std::get<EndpointEvent::RetireConnectionId>(event.v);
  auto path = std::find_if(meta.loc_cids.begin(), meta.loc_cids.end(),
                           [&](const PathCids& p) { return p.path_id == e.path_id; });
  // An unknown path or sequence number changes nothing, so retiring the same ID twice has no
  // further effect and brings no second replacement.
  if (path == meta.loc_cids.end()) return std::nullopt;
  auto cid = std::find_if(path->cids.begin(), path->cids.end(),
                          [&](const auto& c) { return c.first == e.sequence; });
  if (cid == path->cids.end()) return std::nullopt;
  const ConnectionId retired = cid->second;
  path->cids.erase(cid);
  BASE_LOG_TRACE(kLog, "local CID retired {}: {}", e.sequence, retired.to_string(),
                 base::log::kv("path_id", e.path_id.value));
  last_cid_route_.reset();
  local_cid_routes_.erase(retired);
  // One new ID for the one retired keeps the peer's supply level.
  if (e.allow_more_cids) return send_new_identifiers(e.path_id, e.now, 1, ch);
  return std::nullopt;
}

// The handle must belong to a live connection, which `handle_event` checks first. A count of zero
// yields an event without IDs and creates no path entry.
ProtoConnectionEvent Endpoint::send_new_identifiers(PathId path, Instant now, std::uint64_t count,
                                                    ConnectionHandle ch) {
  ProtoConnectionEvent::NewIdentifiers out;
  out.now = now;
  out.cid_len = local_cid_generator_->cid_len();
  out.cid_lifetime = local_cid_generator_->cid_lifetime();
  ConnectionMeta& meta = *connections_[ch.value];
  out.ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The route is in place before the event is returned, so a peer cannot use an ID that is still
    // unknown here.
    const ConnectionId cid = new_cid(ch, path);
    auto entry = std::find_if(meta.loc_cids.begin(), meta.loc_cids.end(),
                              [&](const PathCids& p) { return p.path_id == path; });
    if (entry == meta.loc_cids.end()) {
      meta.loc_cids.push_back(PathCids{path, {}, 0});
      entry = std::prev(meta.loc_cids.end());
    }
    // The batch's room at once, not doubled up to it: it stays for the path's life.
    if (i == 0) entry->cids.reserve(entry->cids.size() + count);
    // The counter never goes back when IDs are retired: if 0, 1 and 2 were issued and 1 is gone,
    // the next is still 3.
    const std::uint64_t sequence = entry->cids_issued++;
    entry->cids.emplace_back(sequence, cid);
    out.ids.push_back(IssuedCid{path, sequence, cid, ResetToken::make(*config_->reset_key, cid)});
  }
  return ProtoConnectionEvent{std::move(out)};
}

// ---- decisions without a connection ----

void Endpoint::clean_up_incoming(const Incoming& incoming) {
  const ConnectionId& dcid = incoming.initial().dst_cid;
  if (!dcid.empty()) initial_dcid_routes_.erase(dcid);
  const std::size_t index = incoming.pending_index;
  if (index >= pending_incoming_.size() || !pending_incoming_[index])
    fatal("connection attempt without its pending record");
  // Subtracted before the reset, which discards the byte count along with the buffered datagrams.
  pending_incoming_bytes_ -= pending_incoming_[index]->bytes;
  pending_incoming_[index].reset();
  free_pending_.push_back(index);
  --pending_live_;
}

Transmit Endpoint::refuse(Incoming incoming, std::vector<std::uint8_t>& response) {
  // Dismissed at once, as the decision has been made and the `Incoming` ends with this function.
  incoming.warner.dismiss();
  clean_up_incoming(incoming);
  BASE_LOG_TRACE(kLog, "refusing incoming",
                 base::log::kv("incoming.network_path", incoming.network_path.to_string()));
  const TransportError reason(TransportErrorCode::CONNECTION_REFUSED, "");
  // Addressed to the client's own source ID and protected with the keys kept in the `Incoming`, as
  // no connection exists to supply them.
  return initial_close_to(incoming.initial().version, incoming.network_path, incoming.keys,
                          incoming.initial().src_cid, reason, response);
}

// Sends nothing, so the client learns of it only by timeout. Its route is gone as well, so a
// repeated Initial is treated as a new attempt.
void Endpoint::ignore(Incoming incoming) {
  incoming.warner.dismiss();
  clean_up_incoming(incoming);
  BASE_LOG_TRACE(kLog, "ignoring incoming",
                 base::log::kv("incoming.network_path", incoming.network_path.to_string()));
}

}  // namespace quorel_proto
