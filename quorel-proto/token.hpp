// Address-validation tokens (Retry and NEW_TOKEN) and the endpoint-wide configuration.
// A token is the sealed payload, its 16-byte tag and the 16 random bytes the per-token key is
// derived from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/net.hpp"

namespace quorel_proto {

using SystemTime = std::chrono::system_clock::time_point;

struct RetryTokenPayload {
  SocketAddr address;
  ConnectionId orig_dst_cid;
  SystemTime issued;
};
struct ValidationTokenPayload {
  IpAddr ip;
  SystemTime issued;
};

struct Token {
  std::variant<RetryTokenPayload, ValidationTokenPayload> payload;
  // The 128-bit nonce, least significant byte first; fresh from the secure generator per token.
  std::array<std::uint8_t, 16> nonce{};

  static Token random(std::variant<RetryTokenPayload, ValidationTokenPayload> payload, Rng& rng);
  std::vector<std::uint8_t> encode(const HandshakeTokenKey& key) const;
};

// Remembers used validation tokens until their lifetime ends (the endpoint owns it).
class TokenLog {
 public:
  virtual ~TokenLog() = default;
  // False when the token was already used.
  virtual bool check_and_insert(const std::array<std::uint8_t, 16>& nonce, SystemTime issued,
                                std::chrono::nanoseconds lifetime) = 0;
};

struct IncomingToken {
  std::optional<ConnectionId> retry_src_cid;
  ConnectionId orig_dst_cid;
  bool validated = false;
};

struct InvalidRetryToken {};

struct TokenValidation {
  const HandshakeTokenKey* key = nullptr;
  std::chrono::nanoseconds retry_token_lifetime = std::chrono::seconds(15);
  std::chrono::nanoseconds validation_token_lifetime = std::chrono::hours(24 * 14);
  TokenLog* log = nullptr;
  SystemTime now;
};

// What the server concludes from an Initial's token: unusable tokens leave the client
// unvalidated; a Retry token for another address or past its lifetime is refused.
std::expected<IncomingToken, InvalidRetryToken> validate_incoming_token(
    std::span<const std::uint8_t> token, const ConnectionId& dst_cid, const TokenValidation& ctx,
    const SocketAddr& client);

inline constexpr std::array<std::uint32_t, 7> kSupportedVersions = {
    0x00000001, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022};

struct EndpointConfig {
  std::shared_ptr<const HmacKey> reset_key;
  std::uint64_t max_udp_payload_size = 1472;
  std::function<std::unique_ptr<ConnectionIdGenerator>()> connection_id_generator_factory;
  std::vector<std::uint32_t> supported_versions;
  bool grease_quic_bit = true;
  std::chrono::nanoseconds min_reset_interval = std::chrono::milliseconds(20);
  std::optional<std::array<std::uint8_t, 32>> rng_seed;

  static EndpointConfig create(std::shared_ptr<const HmacKey> reset_key);
  // A fresh 64-byte HMAC-SHA256 reset key: reset tokens of an earlier run are not recognised.
  static EndpointConfig with_random_reset_key();
};

}  // namespace quorel_proto
