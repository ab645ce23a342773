#include "tavrine-agent/agent/gateway/userspace/icmp/icmp.hpp"

#include <cstring>

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

bool timestamp_length_ok(std::span<const std::uint8_t> msg) {
  return !((msg[0] == 13 || msg[0] == 14) && msg[1] == 0 && msg.size() != 20);
}

std::size_t header_len(std::span<const std::uint8_t> p) {
  return std::size_t{p[0] & 0x0fu} * 4;
}

}  // namespace

bool icmp_packet_ok(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || p[0] < 0x45 || p[0] > 0x4f) return false;
  std::size_t h = header_len(p);
  if (p.size() < h || p[9] != kProtoIcmp || is_fragment(p)) return false;
  if (p.size() - h < 8) return false;
  return timestamp_length_ok(p.subspan(h));
}

std::optional<PreparedEchoRequest> prepare_echo_request(std::span<const std::uint8_t> p,
                                                        std::uint16_t translated_id) {
  if (!icmp_packet_ok(p)) return std::nullopt;
  auto msg = p.subspan(header_len(p));
  if (msg[0] != 8 || msg[1] != 0) return std::nullopt;
  PreparedEchoRequest out;
  out.message.assign(msg.begin(), msg.end());
  out.message[2] = out.message[3] = 0;
  put16(out.message, 4, translated_id);
  put16(out.message, 2, checksum_fold(checksum_add(0, out.message)));
  out.translation = {be32(p, 12), be32(p, 16), be16(msg, 4), translated_id, be16(msg, 6)};
  return out;
}

std::optional<PreparedIcmpMessage> prepare_icmp_message(std::span<const std::uint8_t> p) {
  if (!icmp_packet_ok(p)) return std::nullopt;
  auto msg = p.subspan(header_len(p));
  if (msg[0] == 8 && msg[1] == 0) return std::nullopt;
  return PreparedIcmpMessage{{msg.begin(), msg.end()}, be32(p, 12), be32(p, 16), msg[0], msg[1]};
}

std::optional<RawEchoReply> parse_raw_echo_reply(std::span<const std::uint8_t> d,
                                                 std::optional<std::uint32_t> sender) {
  std::span<const std::uint8_t> msg;
  std::uint32_t src = 0;
  if (!d.empty() && d[0] >> 4 == 4) {
    if (d.size() < 20) return std::nullopt;
    std::size_t h = header_len(d);
    if (h < 20 || d.size() < h || d[9] != kProtoIcmp || d.size() - h < 8) return std::nullopt;
    src = be32(d, 12);
    msg = d.subspan(h);
  } else {
    if (!sender || d.size() < 8) return std::nullopt;
    src = *sender;
    msg = d;
  }
  if (!timestamp_length_ok(msg) || msg[0] != 0 || msg[1] != 0) return std::nullopt;
  return RawEchoReply{msg.subspan(8), src, be16(msg, 4), be16(msg, 6)};
}

std::optional<Bytes> build_echo_reply_packet(const EchoTranslation& t,
                                             std::span<const std::uint8_t> data) {
  if (data.size() > 65535 - 28) return std::nullopt;
  std::vector<std::uint8_t> p(28 + data.size());
  write_ipv4_header(p, p.size(), kProtoIcmp, t.dst, t.src);
  p[20] = 0;
  p[21] = 0;
  put16(p, 24, t.original_id);
  put16(p, 26, t.sequence);
  if (!data.empty()) std::memcpy(p.data() + 28, data.data(), data.size());
  put16(p, 22, checksum_fold(checksum_add(0, std::span(p).subspan(20))));
  return Bytes(std::move(p));
}

std::optional<SyntheticEchoReply> build_synthetic_echo_reply(std::span<const std::uint8_t> p) {
  if (!icmp_packet_ok(p)) return std::nullopt;
  auto msg = p.subspan(header_len(p));
  if (msg[0] != 8 || msg[1] != 0) return std::nullopt;
  EchoTranslation t{be32(p, 12), be32(p, 16), be16(msg, 4), be16(msg, 4), be16(msg, 6)};
  auto packet = build_echo_reply_packet(t, msg.subspan(8));
  if (!packet) return std::nullopt;
  return SyntheticEchoReply{std::move(*packet), t.src, t.dst, t.original_id, t.sequence};
}

std::optional<std::uint16_t> IcmpSessionTable::allocate_translated_id(const PubKey& peer) {
  if (sessions_.size() >= kMaxSessions) return std::nullopt;
  if (peer_count(peer) >= kMaxPerPeer) return std::nullopt;
  std::uint16_t id = next_translated_id_;
  for (std::uint32_t tried = 0; tried < 65536; ++tried, ++id) {
    if (!sessions_.contains(id)) {
      next_translated_id_ = static_cast<std::uint16_t>(id + 1);
      return id;
    }
  }
  return std::nullopt;
}

void IcmpSessionTable::insert(const PubKey& peer, ReplyContext reply_context,
                              const EchoTranslation& t, base::Instant now) {
  remove(t.translated_id);
  sessions_.insert_or_assign(t.translated_id,
                             IcmpSession{now + kLifetime, std::move(reply_context), peer, t});
  peer_counts_[peer] += 1;
}

std::optional<IcmpSession> IcmpSessionTable::remove(std::uint16_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  IcmpSession s = std::move(it->second);
  sessions_.erase(it);
  if (auto c = peer_counts_.find(s.peer); c != peer_counts_.end() && --c->second == 0)
    peer_counts_.erase(c);
  return s;
}

std::optional<IcmpSession> IcmpSessionTable::take_matching(const RawEchoReply& reply) {
  auto it = sessions_.find(reply.identifier);
  if (it == sessions_.end() || it->second.translation.dst != reply.src ||
      it->second.translation.sequence != reply.sequence)
    return std::nullopt;
  return remove(reply.identifier);
}

void IcmpSessionTable::expire(base::Instant now) {
  std::vector<std::uint16_t> due;
  for (const auto& [id, s] : sessions_)
    if (s.expires_at <= now) due.push_back(id);
  for (auto id : due) remove(id);
}

std::size_t IcmpSessionTable::peer_count(const PubKey& peer) const {
  auto it = peer_counts_.find(peer);
  return it == peer_counts_.end() ? 0 : static_cast<std::size_t>(it->second);
}

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
