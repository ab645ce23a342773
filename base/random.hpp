// Random numbers.
//
// The free functions draw from the kernel's secure generator (getrandom(2)): keys, tokens,
// connection IDs. They block only until the kernel generator is first seeded (early boot) and are
// callable from any thread. A kernel that cannot deliver random bytes is a broken invariant
// (`fatal`); there is no error value to handle.
//
// `Rng` is the seam for code that must stay deterministic in tests (protocol cores that draw
// random values): production passes `OsRng`, tests a `SeededRng` with a fixed seed.
#pragma once

#include <cstdint>
#include <span>

namespace base {

// Fills `out` completely with secure random bytes.
void random_bytes(std::span<std::uint8_t> out) noexcept;
std::uint32_t random_u32() noexcept;
std::uint64_t random_u64() noexcept;
// Uniform in [0, bound). Precondition: bound > 0.
std::uint64_t random_below(std::uint64_t bound) noexcept;

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<std::uint8_t> out) noexcept = 0;

  std::uint64_t next_u64() noexcept;
  std::uint32_t next_u32() noexcept;
  // Uniform in [0, bound) without modulo bias. Precondition: bound > 0.
  std::uint64_t below(std::uint64_t bound) noexcept;
};

// The secure generator behind `random_bytes`. Stateless; one shared instance serves all threads.
class OsRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) noexcept override { random_bytes(out); }
  static OsRng& instance() noexcept;
};

// A deterministic, NOT secure, generator: the same seed gives the same stream on every run and
// machine. For tests and simulations only. Not for concurrent use.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(std::uint64_t seed) noexcept : state_(seed) {}
  void fill(std::span<std::uint8_t> out) noexcept override;

 private:
  std::uint64_t state_;
};

}  // namespace base
