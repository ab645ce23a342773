// Node identity: the Ed25519 key pair that names a node everywhere, its text forms, its
// configuration table, the PKCS#8 form handed to TLS and the UDP port derived from the public key.
#pragma once

// Only the declarations: the whole TOML reader weighs on every file that names a node key.
#include <toml++/impl/forward_declarations.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrine_p2p_proto::identity {

// The inner error of a hex key text.
struct HexError {
  enum class Kind { InvalidLength, InvalidCharacter };
  Kind kind = Kind::InvalidLength;
  std::uint8_t byte = 0;  // the offending byte, for InvalidCharacter

  // "Invalid hex string length" or "Invalid hex character: {}" (the byte in decimal).
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// The error of every key parser.
struct KeyParseError {
  enum class Kind { Hex, InvalidKeyLength };
  Kind kind = Kind::Hex;
  HexError hex;  // for Kind::Hex

  // "Invalid hex string: {}" around the hex error, or "Invalid key length".
  std::string message() const;
  friend bool operator==(const KeyParseError&, const KeyParseError&) = default;
};

// A node's 32-byte Ed25519 public key. Plain value; prints as 64 lower-case hex digits.
class PubKey {
 public:
  static constexpr std::size_t kSize = 32;
  PubKey() = default;
  explicit PubKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Exactly 64 hex digits of either case, high nibble first.
  static std::expected<PubKey, KeyParseError> from_str(std::string_view text);
  std::string to_string() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  friend auto operator<=>(const PubKey&, const PubKey&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// A node's key pair bytes: the 32-byte seed followed by the 32-byte public key. The bytes are
// overwritten with zeros when the value goes.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 64;
  SecretKey() = default;
  explicit SecretKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  // Exactly 128 hex digits of either case.
  static std::expected<SecretKey, KeyParseError> from_str(std::string_view text);
  std::string to_hex() const;
  // Bytes 32 to 63; no curve arithmetic.
  PubKey public_key() const;
  std::array<std::uint8_t, 32> seed() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Lower-case hex of any byte string, two digits a byte.
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);

// The last 32 bytes of `bytes` as a key (a peer's SubjectPublicKeyInfo ends in its Ed25519 key);
// fails with "Invalid key length" when fewer than 32 bytes are given.
std::expected<PubKey, KeyParseError> pub_key_from_trailing_bytes(
    std::span<const std::uint8_t> bytes);

// The key pair bytes of `seed`: the seed followed by its RFC 8032 public key.
std::array<std::uint8_t, 64> keypair_from_seed(const std::array<std::uint8_t, 32>& seed);

// The 48-byte RFC 8410 PKCS#8 document of an Ed25519 private key with this seed.
std::array<std::uint8_t, 48> ed25519_seed_to_pkcs8(const std::array<std::uint8_t, 32>& seed);

// 22528 + SipHash-1-3 (zero keys) of (32 as u64 little-endian || key) mod 43007: 22528..65534.
std::uint16_t derive_udp_port(const PubKey& key);

// SipHash-1-3 of the same 40 bytes under a map's own keys, for per-peer hash maps.
std::uint64_t hash_pub_key(const PubKey& key, std::uint64_t k0, std::uint64_t k1);

// A reader error of the identity table, with the position (1-based; 0 when unknown) of the
// offending value in the document.
struct IdentityReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The node identity record. `pk` always equals bytes 32 to 63 of `sk`.
struct Identity {
  std::optional<std::uint64_t> pow;
  SecretKey sk;
  PubKey pk;

  // A fresh identity: 32 random bytes as the seed, public key derived, no pow.
  static Identity generate();
  // `pow` absent, `sk` the bytes, `pk` bytes 32 to 63.
  static Identity from_keypair(const std::array<std::uint8_t, 64>& keypair);

  // Reads the `identity` table (keys `sk`, `pow`, `pk`; others skipped). Errors: "missing field
  // `sk`", "duplicate field `{}`", a key parser's message, "invalid type: {}, expected struct
  // IdentityHelper", and a refusal of an `sk` whose public half is not the public key of its seed
  // (such a node could never prove its own key). A `pk` that differs from the derived key is
  // logged as a warning and ignored.
  static std::expected<Identity, IdentityReadError> deserialize(const toml::node& value);

  // The table's body in TOML: `sk` and then, when set, `pow`, one line each. `pk` is never written.
  std::string serialize() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace tavrine_p2p_proto::identity
