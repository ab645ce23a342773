#include "tavrine-agent/agent/gateway/userspace/tcp/segment.hpp"

#include <cstring>
#include <vector>

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

struct Lengths {
  std::size_t header = 0, total = 0, tcp_header = 0;
};

// IPv4 with TCP whose lengths are consistent; the checksums are not looked at.
std::optional<Lengths> tcp_lengths(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
  std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  if (h < 20 || h > p.size() || p[9] != kProtoTcp) return std::nullopt;
  std::size_t total = be16(p, 2);
  if (total < h || total > p.size() || total - h < 20) return std::nullopt;
  std::size_t th = static_cast<std::size_t>(p[h + 12] >> 4) * 4;
  if (th < 20 || th > total - h) return std::nullopt;
  return Lengths{h, total, th};
}

}  // namespace

std::optional<Bytes> build_stray_reset(std::span<const std::uint8_t> p) {
  auto l = tcp_lengths(p);
  if (!l || is_fragment(p)) return std::nullopt;
  if (checksum_fold(checksum_add(0, p.first(l->header))) != 0) return std::nullopt;
  if (!tcp_checksum_ok(p, l->header, l->total)) return std::nullopt;
  const std::size_t h = l->header;
  std::uint8_t flags = p[h + 13];
  if (flags & kRst) return std::nullopt;
  std::vector<std::uint8_t> r(40, 0);
  write_ipv4_header(r, 40, kProtoTcp, be32(p, 16), be32(p, 12));
  put16(r, 20, be16(p, h + 2));
  put16(r, 22, be16(p, h));
  std::uint8_t out_flags = kRst;
  if (flags & kAck) {
    put32(r, 24, be32(p, h + 8));
  } else {
    std::uint32_t len = static_cast<std::uint32_t>(l->total - h - l->tcp_header);
    if (flags & kSyn) ++len;
    if (flags & kFin) ++len;
    put32(r, 24, 0);
    put32(r, 28, be32(p, h + 4) + len);
    out_flags |= kAck;
  }
  r[32] = 5 << 4;
  r[33] = out_flags;
  write_transport_checksum(r, 20, 40);
  return Bytes(std::move(r));
}

bool StrayResetBudget::take(base::Instant now) {
  auto elapsed = now > last_refill ? now - last_refill : base::Duration::zero();
  auto steps = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 10'000'000);
  if (tokens + steps >= kTokens) {
    tokens = kTokens;
    last_refill = now;
  } else {
    tokens += static_cast<std::uint32_t>(steps);
    last_refill += std::chrono::duration_cast<base::Duration>(kStep * steps);
  }
  if (tokens == 0) return false;
  --tokens;
  return true;
}

std::optional<Bytes> clamp_syn_mss(std::span<const std::uint8_t> p, std::uint16_t mtu) {
  if (mtu < 52) return std::nullopt;
  auto l = tcp_lengths(p);
  if (!l) return std::nullopt;
  const std::size_t h = l->header;
  if (!(p[h + 13] & kSyn)) return std::nullopt;
  const std::uint16_t limit = static_cast<std::uint16_t>(mtu - 52);
  std::optional<std::size_t> mss_at;
  bool timestamps = false;
  for_each_tcp_option(p, h + 20, h + l->tcp_header,
                      [&](std::uint8_t kind, std::size_t at, std::uint8_t len) {
                        if (kind == 2 && len == 4) mss_at = at + 2;
                        if (kind == 8 && len == 10) timestamps = true;
                      });
  if (!mss_at || !timestamps || be16(p, *mss_at) <= limit) return std::nullopt;
  std::vector<std::uint8_t> copy(p.begin(), p.end());
  put16(copy, *mss_at, limit);
  write_transport_checksum(copy, h, l->total);
  return Bytes(std::move(copy));
}

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
