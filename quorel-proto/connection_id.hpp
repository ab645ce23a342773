// Connection IDs and stateless-reset tokens, the generator that makes and recognises this
// endpoint's IDs, the per-path queue of the peer's IDs and the record of IDs issued locally.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel-proto/constant_time.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/ring.hpp"

namespace quorel_proto {

class ConnectionId {
 public:
  static constexpr std::size_t kMaxLen = 20;

  ConnectionId() = default;
  // A longer input is a programming error.
  explicit ConnectionId(std::span<const std::uint8_t> bytes) { assign(bytes); }
  // Replaces the ID where it lies: a received packet's ID is written once, into its final place.
  void assign(std::span<const std::uint8_t> bytes);
  // Random bytes from the secure generator.
  static ConnectionId random(std::size_t len);
  static ConnectionId random(Rng& rng, std::size_t len);

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), len_}; }

  // Two hexadecimal digits per byte.
  std::string to_string() const;

  // The form long headers, NEW_CONNECTION_ID and the preferred address carry: a length byte,
  // then the bytes. `W` is one of the write targets of coding.hpp.
  template <typename W>
  void encode_long(W& w) const {
    w.put_u8(len_);
    w.put(bytes_.data(), len_);
  }

  // Bytes past the length are zero, so whole words compare: no call per route lookup.
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && word(a, 0) == word(b, 0) && word(a, 8) == word(b, 8) &&
           tail(a) == tail(b);
  }
  friend auto operator<=>(const ConnectionId& a, const ConnectionId& b) {
    return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.begin() + a.len_,
                                                  b.bytes_.begin(), b.bytes_.begin() + b.len_);
  }

 private:
  static std::uint64_t word(const ConnectionId& c, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, c.bytes_.data() + at, sizeof w);
    return w;
  }
  static std::uint32_t tail(const ConnectionId& c) {
    std::uint32_t w;
    std::memcpy(&w, c.bytes_.data() + 16, sizeof w);
    return w;
  }

  std::array<std::uint8_t, kMaxLen> bytes_{};  // zero past len_
  std::uint8_t len_ = 0;
};

class HmacKey;

struct ResetToken {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  ResetToken() = default;
  explicit ResetToken(const std::array<std::uint8_t, kSize>& b) : bytes(b) {}
  // The first 16 bytes of the reset key's signature over the connection ID.
  static ResetToken make(const HmacKey& key, const ConnectionId& id);

  std::span<const std::uint8_t> span() const { return bytes; }
  // Secrets are compared in constant time.
  friend bool operator==(const ResetToken& a, const ResetToken& b) {
    return constant_time_eq(a.bytes, b.bytes);
  }
};

class ConnectionIdGenerator {
 public:
  virtual ~ConnectionIdGenerator() = default;
  virtual ConnectionId generate_cid() = 0;
  virtual bool validate(const ConnectionId& cid) const = 0;
  virtual std::size_t cid_len() const = 0;
  virtual std::optional<std::chrono::nanoseconds> cid_lifetime() const = 0;
};

// 8-byte IDs: 3 random bytes and the low 5 bytes of a keyed hash of them, so that packets for
// connections this endpoint never made are recognised without a table lookup.
class HashedConnectionIdGenerator final : public ConnectionIdGenerator {
 public:
  HashedConnectionIdGenerator();  // key from the secure generator
  explicit HashedConnectionIdGenerator(std::uint64_t key,
                                       std::optional<std::chrono::nanoseconds> lifetime = {})
      : key_(key), lifetime_(lifetime) {}

  ConnectionId generate_cid() override;
  bool validate(const ConnectionId& cid) const override;
  std::size_t cid_len() const override { return 8; }
  std::optional<std::chrono::nanoseconds> cid_lifetime() const override { return lifetime_; }

 private:
  std::uint64_t hash(std::span<const std::uint8_t, 3> nonce) const;
  std::uint64_t key_;
  std::optional<std::chrono::nanoseconds> lifetime_;
};

// Half-open range of connection-ID sequence numbers.
struct SeqRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

enum class InsertError { Retired, ExceedsLimit };

// The peer's connection IDs for one path: five slots in a circle, the active one at `cursor`.
class CidQueue {
 public:
  static constexpr std::size_t kLen = 5;

  explicit CidQueue(const ConnectionId& initial);

  const ConnectionId& active() const;
  std::uint64_t active_seq() const { return offset_; }
  // The stateless reset token of the active ID; none for the ID a handshake began with.
  const std::optional<ResetToken>& active_token() const;

  struct Retirement {
    SeqRange retired;
    ResetToken reset_token;  // of the new active ID
    friend bool operator==(const Retirement&, const Retirement&) = default;
  };
  // Stores a NEW_CONNECTION_ID. Nothing when no ID is retired. Retired: the sequence number was
  // already retired (answer with RETIRE_CONNECTION_ID). ExceedsLimit: close with
  // CONNECTION_ID_LIMIT_ERROR.
  std::expected<std::optional<Retirement>, InsertError> insert(std::uint64_t sequence,
                                                               std::uint64_t retire_prior_to,
                                                               const ConnectionId& id,
                                                               const ResetToken& token);
  // Moves to the next stored ID; nothing (and no change) when there is none.
  std::optional<std::pair<ResetToken, SeqRange>> next();
  // The client adopts the ID the server chose.
  void update_initial_cid(const ConnectionId& id);

 private:
  struct Slot {
    ConnectionId id;
    std::optional<ResetToken> token;
  };
  std::array<std::optional<Slot>, kLen> buffer_{};
  std::size_t cursor_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t cursor_reserved_ = 0;
};

struct TransportError;

// The IDs this endpoint issued on one path: retirement requests and lifetimes.
class CidState {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct IssuedCid {
    std::uint64_t sequence;
    ConnectionId id;
    ResetToken reset_token;
  };

  CidState(std::size_t cid_len, std::optional<std::chrono::nanoseconds> cid_lifetime, Instant now,
           std::uint64_t issued);

  void new_cids(std::span<const IssuedCid> ids, Instant now);
  std::optional<Instant> next_timeout() const;
  // The CID timer fired: true when a new ID must be issued to carry a raised Retire Prior To.
  bool pop_expired();
  // The peer retired `sequence`: true when fewer than `limit` IDs remain active.
  std::expected<bool, TransportError> on_cid_retirement(std::uint64_t sequence,
                                                        std::uint64_t limit);

  std::uint64_t retire_prior_to() const { return retire_seq_; }
  std::uint64_t issued() const { return issued_; }
  std::size_t active_count() const { return active_seq_.size(); }
  // The lowest and highest sequence numbers still active; none when no ID is.
  std::optional<std::uint64_t> lowest_active() const {
    return active_seq_.empty() ? std::nullopt : std::optional(active_seq_.front());
  }
  std::optional<std::uint64_t> highest_active() const {
    return active_seq_.empty() ? std::nullopt : std::optional(active_seq_.back());
  }
  std::size_t cid_len() const { return cid_len_; }

 private:
  void track_lifetime(std::uint64_t sequence, Instant now);

  Ring<std::pair<std::uint64_t, Instant>> retire_timestamp_;
  std::optional<std::chrono::nanoseconds> cid_lifetime_;
  void activate(std::uint64_t sequence);

  // Ascending, without repeats. A sorted array rather than a tree: a path holds a handful of
  // IDs, and a node each cost several times the number it held.
  std::vector<std::uint64_t> active_seq_;
  std::uint64_t issued_ = 0;
  std::uint64_t prev_retire_seq_ = 0;
  std::uint64_t retire_seq_ = 0;
  std::size_t cid_len_;
};

}  // namespace quorel_proto
