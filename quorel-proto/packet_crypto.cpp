/*
 * Opens received QUIC packets in two stages and switches 1-RTT keys. decrypt_packet removes header
 * protection and looks for a stateless reset; decrypt_packet_body then recovers the full packet
 * number, picks the key generation and decrypts the payload in the packet's own buffer. Both take
 * the key state as const and only report an update made by the peer; update_keys changes keys,
 * phase and send count together.
 */
#include "quorel-proto/packet_crypto.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection::packet_crypto";
}  // namespace

// An empty result means the packet is to be dropped: its keys are missing, or its header failed to
// decode and no reset token matched.
std::optional<UnprotectResult> decrypt_packet(PartialDecode&& partial, const KeyState& state,
                                              const std::optional<ResetToken>& reset_token) {
  // One result, returned from every path and filled in place: see PartialDecode::finish_into.
  std::optional<UnprotectResult> out;
  // Stays null for packets without an encryption level, which need no key in finish_into.
  const crypto::HeaderKey* key = nullptr;
  const auto level = partial.encryption_level();
  if (level) {
    if (*level == EncryptionLevel::ZeroRtt) {
      if (state.zero_rtt_keys) key = state.zero_rtt_keys->header.get();
    } else {
      const auto& k = state.space(*partial.space());
      if (k) key = k->header.remote.get();
    }
    // No keys for this level yet (or any more): the packet is dropped.
    if (!key) {
      BASE_LOG_DEBUG(kLog, "dropping unexpected packet",
                     base::log::kv("encryption_level", to_string(*level)),
                     base::log::kv("bytes", partial.len()));
      return out;
    }
  }

  bool reset = false;
  const auto bytes = partial.data();
  // The token is compared with the last bytes as received, so this must come before finish_into
  // consumes `partial`, whose buffer `bytes` points into.
  if (reset_token && bytes.size() >= ResetToken::kSize + 5) {
    // Reset tokens are secrets: compared in constant time.
    reset = constant_time_eq(bytes.last(ResetToken::kSize), reset_token->span());
  }
  out.emplace();
  out->stateless_reset = reset;
  if (auto error = std::move(partial).finish_into(key, out->packet)) {
    // A stateless reset only resembles a short-header packet, so its decoding may fail; the result
    // then still goes back with the flag set.
    if (!reset) {
      BASE_LOG_TRACE(kLog, "unable to complete packet decoding: {}", error->to_string());
      out.reset();
    }
  }
  return out;
}

std::expected<std::optional<DecryptResult>, DecryptFailure> decrypt_packet_body(
    Packet& packet, const KeyState& state, PathId path,
    std::optional<std::uint64_t> largest_received) {
  const auto space = packet.header.space();
  // Retry and version negotiation have no packet number space: this is success with an empty
  // value, not a failure.
  if (!space) return std::optional<DecryptResult>();
  if (*space != SpaceId::Data && path != PathId::ZERO) {
    return std::unexpected(
        DecryptFailure{TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                      "multipath packet on non Data packet number space")});
  }
  // Expansion takes the number nearest to the next one due. With 0xff the largest received,
  // `expected` is 0x100, and a 1-byte 0x02 becomes 0x102 rather than 0x02.
  const std::uint64_t expected = largest_received ? *largest_received + 1 : 0;
  const std::uint64_t number = packet.header.number()->expand(expected);
  // Long headers carry no phase bit and are compared as phase 0.
  const bool mismatch =
      packet.header.is_short() ? packet.header.key_phase() != state.key_phase : state.key_phase;

  // One phase bit cannot tell the previous generation from the next, so the packet number decides:
  // with `end` at 100, a mismatched 99 takes the previous key and 100 the next. While previous
  // keys have no `end`, every mismatched 1-RTT packet takes them.
  const crypto::PacketKey* key = nullptr;
  bool candidate_update = false;
  if (packet.header.is_0rtt()) {
    if (!state.zero_rtt_keys) fatal("0-RTT packet without 0-RTT keys");
    key = state.zero_rtt_keys->packet.get();
  } else if (!mismatch || *space != SpaceId::Data) {
    const auto& k = state.space(*space);
    if (!k) fatal("packet space without keys");
    key = k->packet.remote.get();
  } else if (state.previous_keys &&
             (!state.previous_keys->end || number < state.previous_keys->end->first)) {
    key = state.previous_keys->keys.remote.get();
  } else {
    if (!state.next_keys) fatal("next 1-RTT keys missing");
    key = state.next_keys->remote.get();
    candidate_update = true;
  }

  auto n = key->decrypt_in_place(path.value, number, packet.header_data(), packet.payload());
  if (!n) {
    BASE_LOG_TRACE(kLog, "decryption failed with packet number {}", number);
    // Given no TransportError, unlike the failures below, which concern packets that have already
    // passed authentication.
    return std::unexpected(DecryptFailure{});
  }
  // The plaintext is shorter by the tag: the tail is erased inline, where resize calls out for
  // the growing case it never has.
  const std::size_t opened_len = packet.header_len + *n;
  if (opened_len <= packet.buf.size()) {
    packet.buf.erase(packet.buf.begin() + static_cast<std::ptrdiff_t>(opened_len),
                     packet.buf.end());
  } else {
    packet.buf.resize(opened_len);
  }

  // The header is associated data, so these bits are authenticated only once decryption has
  // succeeded; an earlier check could turn a corrupted packet into a protocol error.
  const std::uint8_t reserved = packet.header.is_short() ? 0x18 : 0x0c;
  if (packet.buf[0] & reserved) {
    return std::unexpected(DecryptFailure{
        TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "reserved bits set")});
  }

  DecryptResult r;
  r.number = number;
  // While the previous keys have no `end`, a packet in the current phase shows that the peer has
  // taken up the new keys.
  r.outgoing_key_update_acked = state.previous_keys && !state.previous_keys->end && !mismatch;
  if (candidate_update) {
    // A new generation must begin above every number received so far, and a further update is
    // refused while unsent_since_peer_update is set. Otherwise the update is only reported.
    if ((largest_received && number <= *largest_received) ||
        (state.previous_keys && state.previous_keys->unsent_since_peer_update)) {
      BASE_LOG_TRACE(kLog, "crypto update failed", base::log::kv("packet_number", number),
                     base::log::kv("rx_packet_number", largest_received.value_or(0)),
                     base::log::kv("path_id", path.value));
      return std::unexpected(
          DecryptFailure{TransportError(TransportErrorCode::KEY_UPDATE_ERROR, "")});
    }
    r.incoming_key_update = true;
  }
  return std::optional<DecryptResult>(r);
}

void update_keys(KeyState& state,
                 crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> next_generation,
                 std::optional<std::pair<std::uint64_t, Instant>> end, bool remote) {
  auto& data = state.space(SpaceId::Data);
  if (!data || !state.next_keys) fatal("key update without 1-RTT keys");
  // Moved out first, since the assignments below overwrite both packet keys. The header keys stay
  // in place through an update.
  crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> old{std::move(data->packet.local),
                                                          std::move(data->packet.remote)};
  // Keyed now, while the update is being made, rather than on the first packet it seals.
  data->packet.local = crypto::keyed(std::move(state.next_keys->local));
  data->packet.remote = std::move(state.next_keys->remote);
  state.next_keys = std::move(next_generation);
  // Replaces the generation kept until now, so at most one older set is held.
  state.previous_keys = PreviousKeys{std::move(old), end, remote};
  const std::uint64_t limit = data->packet.local->confidentiality_limit();
  // Floored at 0, where confidentiality_check would ask for an update at every 1-RTT packet.
  state.key_phase_budget =
      limit > KeyState::kKeyUpdateMargin ? limit - KeyState::kKeyUpdateMargin : 0;
  // The phase must flip together with the keys, because PacketBuilder writes it into short headers
  // and the receiving side picks its key by it. The send count is per key and starts over.
  state.key_phase = !state.key_phase;
  state.packets_sent_with_keys[static_cast<std::size_t>(SpaceId::Data)] = 0;
}

}  // namespace quorel_proto
