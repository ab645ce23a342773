/*
 * Builds and checks address-validation tokens and fills in endpoint configurations. Encoding
 * writes a kind byte and the payload fields, seals them under the nonce and appends the nonce in
 * clear; validation splits the nonce off, opens the rest and reads the same fields in the same
 * order. A layout change therefore has to be made on both sides together. Tokens that cannot be
 * opened or parsed count as no token at all.
 */
#include "quorel-proto/token.hpp"

#include <openssl/crypto.h>

#include "quorel-proto/coding.hpp"

namespace quorel_proto {

namespace {

// Drops the fraction, so a token issued at 100.9 s is dated 100 and may expire up to a second
// early. Times before the epoch become 0 rather than wrapping to a huge unsigned value.
std::uint64_t unix_seconds(SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void put_ip(GrowWriter& w, const IpAddr& ip) {
  if (ip.is_v4()) {
    w.put_u8(0);
    write_bytes(w, ip.v4().octets);
  } else {
    w.put_u8(1);
    write_bytes(w, ip.v6().octets);
  }
}

// The family byte decides how many address bytes follow; a value other than 0 or 1 makes the token
// malformed.
std::optional<IpAddr> get_ip(Cursor& c) {
  auto family = c.get_u8();
  if (!family) return std::nullopt;
  if (*family == 0) {
    auto a = c.get_array<4>();
    if (!a) return std::nullopt;
    return IpAddr(Ipv4Addr{*a});
  }
  if (*family == 1) {
    auto a = c.get_array<16>();
    if (!a) return std::nullopt;
    return IpAddr(Ipv6Addr{*a});
  }
  return std::nullopt;
}

std::optional<SystemTime> get_time(Cursor& c) {
  auto s = c.get_u64();
  if (!s) return std::nullopt;
  // Times beyond what the clock represents cannot be genuine; treat them as malformed.
  if (*s > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          SystemTime::max().time_since_epoch())
                                          .count())) {
    return std::nullopt;
  }
  // The bound above keeps both the signed cast and the conversion to clock ticks from overflowing.
  return SystemTime(std::chrono::seconds(static_cast<std::int64_t>(*s)));
}

// If issued plus lifetime would pass the clock's maximum, the token counts as unexpired, which
// also keeps the addition below from overflowing.
bool expired(SystemTime issued, std::chrono::nanoseconds lifetime, SystemTime now) {
  // The token is still good when the end of its lifetime is exactly now.
  if (SystemTime::max() - issued < lifetime) return false;
  return issued + std::chrono::duration_cast<SystemTime::duration>(lifetime) < now;
}

}  // namespace

Token Token::random(std::variant<RetryTokenPayload, ValidationTokenPayload> payload, Rng& rng) {
  Token t{std::move(payload), {}};
  rng.fill(t.nonce);
  return t;
}

std::vector<std::uint8_t> Token::encode(const HandshakeTokenKey& key) const {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  if (auto* r = std::get_if<RetryTokenPayload>(&payload)) {
    w.put_u8(0);
    put_ip(w, r->address.ip);
    write_u16(w, r->address.port);
    r->orig_dst_cid.encode_long(w);
    write_u64(w, unix_seconds(r->issued));
  } else {
    const auto& v = std::get<ValidationTokenPayload>(payload);
    w.put_u8(1);
    put_ip(w, v.ip);
    write_u64(w, unix_seconds(v.issued));
  }
  if (!key.seal(nonce, out)) fatal("address-validation token sealing failed");
  // Must follow sealing: the receiver needs the nonce readable before it can open anything.
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

std::expected<IncomingToken, InvalidRetryToken> validate_incoming_token(
    std::span<const std::uint8_t> token, const ConnectionId& dst_cid, const TokenValidation& ctx,
    const SocketAddr& client) {
  const IncomingToken unvalidated{std::nullopt, dst_cid, false};
  if (token.size() < 16 || !ctx.key) return unvalidated;
  std::array<std::uint8_t, 16> nonce;
  std::copy(token.end() - 16, token.end(), nonce.begin());
  std::vector<std::uint8_t> sealed(token.begin(), token.end() - 16);
  auto plain = ctx.key->open(nonce, sealed);
  if (!plain) return unvalidated;

  Cursor c(*plain);
  auto kind = c.get_u8();
  if (!kind) return unvalidated;
  if (*kind == 0) {
    auto ip = get_ip(c);
    auto port = c.get_u16();
    auto cid_len = c.get_u8();
    // Checked before the CID is taken, so ConnectionId is not built from more than kMaxLen bytes.
    if (!ip || !port || !cid_len || *cid_len > ConnectionId::kMaxLen) return unvalidated;
    auto cid = c.take(*cid_len);
    auto issued = get_time(c);
    // Leftover bytes also make the token malformed.
    if (!cid || !issued || c.remaining() != 0) return unvalidated;
    if (!(SocketAddr{*ip, *port} == client) ||
        expired(*issued, ctx.retry_token_lifetime, ctx.now)) {
      return std::unexpected(InvalidRetryToken{});
    }
    // The client now addresses the CID it got from the Retry, so dst_cid is the Retry's source and
    // the original destination comes from the token.
    return IncomingToken{dst_cid, ConnectionId(*cid), true};
  }
  if (*kind == 1) {
    auto ip = get_ip(c);
    auto issued = get_time(c);
    if (!ip || !issued || c.remaining() != 0) return unvalidated;
    // Compares the address without the port, so a client returning from another port still
    // validates.
    if (!(*ip == client.ip) || expired(*issued, ctx.validation_token_lifetime, ctx.now))
      return unvalidated;
    // Comes last because it records the nonce: a token refused for its address or age is not used
    // up. With no log, reuse is not checked.
    if (ctx.log && !ctx.log->check_and_insert(nonce, *issued, ctx.validation_token_lifetime))
      return unvalidated;
    return IncomingToken{std::nullopt, dst_cid, true};
  }
  return unvalidated;
}

EndpointConfig EndpointConfig::create(std::shared_ptr<const HmacKey> reset_key) {
  EndpointConfig c;
  c.reset_key = std::move(reset_key);
  c.connection_id_generator_factory = [] {
    return std::make_unique<HashedConnectionIdGenerator>();
  };
  c.supported_versions.assign(kSupportedVersions.begin(), kSupportedVersions.end());
  return c;
}

EndpointConfig EndpointConfig::with_random_reset_key() {
  std::array<std::uint8_t, 64> key;
  OsRng::instance().fill(key);
  auto k = std::make_shared<const HmacKey>(key);
  // Wipes the local key bytes with a call the compiler will not optimise away, unlike a plain
  // memset.
  OPENSSL_cleanse(key.data(), key.size());
  return create(std::move(k));
}

}  // namespace quorel_proto
