// ICMP of the gateway: the checks of a peer's ICMP packet, the Echo request as it leaves on the
// raw socket with a translated identifier, the session table that maps the target's Echo reply
// back to its peer, and the IPv4 Echo reply returned to the peer.
//
// Pure; the session table belongs to the raw ICMP worker alone (no lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

namespace tavrine_agent::agent::gateway::userspace::icmp {

using ReplyContext = firewall::RouteContext;

struct EchoTranslation {
  std::uint32_t src = 0;  // the peer-side source of the request
  std::uint32_t dst = 0;  // the target
  std::uint16_t original_id = 0;
  std::uint16_t translated_id = 0;
  std::uint16_t sequence = 0;
};

struct PreparedEchoRequest {
  std::vector<std::uint8_t> message;  // ICMP header and data
  EchoTranslation translation;
};
struct PreparedIcmpMessage {
  std::vector<std::uint8_t> message;
  std::uint32_t src = 0, dst = 0;
  std::uint8_t icmp_type = 0, icmp_code = 0;
};
struct RawEchoReply {
  std::span<const std::uint8_t> data;  // after the 8-byte ICMP header
  std::uint32_t src = 0;
  std::uint16_t identifier = 0, sequence = 0;
};

// The checks every peer's ICMP packet passes: version 4 with a header of 5 to 15 words within
// the packet, protocol 1, not a fragment, 8 or more ICMP bytes, and the Timestamp length rule.
bool icmp_packet_ok(std::span<const std::uint8_t> packet);

// An Echo request (type 8, code 0) re-headed with `translated_id`; none for anything else.
std::optional<PreparedEchoRequest> prepare_echo_request(std::span<const std::uint8_t> packet,
                                                        std::uint16_t translated_id);
// Any other message, copied unchanged.
std::optional<PreparedIcmpMessage> prepare_icmp_message(std::span<const std::uint8_t> packet);
// An Echo reply received on the raw socket, with or without its IPv4 header; `sender` is the
// datagram's source address (for a bare message).
std::optional<RawEchoReply> parse_raw_echo_reply(std::span<const std::uint8_t> datagram,
                                                 std::optional<std::uint32_t> sender);
// The Echo reply from the translation's `dst` to its `src` with the original identifier; none
// past the IPv4 maximum.
std::optional<Bytes> build_echo_reply_packet(const EchoTranslation& t,
                                             std::span<const std::uint8_t> data);

// The ping fallback's reply, made from the peer's own request.
struct SyntheticEchoReply {
  Bytes packet;
  std::uint32_t src = 0, dst = 0;
  std::uint16_t identifier = 0, sequence = 0;
};
std::optional<SyntheticEchoReply> build_synthetic_echo_reply(std::span<const std::uint8_t> packet);

struct IcmpSession {
  base::Instant expires_at{};
  ReplyContext reply_context;
  PubKey peer;
  EchoTranslation translation;
};

// Echo requests sent and not yet answered, by translated identifier; at most 4096 in all and
// 256 per peer.
class IcmpSessionTable {
 public:
  static constexpr std::size_t kMaxSessions = 4096;
  static constexpr std::size_t kMaxPerPeer = 256;
  static constexpr auto kLifetime = std::chrono::seconds(5);

  // A free identifier for the peer, or none at a limit. It is not reserved.
  std::optional<std::uint16_t> allocate_translated_id(const PubKey& peer);
  void insert(const PubKey& peer, ReplyContext reply_context, const EchoTranslation& t,
              base::Instant now);
  std::optional<IcmpSession> remove(std::uint16_t translated_id);
  // The session of the reply's identifier when its target and sequence match; removed.
  std::optional<IcmpSession> take_matching(const RawEchoReply& reply);
  void expire(base::Instant now);
  std::size_t size() const { return sessions_.size(); }
  std::size_t peer_count(const PubKey& peer) const;

 private:
  std::unordered_map<std::uint16_t, IcmpSession> sessions_;
  std::unordered_map<PubKey, std::uint64_t, PeerHash> peer_counts_;
  std::uint16_t next_translated_id_ = 0;
};

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
