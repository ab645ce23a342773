// Random sources of the QUIC core. Every value that a peer must not predict (connection IDs,
// token nonces, keys, packet-number skips) comes from a cryptographically secure generator; the
// core takes the generator as a parameter so that tests and seeded endpoints are reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorel_proto {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  // Uniform in [0, bound); bound must be non-zero.
  std::uint64_t below(std::uint64_t bound);
};

// The process's secure generator (OpenSSL's DRBG). Aborts if it cannot deliver.
class OsRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) override;
  static OsRng& instance();
};

// A deterministic ChaCha20 keystream from a 32-byte seed: secure when the seed is secret, and
// reproducible for tests and seeded endpoints. Consecutive fills read the stream on from where
// the last one stopped, so the bytes do not depend on how the draws are sized.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(const std::array<std::uint8_t, 32>& seed);
  explicit SeededRng(std::uint64_t seed);
  SeededRng(const SeededRng&) = delete;
  SeededRng& operator=(const SeededRng&) = delete;
  void fill(std::span<std::uint8_t> out) override;

 private:
  // The next out.size() / 64 blocks of the keystream; out.size() is a multiple of 64.
  void next_blocks(std::span<std::uint8_t> out);

  std::array<std::uint8_t, 32> key_;
  // Blocks of the keystream handed out so far.
  std::uint64_t block_ = 0;
  // The rest of the last block: a draw of a few bytes per packet takes them from here.
  std::array<std::uint8_t, 256> ahead_{};
  std::size_t ahead_used_ = ahead_.size();
};

}  // namespace quorel_proto
