// Removing packet protection and keeping a connection's packet keys: which keys open a packet
// (level, key phase, path), 1-RTT key updates in both directions, and the stateless-reset test.
// Runs on the connection's thread under its lock; nothing here allocates per packet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/packet.hpp"

namespace quorel_proto {

using Instant = std::chrono::steady_clock::time_point;

struct ZeroRttKeys {
  std::unique_ptr<crypto::HeaderKey> header;
  std::unique_ptr<crypto::PacketKey> packet;
  std::uint64_t packets_sent_with_keys = 0;
};

struct PreviousKeys {
  crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> keys;
  // The packet of the new phase that showed the peer moved, with its arrival time.
  std::optional<std::pair<std::uint64_t, Instant>> end;
  bool unsent_since_peer_update = false;
};

// The key fields of a connection.
struct KeyState {
  static constexpr std::uint64_t kKeyUpdateMargin = 10000;

  std::array<std::optional<crypto::Keys>, 3> keys;  // by SpaceId
  std::array<std::uint64_t, 3> packets_sent_with_keys{};
  std::optional<ZeroRttKeys> zero_rtt_keys;
  std::optional<PreviousKeys> previous_keys;
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_keys;
  bool key_phase = false;
  std::uint64_t key_phase_budget = 10;  // a random value in 10..999 at connection start
  std::uint64_t authentication_failures = 0;

  std::optional<crypto::Keys>& space(SpaceId s) { return keys[static_cast<std::size_t>(s)]; }
  const std::optional<crypto::Keys>& space(SpaceId s) const {
    return keys[static_cast<std::size_t>(s)];
  }
};

struct UnprotectResult {
  std::optional<Packet> packet;
  bool stateless_reset = false;
};

// Removes header protection and decodes the packet number. Nothing when the packet is dropped
// (its level has no keys, or the header cannot be completed and no reset token matched).
// `reset_token` is the token the peer announced, when any.
std::optional<UnprotectResult> decrypt_packet(PartialDecode&& partial, const KeyState& state,
                                              const std::optional<ResetToken>& reset_token);

struct DecryptResult {
  std::uint64_t number = 0;
  bool outgoing_key_update_acked = false;
  bool incoming_key_update = false;
};

// A payload that did not open: silent (drop and count) or a TransportError closing the
// connection.
struct DecryptFailure {
  std::optional<TransportError> error;
};

// Opens the payload in place (the packet's buffer is cut to header + plaintext).
// `largest_received` is the largest packet number received in the packet's space on `path`,
// nothing when none. Nothing for unprotected packets (Retry, version negotiation).
std::expected<std::optional<DecryptResult>, DecryptFailure> decrypt_packet_body(
    Packet& packet, const KeyState& state, PathId path,
    std::optional<std::uint64_t> largest_received);

// Moves to the next 1-RTT keys. `next_generation` is the session's next_1rtt_keys(); `end` is
// the triggering packet for a peer-started update, nothing for a local one.
void update_keys(KeyState& state,
                 crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> next_generation,
                 std::optional<std::pair<std::uint64_t, Instant>> end, bool remote);

}  // namespace quorel_proto
