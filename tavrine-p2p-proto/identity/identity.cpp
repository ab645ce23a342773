/*
 * Turns node keys between raw bytes, hex text, PKCS#8 and a TOML table, and derives a UDP port and
 * map hashes from the public key. Key texts of both kinds go through decode_hex, and key pairs are
 * built from a seed by keypair_from_seed. Identity::generate feeds that function random bytes,
 * while Identity::deserialize uses it to check a stored secret key against its own seed. Temporary
 * buffers that hold key pairs are wiped after use.
 */
#include "tavrine-p2p-proto/identity/identity.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/log/log.hpp"
#include "base/siphash.hpp"
#include "tavrine-p2p-proto/crypto.hpp"
#include "tavrine-p2p-proto/toml_reader.hpp"

namespace tavrine_p2p_proto::identity {
namespace {

constexpr std::string_view kLog = "tavrine_p2p_proto::identity";

// Returns -1 for anything but a hex digit, which lets callers test for failure with a sign check.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length is checked before any character, so a text of the wrong length reports that even when
// it also holds bad characters. After that the first bad character from the left is reported.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, KeyParseError> decode_hex(std::string_view text) {
  if (text.size() != 2 * N) {
    return std::unexpected(
        KeyParseError{KeyParseError::Kind::Hex, {HexError::Kind::InvalidLength, 0}});
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Made unsigned so that a byte above 127 reaches the error as 128 to 255 and not as a negative
    // number.
    unsigned char hi = static_cast<unsigned char>(text[2 * i]);
    unsigned char lo = static_cast<unsigned char>(text[2 * i + 1]);
    int h = hex_value(hi);
    if (h < 0) {
      return std::unexpected(
          KeyParseError{KeyParseError::Kind::Hex, {HexError::Kind::InvalidCharacter, hi}});
    }
    int l = hex_value(lo);
    if (l < 0) {
      return std::unexpected(
          KeyParseError{KeyParseError::Kind::Hex, {HexError::Kind::InvalidCharacter, lo}});
    }
    // For example, "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

// The key's length as eight little-endian bytes, then the key. Only the first length byte is
// non-zero, and the array's zero fill supplies the other seven. Both the port and the map hash are
// taken over this layout, so changing it changes both.
std::array<std::uint8_t, 40> port_message(const PubKey& key) {
  std::array<std::uint8_t, 40> msg{};
  msg[0] = 32;
  std::memcpy(msg.data() + 8, key.bytes().data(), PubKey::kSize);
  return msg;
}

IdentityReadError read_error(std::string message, const toml::node& at) {
  auto pos = toml_reader::position_of(at);
  return IdentityReadError{std::move(message), pos.line, pos.column};
}

}  // namespace

std::string HexError::message() const {
  if (kind == Kind::InvalidLength) return "Invalid hex string length";
  return fmt::format("Invalid hex character: {}", byte);
}

// The hex member carries no meaning for InvalidKeyLength and is not printed then.
std::string KeyParseError::message() const {
  if (kind == Kind::InvalidKeyLength) return "Invalid key length";
  return fmt::format("Invalid hex string: {}", hex.message());
}

std::expected<PubKey, KeyParseError> PubKey::from_str(std::string_view text) {
  auto bytes = decode_hex<kSize>(text);
  if (!bytes) return std::unexpected(bytes.error());
  return PubKey(*bytes);
}

std::string PubKey::to_string() const {
  return hex_encode_lower(bytes_);
}

SecretKey::~SecretKey() {
  // A plain memset may be elided for a dying object; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<SecretKey, KeyParseError> SecretKey::from_str(std::string_view text) {
  auto bytes = decode_hex<kSize>(text);
  if (!bytes) return std::unexpected(bytes.error());
  SecretKey key(*bytes);
  // The decoded array is a plain std::array with no wiping destructor, so it is cleared by hand;
  // SecretKey values clear themselves.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::string SecretKey::to_hex() const {
  return hex_encode_lower(bytes_);
}

PubKey SecretKey::public_key() const {
  // Copies the stored half as it is, so the result is only as right as the bytes the key was built
  // from. deserialize compares it with the seed for that reason.
  std::array<std::uint8_t, PubKey::kSize> pk{};
  std::memcpy(pk.data(), bytes_.data() + 32, pk.size());
  return PubKey(pk);
}

std::array<std::uint8_t, 32> SecretKey::seed() const {
  std::array<std::uint8_t, 32> s{};
  std::memcpy(s.data(), bytes_.data(), s.size());
  return s;
}

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, matching decode_hex, so the two functions undo each other.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::expected<PubKey, KeyParseError> pub_key_from_trailing_bytes(
    std::span<const std::uint8_t> bytes) {
  // Also keeps the subtraction below from wrapping around. With 44 bytes the copy starts at offset
  // 12; with exactly 32 it starts at 0.
  if (bytes.size() < PubKey::kSize) {
    return std::unexpected(KeyParseError{KeyParseError::Kind::InvalidKeyLength, {}});
  }
  std::array<std::uint8_t, PubKey::kSize> pk{};
  std::memcpy(pk.data(), bytes.data() + bytes.size() - PubKey::kSize, pk.size());
  return PubKey(pk);
}

std::array<std::uint8_t, 64> keypair_from_seed(const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, 64> out{};
  std::memcpy(out.data(), seed.data(), seed.size());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  // In: the room available for the public key. Out: the bytes written, which must again be 32.
  std::size_t len = 32;
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data() + 32, &len) != 1 || len != 32) {
    // Any 32 bytes are a valid Ed25519 seed, so only a broken library lands here.
    fmt::print(stderr, "Ed25519 public key derivation failed\n");
    // There is no error return, so callers can use the result without a check.
    std::abort();
  }
  EVP_PKEY_free(key);
  return out;
}

std::array<std::uint8_t, 48> ed25519_seed_to_pkcs8(const std::array<std::uint8_t, 32>& seed) {
  // Constant for every key, because the seed's length is fixed: 16 prefix bytes and 32 seed bytes
  // fill the 48 exactly.
  static constexpr std::uint8_t kPrefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  std::array<std::uint8_t, 48> out{};
  std::memcpy(out.data(), kPrefix, sizeof(kPrefix));
  std::memcpy(out.data() + sizeof(kPrefix), seed.data(), seed.size());
  return out;
}

std::uint16_t derive_udp_port(const PubKey& key) {
  auto msg = port_message(key);
  std::uint64_t h = base::siphash13(msg);
  // A remainder of 0 gives port 22528 and the largest, 43006, gives 65534, so the cast never cuts
  // anything off. A different offset, modulus or hash would give an existing key another port.
  return static_cast<std::uint16_t>(22528 + h % 43007);
}

// With k0 and k1 chosen per map, the same key hashes differently in different maps, unlike the
// port hash, whose result must be repeatable.
std::uint64_t hash_pub_key(const PubKey& key, std::uint64_t k0, std::uint64_t k1) {
  auto msg = port_message(key);
  return base::siphash13(base::SipKey{k0, k1}, msg);
}

Identity Identity::generate() {
  std::array<std::uint8_t, 32> seed{};
  crypto::fill_random(std::as_writable_bytes(std::span(seed)));
  auto keypair = keypair_from_seed(seed);
  Identity id = from_keypair(keypair);
  // The identity holds its own copy of the pair by now, so both working buffers can be cleared.
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(keypair.data(), keypair.size());
  return id;
}

// Deriving pk from sk here keeps the two in step. Whether the public half belongs to the seed is
// not examined; the caller has to pass a matching pair.
Identity Identity::from_keypair(const std::array<std::uint8_t, 64>& keypair) {
  Identity id;
  id.sk = SecretKey(keypair);
  id.pk = id.sk.public_key();
  return id;
}

// Works in three stages: collect the known keys, check that sk agrees with its seed, then build
// the record with pk taken from sk. The first problem met ends the read, and its position is that
// of the offending value, or of the whole table when sk is absent.
std::expected<Identity, IdentityReadError> Identity::deserialize(const toml::node& value) {
  // A date-time where the table should be reads as a record with no keys at all.
  if (value.is_date() || value.is_time() || value.is_date_time()) {
    return std::unexpected(read_error("missing field `sk`", value));
  }
  const toml::table* table = value.as_table();
  if (table == nullptr) {
    return std::unexpected(
        read_error(fmt::format("invalid type: {}, expected struct IdentityHelper",
                               toml_reader::describe(value)),
                   value));
  }
  // Optionals tell a key that was absent from one that was given, which the duplicate and missing
  // checks below rely on.
  std::optional<SecretKey> sk;
  std::optional<std::uint64_t> pow;
  std::optional<PubKey> claimed;
  const toml::node* sk_node = nullptr;
  bool seen_pow = false;
  for (auto [key, node] : toml_reader::entries_in_order(*table)) {
    if (key == "sk") {
      if (sk) return std::unexpected(read_error("duplicate field `sk`", *node));
      // Empty when the node is not a string; it is dereferenced only after the type check that
      // follows.
      auto text = node->value<std::string_view>();
      if (!node->is_string()) {
        return std::unexpected(read_error(
            fmt::format("invalid type: {}, expected a string", toml_reader::describe(*node)),
            *node));
      }
      auto parsed = SecretKey::from_str(*text);
      if (!parsed) return std::unexpected(read_error(parsed.error().message(), *node));
      sk = *parsed;
      // Kept so that a mismatch found after the loop can still point at the sk value.
      sk_node = node;
    } else if (key == "pow") {
      if (seen_pow) return std::unexpected(read_error("duplicate field `pow`", *node));
      seen_pow = true;
      if (!node->is_integer()) {
        return std::unexpected(read_error(
            fmt::format("invalid type: {}, expected u64", toml_reader::describe(*node)), *node));
      }
      // TOML integers are signed 64-bit, so once negatives are refused the cast to unsigned keeps
      // the value.
      std::int64_t v = *node->value<std::int64_t>();
      if (v < 0) {
        return std::unexpected(read_error(
            fmt::format("invalid value: {}, expected u64", toml_reader::describe(*node)), *node));
      }
      pow = static_cast<std::uint64_t>(v);
    } else if (key == "pk") {
      if (claimed) return std::unexpected(read_error("duplicate field `pk`", *node));
      if (!node->is_string()) {
        return std::unexpected(read_error(
            fmt::format("invalid type: {}, expected a string", toml_reader::describe(*node)),
            *node));
      }
      // A malformed pk fails the whole read, although a well-formed one that merely differs is
      // only logged further down.
      auto parsed = PubKey::from_str(*node->value<std::string_view>());
      if (!parsed) return std::unexpected(read_error(parsed.error().message(), *node));
      claimed = *parsed;
    }
  }
  if (!sk) return std::unexpected(read_error("missing field `sk`", value));

  // The stored public half is what peers check us against; if it is not the seed's public key
  // the node could never prove it holds this key, so such a file is refused rather than used.
  auto expected_pair = keypair_from_seed(sk->seed());
  PubKey seed_pk = Identity::from_keypair(expected_pair).pk;
  // This pair repeats the secret seed, so it is cleared before either outcome of the comparison.
  OPENSSL_cleanse(expected_pair.data(), expected_pair.size());
  if (seed_pk != sk->public_key()) {
    return std::unexpected(read_error(
        fmt::format("secret key is inconsistent: its public half {} is not the public key {} of "
                    "its seed",
                    sk->public_key().to_string(), seed_pk.to_string()),
        *sk_node));
  }

  Identity id;
  id.pow = pow;
  id.sk = *sk;
  id.pk = sk->public_key();
  // Runs after sk has passed its check, so the derived key is known to be usable whatever the
  // payload claims.
  if (claimed && *claimed != id.pk) {
    std::string claimed_text = claimed->to_string(), derived_text = id.pk.to_string();
    BASE_LOG_WARN(kLog,
                  "identity carries a public key that does not match its secret key; the derived "
                  "key is used and the one in the payload is ignored",
                  base::log::kv("claimed", claimed_text), base::log::kv("derived", derived_text));
  }
  return id;
}

// The text contains the secret key in full, so whoever stores it has to protect it. Leaving out pk
// loses nothing, since deserialize takes it from sk. With pow set to 7 the second line is "pow =
// 7"; without it there is only the sk line.
std::string Identity::serialize() const {
  std::string out = fmt::format("sk = \"{}\"\n", sk.to_hex());
  if (pow) out += fmt::format("pow = {}\n", *pow);
  return out;
}

}  // namespace tavrine_p2p_proto::identity
