// Test helper: a builder of the peer's IPv4 packets (TCP with options, UDP, ICMP), checksums
// right unless a test spoils them, and readers of what the gateway answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

namespace tavrine_agent::agent::gateway::userspace::testing {

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | b << 16 | c << 8 | d;
}

// A peer key of 32 equal bytes.
inline PubKey peer_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return PubKey(k);
}
inline Ipv4Net net(std::uint32_t addr, std::uint8_t prefix) {
  return Ipv4Net{base::Ipv4Addr::from_u32(addr), prefix};
}
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct TcpSpec {
  std::uint32_t src = ip(10, 77, 0, 1), dst = ip(203, 0, 113, 5);
  std::uint16_t sport = 40000, dport = 80;
  std::uint32_t seq = 1000, ack = 0;
  std::uint8_t flags = kSyn;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> options;  // padded to a multiple of 4
  std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> tcp_packet(const TcpSpec& s) {
  std::vector<std::uint8_t> opts = s.options;
  while (opts.size() % 4) opts.push_back(0);
  std::size_t th = 20 + opts.size();
  std::size_t total = 20 + th + s.payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(total));
  p[8] = 64;
  p[9] = kProtoTcp;
  put32(p, 12, s.src);
  put32(p, 16, s.dst);
  write_ipv4_checksum(p, 20);
  put16(p, 20, s.sport);
  put16(p, 22, s.dport);
  put32(p, 24, s.seq);
  put32(p, 28, s.ack);
  p[32] = static_cast<std::uint8_t>((th / 4) << 4);
  p[33] = s.flags;
  put16(p, 34, s.window);
  std::copy(opts.begin(), opts.end(), p.begin() + 40);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + 20 + th);
  write_transport_checksum(p, 20, total);
  return p;
}

inline std::vector<std::uint8_t> mss_option(std::uint16_t mss) {
  return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}
inline std::vector<std::uint8_t> timestamps_option(std::uint32_t val, std::uint32_t ecr) {
  std::vector<std::uint8_t> o{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(o, 4, val);
  put32(o, 8, ecr);
  return o;
}
inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> udp_packet(std::uint32_t src, std::uint16_t sport,
                                            std::uint32_t dst, std::uint16_t dport,
                                            std::span<const std::uint8_t> payload) {
  std::size_t total = 28 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  write_ipv4_header(p, total, kProtoUdp, src, dst);
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  write_transport_checksum(p, 20, total);
  return p;
}

inline std::vector<std::uint8_t> icmp_packet(std::uint32_t src, std::uint32_t dst,
                                             std::uint8_t type, std::uint8_t code, std::uint16_t id,
                                             std::uint16_t seq,
                                             std::span<const std::uint8_t> data = {}) {
  std::size_t total = 28 + data.size();
  std::vector<std::uint8_t> p(total, 0);
  write_ipv4_header(p, total, kProtoIcmp, src, dst);
  p[20] = type;
  p[21] = code;
  put16(p, 24, id);
  put16(p, 26, seq);
  std::copy(data.begin(), data.end(), p.begin() + 28);
  put16(p, 22, checksum_fold(checksum_add(0, std::span(p).subspan(20))));
  return p;
}

// The TCP fields of a packet the gateway emitted.
struct TcpView {
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::size_t payload_len = 0;
  std::vector<std::uint8_t> options;
};
inline TcpView tcp_view(std::span<const std::uint8_t> p) {
  TcpView v;
  std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  v.src = be32(p, 12);
  v.dst = be32(p, 16);
  v.sport = be16(p, h);
  v.dport = be16(p, h + 2);
  v.seq = be32(p, h + 4);
  v.ack = be32(p, h + 8);
  std::size_t th = static_cast<std::size_t>(p[h + 12] >> 4) * 4;
  v.flags = p[h + 13];
  v.window = be16(p, h + 14);
  v.options.assign(p.begin() + h + 20, p.begin() + h + th);
  v.payload_len = be16(p, 2) - h - th;
  return v;
}

}  // namespace tavrine_agent::agent::gateway::userspace::testing
