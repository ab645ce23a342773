// Packet-protection keys and the endpoint's symmetric keys. The implementations sit over GnuTLS
// (the AES-GCM packet AEAD) and OpenSSL libcrypto (the rest), one pre-keyed cipher context per
// key, so that sealing, opening and header masks allocate nothing per packet. Keys are immutable
// after construction; a key object may be used for any number of packets but by one thread at a
// time (its contexts hold per-call state).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorel-proto/connection_id.hpp"

namespace quorel_proto {

struct PathId;

namespace crypto {

// An operation failed authentication or could not run; carries no detail.
struct CryptoError {
  friend bool operator==(CryptoError, CryptoError) = default;
};

enum class Side : std::uint8_t { Client, Server };

enum class CipherSuite : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
// The TLS 1.3 hash of the suite: SHA-256, except SHA-384 for AES-256-GCM.
std::size_t hash_len(CipherSuite s);

// Which QUIC key schedule a version uses; nothing for versions outside the table.
enum class KeySchedule : std::uint8_t { Draft, V1 };
std::optional<KeySchedule> key_schedule_for(std::uint32_t version);

class HeaderKey {
 public:
  virtual ~HeaderKey() = default;
  // Removes header protection in place: the first byte and the packet-number bytes. The packet
  // holds at least pn_offset + 4 + sample_size() bytes (the caller checks).
  virtual void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
  // Applies header protection in place, same contract.
  virtual void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
  virtual std::size_t sample_size() const = 0;
};

class PacketKey {
 public:
  virtual ~PacketKey() = default;
  // Seals buf[header_len .. size - tag_len) in place with buf[0 .. header_len) as associated
  // data and writes the tag into the last tag_len bytes.
  virtual void encrypt(std::uint32_t path_id, std::uint64_t packet_number,
                       std::span<std::uint8_t> buf, std::size_t header_len) const = 0;
  // Opens payload (ciphertext then tag) in place; returns the plaintext length. On failure the
  // payload's content is unspecified.
  virtual std::expected<std::size_t, CryptoError> decrypt_in_place(
      std::uint32_t path_id, std::uint64_t packet_number, std::span<const std::uint8_t> header,
      std::span<std::uint8_t> payload) const = 0;
  virtual std::size_t tag_len() const = 0;
  virtual std::uint64_t confidentiality_limit() const = 0;
  virtual std::uint64_t integrity_limit() const = 0;

  // Opens and shortens the buffer to the plaintext.
  std::expected<void, CryptoError> decrypt(std::uint32_t path_id, std::uint64_t packet_number,
                                           std::span<const std::uint8_t> header,
                                           std::vector<std::uint8_t>& payload) const {
    auto n = decrypt_in_place(path_id, packet_number, header, payload);
    if (!n) return std::unexpected(n.error());
    payload.resize(*n);
    return {};
  }
};

template <typename T>
struct KeyPair {
  T local;
  T remote;
};

struct Keys {
  KeyPair<std::unique_ptr<HeaderKey>> header;
  KeyPair<std::unique_ptr<PacketKey>> packet;
};

// Traffic secrets of one 1-RTT generation, local and remote, for key updates.
struct Secrets {
  CipherSuite suite;
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t> remote;
  // Derives this generation's packet keys and moves the secrets on by one generation. The
  // remote key is keyed at once, so that a packet of the next key phase opens in the time any
  // other packet takes; the local one is deferred (see deferred_packet_key_from_secret): it is
  // first used once the update has happened.
  KeyPair<std::unique_ptr<PacketKey>> next_packet_keys();
  ~Secrets();
};

// Keys of a traffic secret (RFC 9001 section 5.1).
std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite,
                                                  std::span<const std::uint8_t> secret);
std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite,
                                                  std::span<const std::uint8_t> secret);
// As packet_key_from_secret, but keyed on first use: until then it holds the key material, a few
// dozen bytes, where a keyed context takes up to a kilobyte. For keys made ahead of their use;
// the first use pays for the keying. Pass it through `keyed` when it goes into use.
std::unique_ptr<PacketKey> deferred_packet_key_from_secret(CipherSuite suite,
                                                           std::span<const std::uint8_t> secret);
// The keyed form of a deferred key (keying it now), any other key as it is. Null stays null.
std::unique_ptr<PacketKey> keyed(std::unique_ptr<PacketKey> key);
// Keys from raw key material (benchmarks and tests).
std::unique_ptr<PacketKey> packet_key_from_raw(CipherSuite suite, std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t, 12> iv);
std::unique_ptr<HeaderKey> header_key_from_raw(CipherSuite suite,
                                               std::span<const std::uint8_t> key);
// The same without the vectorised AES: what processors without AVX2, and builds without the
// library, use.
std::unique_ptr<PacketKey> portable_packet_key_from_raw(CipherSuite suite,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t, 12> iv);
std::unique_ptr<HeaderKey> portable_header_key_from_raw(CipherSuite suite,
                                                        std::span<const std::uint8_t> key);

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context.
void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::string_view label, std::span<std::uint8_t> out);
// The same with a context; false where the label, the context or the output does not fit the
// label's encoding.
bool hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                       std::span<std::uint8_t> out);

// Initial keys (AES-128-GCM) of a destination connection ID for one side.
Keys initial_keys(KeySchedule schedule, const ConnectionId& dst_cid, Side side);
// The Initial secrets (client, server) of a destination connection ID.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> initial_secrets(
    KeySchedule schedule, const ConnectionId& dst_cid);

// The Retry integrity tag over the pseudo-packet (RFC 9001 section 5.8).
std::array<std::uint8_t, 16> retry_tag(KeySchedule schedule, const ConnectionId& orig_dst_cid,
                                       std::span<const std::uint8_t> packet_without_tag);
// Whether the last 16 of header + rest are the tag of the rest; false with fewer than 16 bytes.
bool is_valid_retry(KeySchedule schedule, const ConnectionId& orig_dst_cid,
                    std::span<const std::uint8_t> header, std::span<const std::uint8_t> rest);

}  // namespace crypto

// HMAC-SHA256 key for stateless-reset tokens.
class HmacKey {
 public:
  explicit HmacKey(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}
  // out must be exactly signature_len() bytes.
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const;
  std::size_t signature_len() const { return 32; }
  std::expected<void, crypto::CryptoError> verify(std::span<const std::uint8_t> data,
                                                  std::span<const std::uint8_t> signature) const;
  friend bool operator==(const HmacKey& a, const HmacKey& b) { return a.key_ == b.key_; }

 private:
  std::vector<std::uint8_t> key_;
};

// The server's master key for address-validation tokens: a per-token AES-256-GCM key from
// HKDF-SHA256 with the token's random bytes as info, zero nonce, no associated data.
class HandshakeTokenKey {
 public:
  explicit HandshakeTokenKey(std::span<const std::uint8_t> prk) : prk_(prk.begin(), prk.end()) {}
  // Encrypts the buffer in place and appends the 16-byte tag.
  std::expected<void, crypto::CryptoError> seal(std::span<const std::uint8_t> random,
                                                std::vector<std::uint8_t>& data) const;
  // Opens ciphertext followed by the tag; returns the plaintext (the same bytes without the tag).
  std::expected<std::span<std::uint8_t>, crypto::CryptoError> open(
      std::span<const std::uint8_t> random, std::span<std::uint8_t> data) const;

 private:
  std::array<std::uint8_t, 32> token_key(std::span<const std::uint8_t> random) const;
  std::vector<std::uint8_t> prk_;
};

}  // namespace quorel_proto
