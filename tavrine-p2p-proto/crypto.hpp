// The process-wide source of random bytes: one ChaCha20 generator per thread, seeded from the
// system generator and reseeded whenever the process id changes (a fork must never repeat the
// parent's stream).
//
// It lives here rather than beside the peer endpoint because the identity generator below the
// endpoint draws its seed from it.
#pragma once

#include <cstddef>
#include <span>

namespace tavrine_p2p_proto::crypto {

// Fills `out` with cryptographically strong random bytes from the calling thread's generator.
// Any thread may call it; it must not be re-entered on the same thread. Never fails: a system
// generator that cannot deliver a seed is a broken invariant and aborts.
void fill_random(std::span<std::byte> out) noexcept;

// The entry point through which the rest of the agent draws random bytes (tokens, temp file
// names, seeds); forwards to `fill_random`.
void fill_random_bytes(std::span<std::byte> out) noexcept;

}  // namespace tavrine_p2p_proto::crypto
