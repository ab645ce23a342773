/*
 * Tests the endpoint from outside by feeding it hand-built datagrams and checking the verdict, the
 * response bytes and the sizes of its routing tables. The first part needs no real handshake:
 * helpers forge Initials, short packets and foreign versions, and `feed` reduces the result to a
 * `Kind`. Connections there are registered directly through `EndpointTesting`. The later part
 * joins a client and a server endpoint in memory and runs real handshakes, closes and resets over
 * simulated time. Fixed keys, seeds and times keep runs repeatable and let tests compute expected
 * tokens themselves.
 */
#include "quorel-proto/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/testing/endpoint_pair.hpp"
#include "quorel-proto/testing/endpoint_testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"
#include "quorel-proto/testing/tls_testing.hpp"

namespace quorel_proto {
namespace {

using namespace std::chrono_literals;

// Used by the endpoint's generator and by generators inside the tests. A test can thus make CIDs
// that the endpoint recognises as its own although it holds no route for them; a generator with
// key + 1 makes foreign ones.
constexpr std::uint64_t kCidKey = 0x1234567890abcdefull;
const Instant kT0 = Instant{} + 1000s;

// Hands out IDs of a fixed length from a counter; every ID of that length is valid.
class CountingCidGenerator final : public ConnectionIdGenerator {
 public:
  explicit CountingCidGenerator(std::size_t len) : len_(len) {}
  ConnectionId generate_cid() override {
    std::array<std::uint8_t, ConnectionId::kMaxLen> b{};
    std::uint64_t v = next_++;
    // Writes the counter big-endian into the last bytes: with length 7 the first ID is six zero
    // bytes and 01. With length 1 only the low byte is kept, so the IDs repeat after 256 draws.
    // Length 0 skips the loop and gives the empty ID.
    for (std::size_t i = 0; i < len_ && i < 8; ++i) b[len_ - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return ConnectionId(std::span(b).first(len_));
  }
  // Checks the length alone, so an ID that was never handed out also passes as one of ours.
  bool validate(const ConnectionId& cid) const override { return cid.size() == len_; }
  std::size_t cid_len() const override { return len_; }
  std::optional<std::chrono::nanoseconds> cid_lifetime() const override { return std::nullopt; }

 private:
  std::size_t len_;
  std::uint64_t next_ = 1;
};

struct Options {
  bool server = true;
  // 0: the hashed 8-byte generator with kCidKey; otherwise a counting generator of this length
  // (a negative value: zero-length IDs).
  int cid_len = 0;
  std::vector<std::uint32_t> extra_versions;
  std::uint64_t incoming_buffer_bytes = 10485760;
  std::uint64_t max_pending_incoming = 65536;
  // Replaces the accepted connections' idle timeout when set (the inner value may be absent).
  std::optional<std::optional<VarInt>> idle_timeout;
};

// One key for all endpoints in these tests, so a test can compute the reset token expected for a
// CID with `ResetToken::make`, without asking the endpoint.
std::shared_ptr<const HmacKey> reset_key() {
  static const auto key = std::make_shared<const HmacKey>(std::vector<std::uint8_t>(64, 0x5a));
  return key;
}

// Builds an endpoint from `Options`. Its server side can derive Initial keys but has no real
// handshake, which is enough for admission, refusal and the accept failures that come before a
// session.
std::unique_ptr<Endpoint> make_endpoint(const Options& o = {}) {
  auto config = EndpointConfig::create(reset_key());
  const int len = o.cid_len;
  // `len` is captured by value because the factory is stored in the configuration and may run
  // after the options are gone.
  config.connection_id_generator_factory = [len]() -> std::unique_ptr<ConnectionIdGenerator> {
    if (len == 0) return std::make_unique<HashedConnectionIdGenerator>(kCidKey);
    return std::make_unique<CountingCidGenerator>(len < 0 ? 0 : static_cast<std::size_t>(len));
  };
  for (auto v : o.extra_versions) config.supported_versions.push_back(v);
  // A fixed seed makes the endpoint's random choices, such as the length of a stateless reset, the
  // same in every run.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  config.rng_seed = seed;
  std::shared_ptr<const ServerConfig> server;
  if (o.server) {
    auto token_key = std::make_shared<const HandshakeTokenKey>(std::vector<std::uint8_t>(32, 1));
    auto sc = ServerConfig::create(std::make_shared<testing::InitialKeysOnly>(), token_key);
    sc.incoming_buffer_bytes = o.incoming_buffer_bytes;
    sc.max_pending_incoming = o.max_pending_incoming;
    // Two levels of optional: an empty outer value keeps the default transport, while an outer
    // value holding an empty inner one installs a transport with no idle timeout at all.
    if (o.idle_timeout) {
      auto t = TransportConfig::make_default();
      t.max_idle_timeout = *o.idle_timeout;
      sc.set_transport(std::make_shared<const TransportConfig>(std::move(t)));
    }
    server = std::make_shared<const ServerConfig>(std::move(sc));
  }
  return std::make_unique<Endpoint>(std::make_shared<const EndpointConfig>(std::move(config)),
                                    server, true);
}

NetworkPath path_from(std::uint8_t last_octet, std::uint16_t port = 4433) {
  return NetworkPath{SocketAddr{Ipv4Addr{{192, 0, 2, last_octet}}, port}, std::nullopt};
}

ConnectionId cid(std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return ConnectionId(v);
}
ConnectionId cid_of_len(std::size_t n, std::uint8_t fill = 0xc1) {
  std::vector<std::uint8_t> v(n, fill);
  return ConnectionId(v);
}

// A client's Initial, protected with the Initial keys of `dcid`, exactly `len` bytes long.
std::vector<std::uint8_t> make_initial(const ConnectionId& dcid, const ConnectionId& scid,
                                       std::size_t len, std::vector<std::uint8_t> token = {},
                                       std::uint8_t reserved_bits = 0, std::uint32_t version = 1) {
  // A version without a key schedule falls back to the version 1 keys, so that an Initial can
  // still be built for it. The endpoint is expected to drop such a packet before the keys matter.
  auto schedule = crypto::key_schedule_for(version).value_or(crypto::KeySchedule::V1);
  auto keys = crypto::initial_keys(schedule, dcid, crypto::Side::Client);
  std::vector<std::uint8_t> out;
  const Header h = header::Initial{dcid, scid, Bytes(std::move(token)),
                                   PacketNumber::create(0, 0), version};
  const PartialEncode pe = h.encode(out);
  // The reserved bits go in before `finish`, which seals the header and then masks it. Set
  // afterwards, they would break the authentication or be scrambled, and the test would meet
  // another error than the one it is after. 0x0c sets both bits.
  out[pe.start] |= reserved_bits;
  out.push_back(0x01);  // PING, then padding
  // The buffer gets its final length before sealing; `finish` works within it and puts the tag
  // into the last bytes, so the datagram stays exactly `len` long.
  out.resize(len, 0);
  pe.finish(out, *keys.header.local, std::pair{std::uint64_t{0}, keys.packet.local.get()}, 0);
  return out;
}

// A short-header packet of `len` bytes for `dcid`, its tail given.
std::vector<std::uint8_t> make_short(const ConnectionId& dcid, std::size_t len,
                                     std::span<const std::uint8_t> tail = {}) {
  // 0x41 has the long-header bit clear and the fixed bit set. The tail overwrites the last bytes,
  // which is where a stateless reset carries its 16-byte token. `len` must cover the first byte,
  // the CID and the tail.
  std::vector<std::uint8_t> out;
  out.push_back(0x41);
  out.insert(out.end(), dcid.data(), dcid.data() + dcid.size());
  out.resize(len, 0x33);
  if (!tail.empty()) std::memcpy(out.data() + len - tail.size(), tail.data(), tail.size());
  return out;
}

// A long header of another type (Handshake or 0-RTT) with a plausible length field.
std::vector<std::uint8_t> make_long(std::uint8_t type_bits, const ConnectionId& dcid,
                                    std::size_t len) {
  // `type_bits` is 0x10 for 0-RTT and 0x20 for Handshake. The next four bytes are version 1, and a
  // one-byte source CID follows the destination CID.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0xc0 | type_bits), 0, 0, 0, 1};
  out.push_back(static_cast<std::uint8_t>(dcid.size()));
  out.insert(out.end(), dcid.data(), dcid.data() + dcid.size());
  out.push_back(1);
  out.push_back(0xaa);
  // What remains after the two-byte length field itself. With an 8-byte DCID and `len` 1200 the
  // header so far takes 16 bytes, so the body is 1182 = 0x49e, written as 0x44 0x9e; the 0x40
  // marks a two-byte variable-length integer.
  const std::size_t body = len - out.size() - 2;
  out.push_back(static_cast<std::uint8_t>(0x40 | (body >> 8)));
  out.push_back(static_cast<std::uint8_t>(body));
  out.resize(len, 0);
  return out;
}

// Contains just the fields that sit in the same place in every QUIC version: first byte, version,
// and the two CIDs with their lengths. The zeros behind them are not meant to be parsed.
std::vector<std::uint8_t> make_unsupported_version(std::uint32_t version, const ConnectionId& dcid,
                                                   const ConnectionId& scid, std::size_t len) {
  std::vector<std::uint8_t> out{0xc0};
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(version >> s));
  out.push_back(static_cast<std::uint8_t>(dcid.size()));
  out.insert(out.end(), dcid.data(), dcid.data() + dcid.size());
  out.push_back(static_cast<std::uint8_t>(scid.size()));
  out.insert(out.end(), scid.data(), scid.data() + scid.size());
  out.resize(len, 0);
  return out;
}

enum class Kind { Dropped, ForConnection, NewIncoming, Response };

// `kind` sums up `outcome` for comparisons. Dropped also covers a datagram that was buffered for a
// waiting attempt, since `handle` returns nothing in both cases; the tests tell them apart by the
// pending byte count.
struct Result {
  Kind kind = Kind::Dropped;
  std::optional<DatagramOutcome> outcome;
  std::vector<std::uint8_t> response;
};

// Runs one datagram through `handle` with a fresh response buffer, without an ECN mark. The sender
// and the time have defaults, so a test names them only where routing by address or the passing of
// time matters.
Result feed(Endpoint& ep, std::vector<std::uint8_t> datagram, const NetworkPath& from = path_from(7),
            Instant now = kT0) {
  Result r;
  r.outcome = ep.handle(now, from, std::nullopt, std::move(datagram), r.response);
  if (!r.outcome) return r;
  r.kind = std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DatagramOutcome::ForConnection>) return Kind::ForConnection;
        if constexpr (std::is_same_v<T, DatagramOutcome::NewIncoming>) return Kind::NewIncoming;
        return Kind::Response;
      },
      r.outcome->v);
  return r;
}

// Moves the attempt out, so the value left in `r` no longer warns when destroyed and the caller
// has to decide on the returned one. `std::get` throws if the outcome is of another kind.
Incoming take_incoming(Result& r) {
  return std::move(std::get<DatagramOutcome::NewIncoming>(r.outcome->v).incoming);
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The error code of the CONNECTION_CLOSE in an Initial close sent to the client with `scid`,
// opened with the Initial keys of the client's original `dcid`.
std::optional<TransportErrorCode> close_code(const std::vector<std::uint8_t>& response,
                                             const ConnectionId& dcid, const ConnectionId& scid) {
  // Takes the client's view, where `remote` is the server's half of the Initial keys. The version
  // 1 schedule is fixed, so this reads closes for version 1 attempts. Every step that fails gives
  // an empty result, which then compares unequal to an expected code.
  auto client = crypto::initial_keys(crypto::KeySchedule::V1, dcid, crypto::Side::Client);
  auto r = PartialDecode::create(response, scid.size(), kSupportedVersions, true);
  // The close must be addressed to the CID the client chose as its source; otherwise the client
  // would not take it as its own.
  if (!r || r->first.dst_cid() != scid) return std::nullopt;
  auto pkt = std::move(r->first).finish(client.header.remote.get());
  if (!pkt) return std::nullopt;
  std::vector<std::uint8_t> body(pkt->payload().begin(), pkt->payload().end());
  // Opened as packet number 0 of path 0, the number a close sent without any connection state
  // carries.
  if (!client.packet.remote->decrypt(0, 0, pkt->header_data(), body)) return std::nullopt;
  frame::Iter it{Bytes(body)};
  auto f = it.next();
  if (!f || !*f) return std::nullopt;
  const auto* close = std::get_if<frame::Close>(&**f);
  if (!close) return std::nullopt;
  return std::get<frame::ConnectionClose>(close->v).error_code;
}

// Eight bytes, long enough for a first Initial without a token. The log tests expect this CID
// written in hex, as d1d2d3d4d5d6d7d8.
const ConnectionId kClientDcid = cid({0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8});
const ConnectionId kClientScid = cid({0x5c, 0x1d});

// ---- version negotiation ----

TEST(EndpointVersionNegotiation, AnswersLongEnoughDatagramsOnServersOnly) {
  struct Case {
    const char* name;
    bool server;
    std::uint32_t version;
    std::size_t len;
    bool answered;
    std::uint32_t grease;
  };
  // The answered rows are 1200 bytes or more, and the limit is tested from both sides with 1199
  // and 1200. The list opens with a made-up version that must differ from the client's: a probe
  // using 0x0a1a2a3a gets 0x0a1a2a4a instead, so that the answer does not seem to offer the
  // version just rejected.
  const Case cases[] = {
      {"server, 1200 bytes", true, 0xdeadbeef, 1200, true, 0x0a1a2a3a},
      {"server, probe with the greasing version", true, 0x0a1a2a3a, 1200, true, 0x0a1a2a4a},
      {"server, full-size datagram", true, 0x00000002, 1472, true, 0x0a1a2a3a},
      {"server, 1199 bytes", true, 0xdeadbeef, 1199, false, 0},
      {"server, tiny probe", true, 0xdeadbeef, 40, false, 0},
      {"client-only endpoint", false, 0xdeadbeef, 1200, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = make_endpoint({.server = c.server});
    const ConnectionId dcid = cid({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const ConnectionId scid = cid({0xaa, 0xbb});
    auto r = feed(*ep, make_unsupported_version(c.version, dcid, scid, c.len));
    if (!c.answered) {
      EXPECT_EQ(r.kind, Kind::Dropped);
      EXPECT_TRUE(r.response.empty());
      continue;
    }
    ASSERT_EQ(r.kind, Kind::Response);
    const auto& t = std::get<DatagramOutcome::Response>(r.outcome->v).transmit;
    EXPECT_EQ(t.destination, path_from(7).remote);
    EXPECT_EQ(t.size, r.response.size());
    EXPECT_FALSE(t.ecn);
    const auto& b = r.response;
    ASSERT_GE(b.size(), 7u);
    EXPECT_EQ(b[0] & 0xc0, 0xc0);  // long form, and the random bits carry 0x40
    // Version 0 is what marks a packet as Version Negotiation.
    EXPECT_EQ(be32(&b[1]), 0u);
    // The CIDs swapped: ours is the client's source, theirs the client's destination.
    ASSERT_EQ(b[5], scid.size());
    EXPECT_EQ(ConnectionId(std::span(b).subspan(6, scid.size())), scid);
    // Walks the variable-length fields: with a 2-byte `scid`, the second length byte is at 8; with
    // a 9-byte `dcid` behind it, the version list starts at 18. From there come the made-up
    // version and the supported ones, four bytes each, and nothing after them.
    const std::size_t s = 6 + scid.size();
    ASSERT_EQ(b[s], dcid.size());
    EXPECT_EQ(ConnectionId(std::span(b).subspan(s + 1, dcid.size())), dcid);
    const std::size_t list = s + 1 + dcid.size();
    ASSERT_EQ(b.size(), list + 4 * (1 + kSupportedVersions.size()));
    EXPECT_EQ(be32(&b[list]), c.grease);
    for (std::size_t i = 0; i < kSupportedVersions.size(); ++i)
      EXPECT_EQ(be32(&b[list + 4 + 4 * i]), kSupportedVersions[i]);
  }
}

// ---- Initial admission ----

TEST(EndpointInitial, AdmissionTable) {
  struct Case {
    const char* name;
    Options options;
    ConnectionId dcid;
    std::size_t len;
    std::vector<std::uint8_t> token;
    std::uint8_t reserved_bits;
    std::uint32_t version;
    Kind expected;
    std::optional<TransportErrorCode> close;
  };
  // A DCID below 8 bytes is refused with a close unless the packet has a token and the DCID is as
  // long as our own CIDs, as it is when a client answers a Retry. Hence 7 bytes with a token pass
  // with 7-byte local IDs but not with 8-byte ones. The token {1, 2, 3} is meaningless; it does
  // not stop the attempt but leaves the address unvalidated.
  const Case cases[] = {
      {"1200 bytes", {}, kClientDcid, 1200, {}, 0, 1, Kind::NewIncoming, {}},
      {"1199 bytes", {}, kClientDcid, 1199, {}, 0, 1, Kind::Dropped, {}},
      {"draft-29 version", {}, kClientDcid, 1250, {}, 0, 0xff00001d, Kind::NewIncoming, {}},
      {"version without Initial keys", {.extra_versions = {0x51303530}}, kClientDcid, 1200, {}, 0,
       0x51303530, Kind::Dropped, {}},
      {"reserved bits set", {}, kClientDcid, 1200, {}, 0x0c, 1, Kind::Dropped, {}},
      {"7-byte DCID without token", {}, cid_of_len(7), 1200, {}, 0, 1, Kind::Response,
       TransportErrorCode::PROTOCOL_VIOLATION},
      {"7-byte DCID, token, 8-byte local IDs", {}, cid_of_len(7), 1200, {1, 2, 3}, 0, 1,
       Kind::Response, TransportErrorCode::PROTOCOL_VIOLATION},
      {"7-byte DCID, token, 7-byte local IDs", {.cid_len = 7}, cid_of_len(7), 1200, {1, 2, 3}, 0,
       1, Kind::NewIncoming, {}},
      {"empty DCID, no token", {}, ConnectionId(), 1200, {}, 0, 1, Kind::Response,
       TransportErrorCode::PROTOCOL_VIOLATION},
      {"20-byte DCID", {}, cid_of_len(20), 1200, {}, 0, 1, Kind::NewIncoming, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = make_endpoint(c.options);
    auto r = feed(*ep, make_initial(c.dcid, kClientScid, c.len, c.token, c.reserved_bits, c.version));
    // Stops the test on a mismatch, because the checks below read the outcome as the expected
    // kind.
    ASSERT_EQ(r.kind, c.expected);
    if (c.close) {
      EXPECT_EQ(close_code(r.response, c.dcid, kClientScid), c.close);
      // The close must not be larger than the datagram that caused it.
      EXPECT_LE(r.response.size(), 1200u);
    }
    if (c.expected == Kind::NewIncoming) {
      Incoming in = take_incoming(r);
      EXPECT_EQ(in.initial().dst_cid, c.dcid);
      EXPECT_EQ(in.initial().src_cid, kClientScid);
      EXPECT_EQ(in.received_at, kT0);
      EXPECT_FALSE(in.validation.validated);
      EXPECT_EQ(in.validation.orig_dst_cid, c.dcid);
      EXPECT_EQ(ep->pending_incoming_count(), 1u);
      // Decides the attempt so that it does not end with the dropped-attempt warning.
      ep->ignore(std::move(in));
    } else {
      EXPECT_EQ(ep->pending_incoming_count(), 0u);
    }
  }
}

// Without a server configuration an Initial is just a packet for an unknown connection, so it gets
// a stateless reset in place of an attempt. The token in its last 16 bytes is derived from the
// destination CID the packet carried.
TEST(EndpointInitial, ClientOnlyEndpointAnswersUnknownInitialWithReset) {
  auto ep = make_endpoint({.server = false});
  auto r = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
  ASSERT_EQ(r.kind, Kind::Response);
  EXPECT_GE(r.response.size(), 41u);
  EXPECT_LT(r.response.size(), 1200u);
  const ResetToken expected = ResetToken::make(*reset_key(), kClientDcid);
  EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), r.response.end() - 16));
}

// The receive buffers of a backlog between the receive loop and a connection that fell behind
// come back to the pool and serve the next backlog as deep: it allocates nothing.
TEST(Endpoint, ReceiveBuffersOfADeepBacklogAreKeptForTheNext) {
  auto ep = make_endpoint();
  BufferPool& pool = ep->buffer_pool();
  const std::vector<std::uint8_t> datagram(1200, 0x42);
  std::vector<std::vector<std::uint8_t>> backlog;
  backlog.reserve(3000);
  std::uint64_t allocations = 0;
  for (int round = 0; round < 3; ++round) {
    const auto before = base::testing::allocations();
    // The capacity is used in place of 3000 because `reserve` may give more; the resize below then
    // fills the vector to the same number, with empty buffers for those the pool could not supply.
    pool.take(backlog.capacity(), backlog);
    backlog.resize(backlog.capacity());
    for (auto& b : backlog) pool.fill(b, datagram);
    pool.give_all(backlog);
    // Round 0 fills the pool and may allocate. Rounds 1 and 2 must manage with what was given
    // back.
    if (round > 0) allocations += base::testing::allocations() - before;
  }
  EXPECT_EQ(allocations, 0u);
}

TEST(EndpointInitial, RepeatedInitialIsBufferedUntilTheRecordIsFull) {
  auto ep = make_endpoint({.incoming_buffer_bytes = 3000});
  auto first = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
  ASSERT_EQ(first.kind, Kind::NewIncoming);
  Incoming in = take_incoming(first);

  // Buffered, not announced again: 1400 + 1400 fit in 3000, the third does not.
  EXPECT_EQ(feed(*ep, make_initial(kClientDcid, kClientScid, 1400)).kind, Kind::Dropped);
  // The first datagram is not counted, since it travels inside the `Incoming`; just the 1400 bytes
  // buffered behind it are.
  EXPECT_EQ(ep->pending_incoming_bytes(), 1400u);
  EXPECT_EQ(feed(*ep, make_long(0x10, kClientDcid, 1400)).kind, Kind::Dropped);  // 0-RTT
  EXPECT_EQ(ep->pending_incoming_bytes(), 2800u);
  // 2800 + 1400 = 4200 would exceed the limit of 3000, so this datagram is lost while the two
  // before it stay buffered.
  EXPECT_EQ(feed(*ep, make_initial(kClientDcid, kClientScid, 1400)).kind, Kind::Dropped);
  EXPECT_EQ(ep->pending_incoming_bytes(), 2800u);
  EXPECT_EQ(ep->pending_incoming_count(), 1u);

  // Deciding releases the buffer and the route: the same DCID starts a new attempt.
  ep->ignore(std::move(in));
  EXPECT_EQ(ep->pending_incoming_bytes(), 0u);
  EXPECT_EQ(EndpointTesting::initial_routes(*ep), 0u);
  EXPECT_EQ(feed(*ep, make_initial(kClientDcid, kClientScid, 1200)).kind, Kind::NewIncoming);
}

// The client can open the close because it is sealed with the Initial keys of the DCID it picked
// itself. Refusing must also free the record and the route, as ignoring does.
TEST(EndpointInitial, RefuseSendsConnectionRefusedToTheClientsSourceCid) {
  auto ep = make_endpoint();
  auto r = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
  ASSERT_EQ(r.kind, Kind::NewIncoming);
  std::vector<std::uint8_t> response;
  const Transmit t = ep->refuse(take_incoming(r), response);
  EXPECT_EQ(t.destination, path_from(7).remote);
  EXPECT_EQ(t.size, response.size());
  EXPECT_EQ(close_code(response, kClientDcid, kClientScid), TransportErrorCode::CONNECTION_REFUSED);
  EXPECT_EQ(ep->pending_incoming_count(), 0u);
  EXPECT_EQ(EndpointTesting::initial_routes(*ep), 0u);
}

TEST(EndpointInitial, SaturationIgnoresNewAttempts) {
  {
    SCOPED_TRACE("pending limit");
    auto ep = make_endpoint({.max_pending_incoming = 1});
    auto a = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
    ASSERT_EQ(a.kind, Kind::NewIncoming);
    // A different DCID, so this is a second attempt and not a repeat that would be buffered for
    // the first.
    EXPECT_EQ(feed(*ep, make_initial(cid_of_len(8, 0x77), kClientScid, 1200)).kind, Kind::Dropped);
    ep->ignore(take_incoming(a));
    EXPECT_EQ(feed(*ep, make_initial(cid_of_len(8, 0x77), kClientScid, 1200)).kind,
              Kind::NewIncoming);
  }
  {
    SCOPED_TRACE("1-byte local IDs: exhausted above 192 in use");
    auto ep = make_endpoint({.cid_len = 1});
    std::vector<ConnectionHandle> handles;
    // One byte allows 256 IDs, and the space counts as exhausted when fewer than 64 are left. With
    // 192 in use exactly 64 remain, which is still enough; the single draw further down leaves 63
    // and tips it.
    for (int i = 0; i < 192; ++i)
      handles.push_back(EndpointTesting::add(*ep, crypto::Side::Client,
                                             EndpointTesting::draw_cid(*ep, EndpointTesting::next_handle(*ep)),
                                             path_from(9)));
    EXPECT_FALSE(ep->cid_space_exhausted());
    auto ok = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
    EXPECT_EQ(ok.kind, Kind::NewIncoming);
    // Given up at once: if it stayed pending, the same DCID fed again below would be buffered and
    // reported as Dropped for the wrong reason.
    if (ok.kind == Kind::NewIncoming) ep->ignore(take_incoming(ok));
    EndpointTesting::draw_cid(*ep, handles.back());
    EXPECT_TRUE(ep->cid_space_exhausted());
    EXPECT_EQ(feed(*ep, make_initial(kClientDcid, kClientScid, 1200)).kind, Kind::Dropped);
  }
  {
    SCOPED_TRACE("8-byte local IDs never exhaust");
    auto ep = make_endpoint();
    // More draws than a one-byte space could hold, to show that the limit does not apply to long
    // IDs.
    for (int i = 0; i < 300; ++i) EndpointTesting::draw_cid(*ep, ConnectionHandle{0});
    EXPECT_FALSE(ep->cid_space_exhausted());
  }
}

// ---- short headers, other long headers and stateless resets ----

TEST(EndpointStatelessReset, SizesFollowTheIncitingPacket) {
  struct Case {
    std::size_t inciting;
    std::size_t min, max;  // reset length, 0/0: none
  };
  // A reset is shorter than the packet that caused it, so two endpoints without state cannot
  // answer each other forever. From 22 to 42 bytes it is one byte shorter (30 gives 29). From 43
  // on its length is drawn between 41 and the packet's length minus 2: 43 leaves just 41, and 44
  // allows 41 or 42. At 21 bytes no reset fits.
  const Case cases[] = {{21, 0, 0},  {22, 21, 21},   {30, 29, 29},     {42, 41, 41},
                        {43, 41, 41}, {44, 41, 42}, {1200, 41, 1198}, {1472, 41, 1470}};
  // Shares the endpoint's key, so these CIDs pass as ours but are not in its routing table: the
  // situation after a restart.
  HashedConnectionIdGenerator gen(kCidKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inciting);
    auto ep = make_endpoint();
    const ConnectionId dcid = gen.generate_cid();
    auto r = feed(*ep, make_short(dcid, c.inciting));
    if (c.max == 0) {
      EXPECT_EQ(r.kind, Kind::Dropped);
      continue;
    }
    ASSERT_EQ(r.kind, Kind::Response);
    EXPECT_GE(r.response.size(), c.min);
    EXPECT_LE(r.response.size(), c.max);
    // Looks like a short-header packet: long-header bit clear, fixed bit set.
    EXPECT_EQ(r.response[0] & 0xc0, 0x40);
    const ResetToken expected = ResetToken::make(*reset_key(), dcid);
    EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), r.response.end() - 16));
  }
}

// The limit belongs to the endpoint, not to an address: the reset sent to one peer at 0 ms holds
// back the one for another peer at 10 ms, and at 20 ms resets are allowed again.
TEST(EndpointStatelessReset, RateLimitedByTheMinimumInterval) {
  auto ep = make_endpoint();
  HashedConnectionIdGenerator gen(kCidKey);
  EXPECT_EQ(feed(*ep, make_short(gen.generate_cid(), 100), path_from(7), kT0).kind, Kind::Response);
  EXPECT_EQ(feed(*ep, make_short(gen.generate_cid(), 100), path_from(8), kT0 + 10ms).kind,
            Kind::Dropped);
  // A packet too small for a reset does not consume the interval.
  EXPECT_EQ(feed(*ep, make_short(gen.generate_cid(), 21), path_from(8), kT0 + 25ms).kind,
            Kind::Dropped);
  EXPECT_EQ(feed(*ep, make_short(gen.generate_cid(), 100), path_from(8), kT0 + 20ms).kind,
            Kind::Response);
}

TEST(EndpointRouting, UnknownPacketsTable) {
  HashedConnectionIdGenerator ours(kCidKey);
  HashedConnectionIdGenerator foreign(kCidKey + 1);
  struct Case {
    const char* name;
    Options options;
    std::vector<std::uint8_t> datagram;
    Kind expected;
  };
  // Of the unknown packets here, only short ones whose CID passes the generator's check get a
  // reset. The check stops the endpoint from answering for IDs it cannot have issued. The last
  // rows break off inside a field: after two of four version bytes, and after two of eight CID
  // bytes.
  const Case cases[] = {
      {"short, our CID", {}, make_short(ours.generate_cid(), 60), Kind::Response},
      {"short, our CID, client-only endpoint", {.server = false}, make_short(ours.generate_cid(), 60),
       Kind::Response},
      {"short, CID we never made", {}, make_short(foreign.generate_cid(), 60), Kind::Dropped},
      {"short, zero-length local IDs", {.cid_len = -1}, make_short(ConnectionId(), 60),
       Kind::Dropped},
      {"handshake, unknown", {}, make_long(0x20, ours.generate_cid(), 1200), Kind::Dropped},
      {"0-RTT, unknown", {}, make_long(0x10, ours.generate_cid(), 1200), Kind::Dropped},
      {"truncated long header", {}, {0xc0, 0, 0}, Kind::Dropped},
      {"empty datagram", {}, {}, Kind::Dropped},
      {"short header cut inside the CID", {}, {0x40, 1, 2}, Kind::Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = make_endpoint(c.options);
    auto r = feed(*ep, c.datagram);
    EXPECT_EQ(r.kind, c.expected);
    if (c.expected == Kind::Dropped) {
      EXPECT_TRUE(r.response.empty());
    }
  }
}

// ---- routes of registered connections ----

TEST(EndpointRouting, LocalCidsIssuedAndRetired) {
  auto ep = make_endpoint();
  // The order matters: the handle is read first, the CID is drawn for it, and `add` then has to
  // take that same handle, which the assertion confirms.
  const ConnectionHandle ch0 = EndpointTesting::next_handle(*ep);
  const ConnectionId loc = EndpointTesting::draw_cid(*ep, ch0);
  ASSERT_EQ(EndpointTesting::add(*ep, crypto::Side::Server, loc, path_from(7), kClientDcid), ch0);

  // Sends from an address the connection was not registered with, to show that the CID alone
  // decides the route. An unrouted CID may get a stateless reset instead, which also counts as not
  // routed.
  auto routed = [&](const ConnectionId& id) -> std::optional<std::pair<std::size_t, std::uint32_t>> {
    auto r = feed(*ep, make_short(id, 60), path_from(99), kT0 + 1h);
    if (r.kind != Kind::ForConnection) return std::nullopt;
    const auto& f = std::get<DatagramOutcome::ForConnection>(r.outcome->v);
    EXPECT_EQ(f.datagram.network_path, path_from(99));
    return std::pair{f.handle.value, f.datagram.path_id.value};
  };
  EXPECT_EQ(routed(loc), (std::pair<std::size_t, std::uint32_t>{ch0.value, 0}));

  // Path 3 has no CIDs yet, so its sequence numbers start at 0, independently of path 0, where
  // `loc` belongs.
  auto issued = ep->handle_event(ch0, EndpointEvent{EndpointEvent::NeedIdentifiers{PathId{3}, kT0, 2}});
  ASSERT_TRUE(issued);
  auto& ids = std::get<ProtoConnectionEvent::NewIdentifiers>(issued->v);
  ASSERT_EQ(ids.ids.size(), 2u);
  EXPECT_EQ(ids.cid_len, 8u);
  EXPECT_EQ(ids.now, kT0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ids.ids[i].path_id, PathId{3});
    EXPECT_EQ(ids.ids[i].sequence, i);
    EXPECT_TRUE(ids.ids[i].reset_token == ResetToken::make(*reset_key(), ids.ids[i].id));
    // The route carries the path with it: the datagram is reported for path 3, although it came
    // from the same address as the one for path 0.
    EXPECT_EQ(routed(ids.ids[i].id), (std::pair<std::size_t, std::uint32_t>{ch0.value, 3}));
  }

  // Replacement continues the path's sequence; the retired ID no longer routes, even when it
  // was the last one to route.
  EXPECT_TRUE(routed(ids.ids[0].id));
  auto replaced = ep->handle_event(
      ch0, EndpointEvent{EndpointEvent::RetireConnectionId{kT0, PathId{3}, 0, true}});
  ASSERT_TRUE(replaced);
  auto& more = std::get<ProtoConnectionEvent::NewIdentifiers>(replaced->v);
  ASSERT_EQ(more.ids.size(), 1u);
  // Numbers 0 and 1 were issued before, and the retired 0 is not used again.
  EXPECT_EQ(more.ids[0].sequence, 2u);
  EXPECT_FALSE(routed(ids.ids[0].id));
  EXPECT_TRUE(routed(more.ids[0].id));

  // Retiring sequence 0 a second time must not bring another replacement, even though one is asked
  // for; otherwise a repeated request would keep adding CIDs. The same holds for path 9, which has
  // no record.
  EXPECT_FALSE(ep->handle_event(
      ch0, EndpointEvent{EndpointEvent::RetireConnectionId{kT0, PathId{3}, 0, true}}));
  EXPECT_FALSE(ep->handle_event(
      ch0, EndpointEvent{EndpointEvent::RetireConnectionId{kT0, PathId{9}, 0, true}}));
  // Here the CID does exist, but no replacement is wanted: there is no event in return, and the
  // route goes all the same.
  EXPECT_FALSE(ep->handle_event(
      ch0, EndpointEvent{EndpointEvent::RetireConnectionId{kT0, PathId{3}, 1, false}}));
  EXPECT_FALSE(routed(ids.ids[1].id));

  // Drained withdraws every route; a second Drained changes nothing; the handle is reused.
  EXPECT_FALSE(ep->handle_event(ch0, EndpointEvent{EndpointEvent::Drained{}}));
  EXPECT_EQ(EndpointTesting::local_routes(*ep), 0u);
  EXPECT_EQ(ep->connection_count(), 0u);
  EXPECT_FALSE(ep->handle_event(ch0, EndpointEvent{EndpointEvent::Drained{}}));
  // Holds also after the repeated Drained, which must not put the slot on the free list twice.
  EXPECT_EQ(EndpointTesting::next_handle(*ep), ch0);
}

// The last route taken is remembered: a drained connection's ID must stop routing at once, also
// while other connections keep theirs.
TEST(EndpointRouting, DrainedConnectionStopsRoutingBesideOthers) {
  auto ep = make_endpoint();
  std::vector<std::pair<ConnectionHandle, ConnectionId>> conns;
  for (int i = 0; i < 2; ++i) {
    const ConnectionHandle ch = EndpointTesting::next_handle(*ep);
    const ConnectionId cid = EndpointTesting::draw_cid(*ep, ch);
    ASSERT_EQ(EndpointTesting::add(*ep, crypto::Side::Server, cid, path_from(7 + i), kClientDcid),
              ch);
    conns.emplace_back(ch, cid);
  }
  auto routed_to = [&](const ConnectionId& id) -> std::optional<std::size_t> {
    auto r = feed(*ep, make_short(id, 60), path_from(99), kT0 + 1h);
    if (r.kind != Kind::ForConnection) return std::nullopt;
    return std::get<DatagramOutcome::ForConnection>(r.outcome->v).handle.value;
  };
  EXPECT_EQ(routed_to(conns[1].second), conns[1].first.value);
  // This connection is looked up last, so the remembered route is the one that the next event must
  // withdraw.
  EXPECT_EQ(routed_to(conns[0].second), conns[0].first.value);
  EXPECT_FALSE(ep->handle_event(conns[0].first, EndpointEvent{EndpointEvent::Drained{}}));
  EXPECT_EQ(routed_to(conns[0].second), std::nullopt);
  // The other connection must still be found after the remembered route has been cleared.
  EXPECT_EQ(routed_to(conns[1].second), conns[1].first.value);
}

TEST(EndpointRouting, HandlesReuseTheMostRecentlyFreedSlot) {
  auto ep = make_endpoint();
  std::vector<ConnectionHandle> hs;
  for (int i = 0; i < 3; ++i)
    hs.push_back(EndpointTesting::add(*ep, crypto::Side::Client,
                                      EndpointTesting::draw_cid(*ep, EndpointTesting::next_handle(*ep)),
                                      path_from(7)));
  // Slots 0, 1 and 2 are in use. Freeing 0 and then 2 makes 2 the next handle; once that is taken
  // again, 0 follows. Slot 1 stays occupied throughout.
  ep->handle_event(hs[0], EndpointEvent{EndpointEvent::Drained{}});
  ep->handle_event(hs[2], EndpointEvent{EndpointEvent::Drained{}});
  EXPECT_EQ(EndpointTesting::next_handle(*ep), hs[2]);
  EndpointTesting::add(*ep, crypto::Side::Client, ConnectionId(cid_of_len(8, 1)), path_from(7));
  EXPECT_EQ(EndpointTesting::next_handle(*ep), hs[0]);
}

TEST(EndpointRouting, ZeroLengthCidsRouteByAddress) {
  // Without CIDs the address is the sole key. An accepted connection is found by the remote and
  // local address together, a started one by the remote address alone.
  auto ep = make_endpoint({.cid_len = -1});
  const NetworkPath server_side{SocketAddr{Ipv4Addr{{198, 51, 100, 1}}, 5000},
                                IpAddr(Ipv4Addr{{10, 0, 0, 1}})};
  const NetworkPath client_side = path_from(20, 443);
  const ConnectionHandle srv = EndpointTesting::add(*ep, crypto::Side::Server, {}, server_side);
  const ConnectionHandle cli = EndpointTesting::add(*ep, crypto::Side::Client, {}, client_side);

  auto route = [&](const NetworkPath& from) -> std::optional<std::size_t> {
    // The packet has no CID between its first byte and the filler, so the sender's path is all
    // there is to go by.
    auto r = feed(*ep, make_short(ConnectionId(), 60), from);
    if (r.kind != Kind::ForConnection) return std::nullopt;
    return std::get<DatagramOutcome::ForConnection>(r.outcome->v).handle.value;
  };
  EXPECT_EQ(route(server_side), srv.value);
  // The server route needs the same local IP; the client route only the remote.
  EXPECT_EQ(route(NetworkPath{server_side.remote, IpAddr(Ipv4Addr{{10, 0, 0, 2}})}), std::nullopt);
  EXPECT_EQ(route(NetworkPath{client_side.remote, IpAddr(Ipv4Addr{{10, 0, 0, 9}})}), cli.value);
  EXPECT_EQ(route(path_from(21, 443)), std::nullopt);

  ep->handle_event(srv, EndpointEvent{EndpointEvent::Drained{}});
  ep->handle_event(cli, EndpointEvent{EndpointEvent::Drained{}});
  EXPECT_EQ(route(server_side), std::nullopt);
  EXPECT_EQ(route(client_side), std::nullopt);
}

TEST(EndpointRouting, ResetTokenRoutes) {
  auto ep = make_endpoint();
  HashedConnectionIdGenerator gen(kCidKey);
  // The CIDs are drawn for handles 0 and 1 before `add` runs; this works because a new endpoint
  // gives out its slots in that order.
  const ConnectionHandle a =
      EndpointTesting::add(*ep, crypto::Side::Client, EndpointTesting::draw_cid(*ep, ConnectionHandle{0}), path_from(1));
  const ConnectionHandle b =
      EndpointTesting::add(*ep, crypto::Side::Client, EndpointTesting::draw_cid(*ep, ConnectionHandle{1}), path_from(2));
  const NetworkPath peer = path_from(50);
  ResetToken t1, t2;
  t1.bytes.fill(0x11);
  t2.bytes.fill(0x22);

  // An unknown CID whose packet ends in a token of `from`'s table goes to that connection.
  auto route = [&](const ResetToken& t, const NetworkPath& from) -> std::optional<std::size_t> {
    // The CID passes as ours but has no route, so the 16 bytes at the end get their turn. If the
    // token does not match either, the result is a reset or a drop, and both count as not routed.
    auto r = feed(*ep, make_short(gen.generate_cid(), 60, t.bytes), from, kT0 + 1h);
    if (r.kind == Kind::ForConnection) {
      const auto& f = std::get<DatagramOutcome::ForConnection>(r.outcome->v);
      EXPECT_EQ(f.datagram.path_id, PathId::ZERO);
      return f.handle.value;
    }
    return std::nullopt;
  };
  auto announce = [&](ConnectionHandle ch, std::uint32_t path, const NetworkPath& from,
                      const ResetToken& t) {
    ep->handle_event(ch, EndpointEvent{EndpointEvent::ResetToken{PathId{path}, from.remote, t}});
  };

  announce(a, 0, peer, t1);
  EXPECT_EQ(route(t1, peer), a.value);
  EXPECT_EQ(route(t1, path_from(51)), std::nullopt);  // the token belongs to another address
  EXPECT_EQ(route(t2, peer), std::nullopt);

  // A new token for the same path replaces the old route.
  announce(a, 0, peer, t2);
  // One path has one token, so t1 must stop matching once t2 is announced for path 0.
  EXPECT_EQ(route(t1, peer), std::nullopt);
  EXPECT_EQ(route(t2, peer), a.value);

  // The same token announced by another connection takes the route over, and the first
  // connection's retirement or end leaves the new owner's route in place.
  announce(b, 0, peer, t2);
  EXPECT_EQ(route(t2, peer), b.value);
  // Connection a still has t2 on record for this address. Its cleanup must check who owns the
  // route before erasing it, or b would lose resets meant for it.
  ep->handle_event(a, EndpointEvent{EndpointEvent::Drained{}});
  EXPECT_EQ(route(t2, peer), b.value);

  ep->handle_event(b, EndpointEvent{EndpointEvent::RetireResetToken{PathId{0}}});
  EXPECT_EQ(route(t2, peer), std::nullopt);
  // Counts addresses, not tokens: when the last token of an address goes, its inner table must go
  // as well, or empty tables would pile up.
  EXPECT_EQ(EndpointTesting::token_addresses(*ep), 0u);

  // A token on a path other than 0 has to be cleaned up by Drained as well.
  announce(b, 1, peer, t1);
  ep->handle_event(b, EndpointEvent{EndpointEvent::Drained{}});
  EXPECT_EQ(route(t1, peer), std::nullopt);
  EXPECT_EQ(EndpointTesting::token_addresses(*ep), 0u);
}

TEST(ConnectErrorText, MatchesTheSystemsTexts) {
  ConnectError e;
  EXPECT_EQ(e.to_string(), "endpoint stopping");
  e.kind = ConnectError::Kind::CidsExhausted;
  EXPECT_EQ(e.to_string(), "CIDs exhausted");
  // The name passes from the crypto layer's error into the endpoint's error and from there into
  // the text.
  e = ConnectError::from_crypto(crypto::ConnectError{crypto::ConnectError::Kind::InvalidServerName, "a b"});
  EXPECT_EQ(e.to_string(), "invalid server name: a b");
  e = ConnectError{ConnectError::Kind::InvalidRemoteAddress, {}, path_from(3, 0).remote};
  EXPECT_EQ(e.to_string(), "invalid remote address: 192.0.2.3:0");
  // The address from before is still set; the kind alone decides what is printed.
  e.kind = ConnectError::Kind::UnsupportedVersion;
  EXPECT_EQ(e.to_string(), "unsupported QUIC version");
}


// ---- connect ----

// A client crypto configuration that refuses every server name.
class RefusingClientCrypto final : public crypto::ClientConfig {
 public:
  // No connection can start with this configuration. Getting its InvalidServerName back therefore
  // proves that the checks ahead of the session start have passed.
  std::expected<std::unique_ptr<crypto::Session>, crypto::ConnectError> start_session(
      std::uint32_t, std::string_view name, const TransportParameters&) const override {
    return std::unexpected(
        crypto::ConnectError{crypto::ConnectError::Kind::InvalidServerName, std::string(name)});
  }
};

TEST(EndpointConnect, ChecksComeBeforeAnySessionStarts) {
  struct Case {
    const char* name;
    Options options;
    SocketAddr remote;
    std::uint32_t version;
    ConnectError::Kind expected;
  };
  const SocketAddr ok{Ipv4Addr{{192, 0, 2, 1}}, 443};
  // The row with two faults fixes the order: the address is checked before the version. The last
  // row passes every check and fails in the crypto layer, which shows that the other rows ended
  // earlier.
  const Case cases[] = {
      {"port 0", {}, SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 0}, 1,
       ConnectError::Kind::InvalidRemoteAddress},
      {"0.0.0.0", {}, SocketAddr{Ipv4Addr{}, 443}, 1, ConnectError::Kind::InvalidRemoteAddress},
      {"::", {}, SocketAddr{Ipv6Addr{}, 443}, 1, ConnectError::Kind::InvalidRemoteAddress},
      {"version not configured", {}, ok, 0xff00001c, ConnectError::Kind::UnsupportedVersion},
      {"unspecified address and bad version", {}, SocketAddr{Ipv4Addr{}, 443}, 7,
       ConnectError::Kind::InvalidRemoteAddress},
      {"crypto refuses the name", {}, ok, 1, ConnectError::Kind::InvalidServerName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = make_endpoint(c.options);
    auto config = ClientConfig::create(std::make_shared<RefusingClientCrypto>());
    config.version = c.version;
    auto r = ep->connect(kT0, std::move(config), c.remote, "peer.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.expected);
    if (c.expected == ConnectError::Kind::InvalidServerName) {
      EXPECT_EQ(r.error().to_string(), "invalid server name: peer.test");
    }
    if (c.expected == ConnectError::Kind::InvalidRemoteAddress) {
      // The rejected address is returned unchanged, so the caller can show it.
      EXPECT_EQ(r.error().address, c.remote);
    }
    EXPECT_EQ(ep->connection_count(), 0u);
  }
}

TEST(EndpointConnect, FailedSessionStartWithdrawsItsCidRoute) {
  auto ep = make_endpoint();
  // Each round draws a CID for handle 0 and then fails. If the routes were left behind, there
  // would be three of them, and the first connection to take handle 0 would receive their packets.
  for (int i = 0; i < 3; ++i) {
    auto r = ep->connect(kT0, ClientConfig::create(std::make_shared<RefusingClientCrypto>()),
                         SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 443}, "peer.test");
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(EndpointTesting::local_routes(*ep), 0u);
  EXPECT_EQ(EndpointTesting::next_handle(*ep), ConnectionHandle{0});
}

TEST(EndpointConnect, ExhaustedCidSpaceRefusesToConnect) {
  auto ep = make_endpoint({.cid_len = 1});
  // 193 of 256 one-byte IDs are taken, which leaves 63, fewer than the required quarter of 64. The
  // refusing crypto would report an invalid server name, so the expected error also shows that the
  // check comes first.
  for (int i = 0; i < 193; ++i) EndpointTesting::draw_cid(*ep, ConnectionHandle{0});
  auto r = ep->connect(kT0, ClientConfig::create(std::make_shared<RefusingClientCrypto>()),
                       SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 443}, "peer.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectError::Kind::CidsExhausted);
}

// ---- accept failures that end before a session starts ----

TEST(EndpointAccept, FailuresLeaveNoRecordOrRoute) {
  struct Case {
    const char* name;
    Options options;
    Duration wait;
    bool corrupt;
    bool exhaust;
    ConnectionError::Kind cause;
    std::optional<TransportErrorCode> close;
  };
  // The default idle timeout is 30 s and the comparison is inclusive. A corrupted packet serves as
  // a probe: an authentication error means the age check let the attempt through. Except for
  // exhausted CIDs, these failures send nothing to the client.
  const Case cases[] = {
      {"stale at exactly the idle timeout", {}, 30s, false, false, ConnectionError::Kind::TimedOut,
       {}},
      {"payload fails authentication", {}, 0s, true, false, ConnectionError::Kind::TransportError,
       {}},
      // The next rows get past the staleness check, shown by failing at authentication.
      {"one nanosecond before the idle timeout", {}, 30s - 1ns, true, false,
       ConnectionError::Kind::TransportError, {}},
      {"no idle timeout: never stale", {.idle_timeout = std::optional<VarInt>{}}, 24h, true, false,
       ConnectionError::Kind::TransportError, {}},
      {"largest idle timeout does not overflow",
       {.idle_timeout = std::optional<VarInt>{VarInt::MAX}}, 24h, true, false,
       ConnectionError::Kind::TransportError, {}},
      {"local CIDs exhausted", {.cid_len = 1}, 0s, false, true,
       ConnectionError::Kind::CidsExhausted, TransportErrorCode::CONNECTION_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = make_endpoint(c.options);
    auto datagram = make_initial(kClientDcid, kClientScid, 1200);
    // The last byte belongs to the tag, not to the header, so the packet is still admitted as an
    // attempt and fails only when `accept` decrypts it.
    if (c.corrupt) datagram.back() ^= 1;  // the AEAD tag
    auto r = feed(*ep, std::move(datagram));
    ASSERT_EQ(r.kind, Kind::NewIncoming);
    if (c.exhaust)
      for (int i = 0; i < 193; ++i) EndpointTesting::draw_cid(*ep, ConnectionHandle{0});
    std::vector<std::uint8_t> response;
    auto a = ep->accept(take_incoming(r), kT0 + c.wait, response);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().cause.kind(), c.cause);
    if (c.cause == ConnectionError::Kind::TransportError) {
      EXPECT_EQ(a.error().cause.transport_error().code, TransportErrorCode::PROTOCOL_VIOLATION);
      EXPECT_EQ(a.error().cause.transport_error().reason, "authentication failed");
    }
    EXPECT_EQ(a.error().response.has_value(), c.close.has_value());
    if (c.close) {
      EXPECT_EQ(close_code(response, kClientDcid, kClientScid), c.close);
    } else {
      EXPECT_TRUE(response.empty());
    }
    // No failure may leave anything behind, whichever check it stopped at.
    EXPECT_EQ(ep->pending_incoming_count(), 0u);
    EXPECT_EQ(EndpointTesting::initial_routes(*ep), 0u);
    EXPECT_EQ(ep->connection_count(), 0u);
  }
}

// ---- two endpoints in memory ----

struct PairFixture {
  // Each side proves itself with its own raw key and is configured with the other's, which is why
  // the two arguments change places between the client and the server settings.
  testing::KeyPair client_key = testing::make_ed25519_key();
  testing::KeyPair server_key = testing::make_ed25519_key();
  std::shared_ptr<crypto::QuicClientConfig> client_crypto;
  std::unique_ptr<testing::EndpointPair> pair;

  explicit PairFixture(std::uint8_t seed = 1,
                       const std::function<void(ServerConfig&)>& adjust_server = {}) {
    client_crypto =
        *crypto::QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
    auto server_crypto =
        *crypto::QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
    // The endpoints get different seeds, so they do not draw the same random values; the reset key
    // is the same for both.
    auto endpoint_config = [&](std::uint8_t s) {
      auto c = EndpointConfig::create(reset_key());
      std::array<std::uint8_t, 32> bytes{};
      bytes[0] = s;
      c.rng_seed = bytes;
      return std::make_shared<const EndpointConfig>(std::move(c));
    };
    auto sc = ServerConfig::with_crypto(server_crypto);
    if (adjust_server) adjust_server(sc);
    // No server configuration: this endpoint can start connections but takes no attempts.
    auto client = std::make_unique<Endpoint>(endpoint_config(seed), nullptr, true);
    auto server = std::make_unique<Endpoint>(endpoint_config(seed + 100),
                                             std::make_shared<const ServerConfig>(std::move(sc)), true);
    pair = std::make_unique<testing::EndpointPair>(std::move(client), std::move(server),
                                                   path_from(10, 50000), path_from(20, 4433), kT0);
  }
};

TEST(EndpointPair, HandshakeThroughConnectAndAccept) {
  PairFixture f;
  auto& p = *f.pair;
  auto ch = p.connect(ClientConfig::create(f.client_crypto), "peer.test");
  ASSERT_TRUE(ch) << ch.error().to_string();
  EXPECT_EQ(p.client().endpoint->connection_count(), 1u);

  // The server's handle is not known in advance, so the condition reads it from the connection
  // map, after checking that the map has exactly one entry.
  ASSERT_TRUE(p.drive([&] {
    return p.saw<Event::Connected>(p.client(), *ch) && p.server().connections.size() == 1 &&
           p.saw<Event::Connected>(p.server(), ConnectionHandle{p.server().connections.begin()->first});
  }));
  EXPECT_TRUE(p.server().accept_failures.empty());
  EXPECT_EQ(p.server().endpoint->connection_count(), 1u);
  // One route, not none: accepting redirects the client's first DCID to the connection instead of
  // removing it.
  EXPECT_EQ(EndpointTesting::initial_routes(*p.server().endpoint), 1u);
  EXPECT_EQ(p.server().endpoint->pending_incoming_count(), 0u);
  // Both sides issued their further CIDs through the endpoint once the handshake ended.
  ASSERT_TRUE(p.drive([&] {
    return EndpointTesting::local_routes(*p.client().endpoint) > 1 &&
           EndpointTesting::local_routes(*p.server().endpoint) > 1;
  }));

  // An application close drains both connections; their routes go with them.
  const ConnectionHandle sh{p.server().connections.begin()->first};
  p.connection(p.client(), *ch)->close(p.now(), VarInt::from_u32(7), Bytes());
  ASSERT_TRUE(p.drive([&] { return p.client().connections.empty() && p.server().connections.empty(); }, 100000));
  EXPECT_TRUE(p.saw<Event::ConnectionLost>(p.server(), sh));
  for (auto* side : {&p.client(), &p.server()}) {
    EXPECT_EQ(side->endpoint->connection_count(), 0u);
    EXPECT_EQ(EndpointTesting::local_routes(*side->endpoint), 0u);
    EXPECT_EQ(EndpointTesting::initial_routes(*side->endpoint), 0u);
    EXPECT_EQ(EndpointTesting::token_addresses(*side->endpoint), 0u);
  }
}


// A dial may open with a short-lived datagram (an opener through the NATs on the way): the first
// datagram leaves with the hop limit asked for, and the Initial it carried goes again, whole,
// at the probe timeout; the handshake then completes as any other.
TEST(EndpointPair, TheFirstDatagramLeavesWithTheHopLimitAskedForAndIsSentAgainWhole) {
  PairFixture f;
  auto& p = *f.pair;
  auto config = ClientConfig::create(f.client_crypto);
  config.first_datagram_hop_limit = 2;
  auto ch = p.connect(std::move(config), "peer.test");
  ASSERT_TRUE(ch) << ch.error().to_string();
  auto* conn = p.connection(p.client(), *ch);
  ASSERT_TRUE(conn);
  std::vector<std::uint8_t> buf;
  // Polled by hand, not through `drive`, so the datagram is never delivered, just like an opener
  // that expires on the way.
  auto first = conn->poll_transmit(p.now(), 1, buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hop_limit, 2);
  // Advances time to the connection's own next deadline; with the first Initial unanswered, that
  // is what makes it send again.
  auto timeout = conn->poll_timeout();
  ASSERT_TRUE(timeout);
  conn->handle_timeout(*timeout);
  auto again = conn->poll_transmit(*timeout, 1, buf);
  ASSERT_TRUE(again);
  // An empty value means the socket's own hop limit, so the short one applied to the first
  // datagram only.
  EXPECT_EQ(again->hop_limit, std::nullopt);
}

TEST(EndpointPair, ServerThatLostItsStateResetsTheClient) {
  PairFixture f;
  auto& p = *f.pair;
  auto ch = p.connect(ClientConfig::create(f.client_crypto), "peer.test");
  ASSERT_TRUE(ch);
  // Waits for the token route as well: the reset at the end can only be recognised if the client's
  // endpoint already knows the server's token for that address.
  ASSERT_TRUE(p.drive([&] {
    return p.saw<Event::HandshakeConfirmed>(p.client(), *ch) &&
           EndpointTesting::token_addresses(*p.client().endpoint) == 1;
  }));
  // Lets packets still under way arrive first, so that the ping below is what meets the missing
  // connection.
  p.settle();
  ASSERT_NE(p.connection(p.client(), *ch), nullptr);

  // The server forgets the connection without a word; the client's next packet meets a
  // stateless reset, which reaches the client connection through its reset-token route.
  const ConnectionHandle sh{p.server().connections.begin()->first};
  // Both halves have to go: the connection object, and its record and routes in the endpoint. The
  // reset key remains, so the server can still compute the token it gave the client.
  p.server().connections.clear();
  p.server().endpoint->handle_event(sh, EndpointEvent{EndpointEvent::Drained{}});
  // Gives the client something to send; an idle connection would not find out that the server has
  // forgotten it.
  p.connection(p.client(), *ch)->ping();
  ASSERT_TRUE(p.drive([&] { return p.saw<Event::ConnectionLost>(p.client(), *ch); }));
  EXPECT_GE(p.server().responses, 1u);
  for (const Event& e : p.client().events[ch->value])
    if (auto* lost = std::get_if<Event::ConnectionLost>(&e.v)) {
      // The loss must be put down to the reset; a timeout would also end the connection but would
      // mean the token was not matched.
      EXPECT_EQ(lost->reason.kind(), ConnectionError::Kind::Reset) << lost->reason.to_string();
    }
}

TEST(EndpointPair, FailedFirstPacketWithdrawsTheNewConnection) {
  PairFixture f;
  auto settings = testing::raw_key_settings(f.client_key, f.server_key);
  // The server does not offer this protocol, so its TLS layer rejects the first packet after the
  // connection has been created and registered, which is the latest point at which `accept` can
  // fail.
  settings.alpn = {"something-else"};
  auto& p = *f.pair;
  auto ch = p.connect(ClientConfig::create(*crypto::QuicClientConfig::try_from(settings)), "peer.test");
  ASSERT_TRUE(ch);
  // The client hears of the failure through the close that `accept` returned, since no server
  // connection is left to send one.
  ASSERT_TRUE(p.drive([&] { return p.saw<Event::ConnectionLost>(p.client(), *ch); }));
  ASSERT_EQ(p.server().accept_failures.size(), 1u);
  const AcceptFailure& failure = p.server().accept_failures[0];
  EXPECT_EQ(failure.cause.kind(), ConnectionError::Kind::TransportError);
  EXPECT_TRUE(failure.response.has_value());
  EXPECT_EQ(p.server().endpoint->connection_count(), 0u);
  EXPECT_EQ(p.server().endpoint->pending_incoming_count(), 0u);
  // Covers the CID drawn for the connection before it failed, not just the route of the client's
  // DCID.
  EXPECT_EQ(EndpointTesting::local_routes(*p.server().endpoint), 0u);
  EXPECT_EQ(EndpointTesting::initial_routes(*p.server().endpoint), 0u);
}


TEST(EndpointPair, AcceptHandsBufferedDatagramsToTheConnection) {
  // Received datagrams counted by the accepted connection, with `copies` extra copies of the
  // client's first datagram arriving while the attempt waits.
  auto received = [](int copies) -> std::uint64_t {
    PairFixture f;
    auto& p = *f.pair;
    auto ch = p.connect(ClientConfig::create(f.client_crypto), "peer.test");
    EXPECT_TRUE(ch);
    if (!ch) return 0;
    std::vector<std::uint8_t> buf;
    auto t = p.connection(p.client(), *ch)->poll_transmit(p.now(), 1, buf);
    EXPECT_TRUE(t);
    if (!t) return 0;
    // Brought to the size of the transmit, so that precisely the datagram's bytes are fed to the
    // server.
    buf.resize(t->size);
    Endpoint& server = *p.server().endpoint;
    std::vector<std::uint8_t> response;
    // `handle` takes its datagram by value, so `buf` is copied and the same bytes can be sent
    // again below.
    auto first = server.handle(p.now(), p.client().address, std::nullopt, buf, response);
    EXPECT_TRUE(first && std::holds_alternative<DatagramOutcome::NewIncoming>(first->v));
    if (!first) return 0;
    // The copies arrive 1 ms and 2 ms later, before the decision at 5 ms. They return nothing
    // because the attempt has already been announced.
    for (int i = 0; i < copies; ++i)
      EXPECT_FALSE(server.handle(p.now() + std::chrono::milliseconds(i + 1), p.client().address,
                                 std::nullopt, buf, response));
    EXPECT_EQ(server.pending_incoming_bytes(), buf.size() * static_cast<std::size_t>(copies));
    auto accepted = server.accept(
        std::move(std::get<DatagramOutcome::NewIncoming>(first->v).incoming), p.now() + 5ms,
        response);
    EXPECT_TRUE(accepted);
    if (!accepted) return 0;
    EXPECT_EQ(server.pending_incoming_bytes(), 0u);
    return accepted->connection->stats().udp_rx.datagrams;
  };
  const std::uint64_t alone = received(0);
  // Compared with a run without copies, so the test does not depend on how many datagrams a plain
  // accept counts. Copies count as received even if the connection discards their packets as
  // duplicates.
  EXPECT_EQ(received(2), alone + 2);
}


TEST(EndpointPair, SecondConnectionToTheSameServer) {
  PairFixture f;
  auto& p = *f.pair;
  // The first connection stays open while the second is made, so both share the same two addresses
  // and have to be told apart by their CIDs.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ch = p.connect(ClientConfig::create(f.client_crypto), "peer.test");
    ASSERT_TRUE(ch);
    ASSERT_TRUE(p.drive([&] { return p.saw<Event::HandshakeConfirmed>(p.client(), *ch); }));
    p.settle();
  }
  EXPECT_EQ(p.client().endpoint->connection_count(), 2u);
  EXPECT_EQ(p.server().endpoint->connection_count(), 2u);
}

// A server with a preferred address hands the client a second CID of path 0 in its transport
// parameters: the client holds it as sequence 1 next to the address, the server routes it to
// the connection from the start, and the server asks its endpoint for one CID fewer, so that the
// client's active_connection_id_limit is kept.
TEST(EndpointPair, PreferredAddressCarriesTheSecondCid) {
  const SocketAddr v4{Ipv4Addr{{192, 0, 2, 99}}, 8443};
  const SocketAddr v6{Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}}, 8443};
  struct Case {
    const char* name;
    std::optional<SocketAddr> v4, v6;
  };
  // The row without a preferred address must come first, because the others compare their number
  // of issued CIDs with its result.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"v4", v4, std::nullopt},
      {"v6", std::nullopt, v6},
      {"both", v4, v6},
  };
  std::optional<std::uint64_t> issued_without;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairFixture f(1, [&](ServerConfig& sc) {
      sc.preferred_address_v4 = c.v4;
      sc.preferred_address_v6 = c.v6;
    });
    auto& p = *f.pair;
    auto ch = p.connect(ClientConfig::create(f.client_crypto), "peer.test");
    ASSERT_TRUE(ch);
    // Right after the accept, before any NEW_CONNECTION_ID: one route, or two with the
    // preferred address's CID.
    ASSERT_TRUE(p.drive([&] { return !p.server().connections.empty(); }));
    const bool preferred = c.v4 || c.v6;
    // The count is 2 even with both addresses set, because they share one CID.
    EXPECT_EQ(EndpointTesting::local_routes(*p.server().endpoint), preferred ? 2u : 1u);
    ASSERT_TRUE(p.drive([&] { return p.saw<Event::HandshakeConfirmed>(p.client(), *ch); }));
    p.settle();
    const ConnectionHandle sh{p.server().connections.begin()->first};
    Connection& client = *p.connection(p.client(), *ch);
    Connection& server = *p.connection(p.server(), sh);
    ASSERT_TRUE(client.state().is_established());
    ASSERT_TRUE(server.state().is_established());

    const auto& pa = client.peer_params().preferred_address;
    ASSERT_EQ(pa.has_value(), preferred);
    const std::uint64_t issued = server.local_cid_state_.at(0).issued();
    if (!preferred) {
      issued_without = issued;
      continue;
    }
    EXPECT_EQ(pa->address_v4, c.v4);
    EXPECT_EQ(pa->address_v6, c.v6);
    ASSERT_TRUE(issued_without);
    // The totals are equal because the preferred address's CID counts as issued: the server
    // already holds it and requests one fewer.
    EXPECT_EQ(issued, *issued_without) << "one CID fewer asked of the endpoint";
    // The client's next CID after the handshake one is the preferred address's.
    CidQueue queue = client.remote_cids_.at(0);
    ASSERT_TRUE(queue.next());
    EXPECT_EQ(queue.active_seq(), 1u);
    EXPECT_EQ(queue.active(), pa->connection_id);
    // Fed from the client's usual address: the CID routes wherever the packet comes from, without
    // the client having moved to the preferred address.
    auto routed = feed(*p.server().endpoint, make_short(pa->connection_id, 60), p.client().address,
                       p.now());
    ASSERT_EQ(routed.kind, Kind::ForConnection);
    EXPECT_EQ(std::get<DatagramOutcome::ForConnection>(routed.outcome->v).handle, sh);
  }
}

// ---- log lines ----

using testing::LogCapture;

TEST(EndpointLog, EachDropAndAnswerSaysWhy) {
  HashedConnectionIdGenerator ours(kCidKey);
  HashedConnectionIdGenerator foreign(kCidKey + 1);
  struct Case {
    const char* text;
    Options options;
    std::vector<std::uint8_t> datagram;
  };
  // One row for each reason, with the smallest setup that reaches it. A pending limit of 0
  // saturates the endpoint with no attempt waiting, and the extra version gets past the version
  // check so that the missing keys are what stops it.
  const Case cases[] = {
      {"sending version negotiation", {},
       make_unsupported_version(0xdeadbeef, kClientDcid, kClientScid, 1200)},
      {"dropping packet with unsupported version", {.server = false},
       make_unsupported_version(0xdeadbeef, kClientDcid, kClientScid, 1200)},
      {"malformed header: invalid header: unexpected end of packet", {}, {0xc0, 0}},
      {"ignoring non-initial packet for unknown connection d1d2d3d4d5d6d7d8", {},
       make_long(0x20, kClientDcid, 1200)},
      {"packet for unrecognized connection d1d2d3d4d5d6d7d8", {.server = false},
       make_initial(kClientDcid, kClientScid, 1200)},
      {"ignoring short initial for connection d1d2d3d4d5d6d7d8", {},
       make_initial(kClientDcid, kClientScid, 1199)},
      {"ignoring initial for connection d1d2d3d4d5d6d7d8 due to saturation",
       {.max_pending_incoming = 0}, make_initial(kClientDcid, kClientScid, 1200)},
      {"ignoring initial packet version 0x51303530 unsupported by cryptographic layer",
       {.extra_versions = {0x51303530}},
       make_initial(kClientDcid, kClientScid, 1200, {}, 0, 0x51303530)},
      {"rejecting connection due to invalid DCID length 7", {},
       make_initial(cid_of_len(7), kClientScid, 1200)},
      {"dropping connection attempt with invalid reserved bits", {},
       make_initial(kClientDcid, kClientScid, 1200, {}, 0x0c)},
      {"dropping packet with invalid CID", {}, make_short(foreign.generate_cid(), 60)},
      {"dropping unrecognized short packet without ID", {.cid_len = -1},
       make_short(ConnectionId(), 60)},
      {"ignoring unexpected 21 byte packet: not larger than minimum stateless reset size", {},
       make_short(ours.generate_cid(), 21)},
      {"sending stateless reset", {}, make_short(ours.generate_cid(), 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Created before the endpoint and the datagram, so the expected line cannot be logged before
    // capturing starts.
    LogCapture log;
    auto ep = make_endpoint(c.options);
    feed(*ep, c.datagram);
    EXPECT_TRUE(log.has(c.text)) << log.all();
  }
}

TEST(EndpointLog, AttemptDroppedWithoutADecisionWarns) {
  constexpr std::string_view kWarning =
      "quorel_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore "
      "(may cause memory leak and eventual inability to accept new connections)";
  {
    LogCapture log;
    auto ep = make_endpoint();
    auto r = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
    ASSERT_EQ(r.kind, Kind::NewIncoming);
    ep->ignore(take_incoming(r));
    EXPECT_TRUE(log.has("ignoring incoming"));
    EXPECT_FALSE(log.has(kWarning));
  }
  LogCapture log;
  auto ep = make_endpoint();
  {
    // Both `r` and `moved` end with this scope, but only `moved` still carries an armed warner, so
    // exactly one warning is expected. The endpoint is declared outside and outlives the attempt.
    auto r = feed(*ep, make_initial(kClientDcid, kClientScid, 1200));
    ASSERT_EQ(r.kind, Kind::NewIncoming);
    Incoming moved = take_incoming(r);  // the moved-from value must stay quiet
  }
  EXPECT_EQ(log.count(kWarning), 1u) << log.all();
  // Destroying the attempt does not tell the endpoint, so its record stays and keeps counting
  // towards the pending limit.
  EXPECT_EQ(ep->pending_incoming_count(), 1u);
}

}  // namespace
}  // namespace quorel_proto
