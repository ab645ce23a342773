#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

#include <algorithm>
#include <cstring>

namespace tavrine_agent::agent::gateway::userspace {

bool prefix_covers(const Ipv4Net& net, std::uint32_t addr) {
  std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix);
  std::uint32_t low = net.addr.to_u32() & mask;
  std::uint32_t high = low | ~mask;
  return low <= addr && addr <= high;
}

bool forwarding_contains(const ForwardingSet& set, std::uint32_t addr) {
  return std::any_of(set.begin(), set.end(),
                     [&](const Ipv4Net& n) { return prefix_covers(n, addr); });
}

std::size_t PeerHash::operator()(const PubKey& k) const noexcept {
  std::uint64_t w;
  std::memcpy(&w, k.bytes().data(), 8);
  return static_cast<std::size_t>(w * 0x9e3779b97f4a7c15ull);
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
  };
  std::uint64_t w = 0;
  std::memcpy(&w, k.peer.bytes().data(), 8);
  mix(w);
  std::memcpy(&w, k.peer.bytes().data() + 8, 8);
  mix(w);
  mix(std::uint64_t{k.src} << 16 | k.src_port);
  mix(std::uint64_t{k.dst} << 16 | k.dst_port);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::uint64_t acc = sum;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    w = __builtin_bswap64(w);
    acc += (w >> 48) + ((w >> 32) & 0xffff) + ((w >> 16) & 0xffff) + (w & 0xffff);
  }
  for (; i + 1 < data.size(); i += 2) acc += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (i < data.size()) acc += std::uint32_t{data[i]} << 8;
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksum_fold(std::uint32_t sum) {
  std::uint64_t s = sum;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s & 0xffff);
}

std::uint32_t pseudo_header_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
                                std::size_t length) {
  std::uint64_t s = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol +
                    static_cast<std::uint64_t>(length);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

void write_ipv4_checksum(std::span<std::uint8_t> packet, std::size_t header_len) {
  packet[10] = packet[11] = 0;
  put16(packet, 10, checksum_fold(checksum_add(0, packet.first(header_len))));
}

void write_transport_checksum(std::span<std::uint8_t> packet, std::size_t header_len,
                              std::size_t total_len) {
  std::uint8_t proto = packet[9];
  std::size_t field = header_len + (proto == kProtoTcp ? 16 : 6);
  packet[field] = packet[field + 1] = 0;
  std::size_t len = total_len - header_len;
  std::uint32_t sum = pseudo_header_sum(be32(packet, 12), be32(packet, 16), proto, len);
  std::uint16_t c = checksum_fold(checksum_add(sum, packet.subspan(header_len, len)));
  if (proto == kProtoUdp && c == 0) c = 0xffff;
  put16(packet, field, c);
}

bool tcp_checksum_ok(std::span<const std::uint8_t> packet, std::size_t header_len,
                     std::size_t total_len) {
  std::size_t len = total_len - header_len;
  std::uint32_t sum = pseudo_header_sum(be32(packet, 12), be32(packet, 16), kProtoTcp, len);
  // The checksum field is part of the sum: a right one folds to 0.
  return checksum_fold(checksum_add(sum, packet.subspan(header_len, len))) == 0;
}

namespace {

// Header length within total length within the packet; the total length, or none.
std::optional<std::size_t> total_length(std::span<const std::uint8_t> p, std::size_t h) {
  if (p.size() < 20) return std::nullopt;
  std::size_t total = be16(p, 2);
  if (h > total || total > p.size()) return std::nullopt;
  return total;
}

}  // namespace

std::optional<ParsedTcp> parse_tcp_segment(std::span<const std::uint8_t> p, std::size_t h) {
  if (p.size() < 20 || p[9] != kProtoTcp || is_fragment(p)) return std::nullopt;
  auto total = total_length(p, h);
  if (!total) return std::nullopt;
  std::size_t seg = *total - h;
  if (seg < 20) return std::nullopt;
  std::size_t offset = p[h + 12] >> 4;
  if (offset < 5 || offset * 4 > seg) return std::nullopt;
  if (!tcp_checksum_ok(p, h, *total)) return std::nullopt;
  ParsedTcp out;
  out.key.src = be32(p, 12);
  out.key.dst = be32(p, 16);
  out.key.src_port = be16(p, h);
  out.key.dst_port = be16(p, h + 2);
  std::uint8_t flags = p[h + 13];
  out.bare_syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  return out;
}

std::optional<ParsedUdp> parse_udp_datagram(std::span<const std::uint8_t> p, std::size_t h) {
  if (p.size() < 20 || is_fragment(p)) return std::nullopt;
  auto total = total_length(p, h);
  if (!total) return std::nullopt;
  std::size_t len = *total - h;
  if (len < 8 || be16(p, h + 4) != len) return std::nullopt;
  ParsedUdp out;
  out.key.src = be32(p, 12);
  out.key.dst = be32(p, 16);
  out.key.src_port = be16(p, h);
  out.key.dst_port = be16(p, h + 2);
  out.payload_offset = h + 8;
  out.payload_len = len - 8;
  return out;
}

std::optional<ParsedIcmp> parse_icmp_message(std::span<const std::uint8_t> p, std::size_t h) {
  if (p.size() < h || is_fragment(p)) return std::nullopt;
  std::size_t len = p.size() - h;
  if (len < 8) return std::nullopt;
  ParsedIcmp m{p[h], p[h + 1], be16(p, h + 4), be16(p, h + 6)};
  if ((m.type == 13 || m.type == 14) && m.code == 0 && len != 20) return std::nullopt;
  return m;
}

namespace {
std::atomic<std::uint16_t> fragment_id_counter{0};
}  // namespace

std::uint16_t take_fragment_id() {
  return fragment_id_counter.fetch_add(1, std::memory_order_relaxed);
}

void write_ipv4_header(std::span<std::uint8_t> out, std::size_t total_len, std::uint8_t protocol,
                       std::uint32_t src, std::uint32_t dst) {
  out[0] = 0x45;
  out[1] = 0;
  put16(out, 2, static_cast<std::uint16_t>(total_len));
  put16(out, 4, 0);
  put16(out, 6, 0x4000);
  out[8] = 64;
  out[9] = protocol;
  put32(out, 12, src);
  put32(out, 16, dst);
  write_ipv4_checksum(out, 20);
}

std::expected<std::vector<Bytes>, std::string> fragment_ipv4(std::span<const std::uint8_t> packet,
                                                             std::uint16_t mtu,
                                                             std::optional<std::uint16_t> id) {
  if (packet.size() < 20 || packet[0] >> 4 != 4 || (packet[0] & 0x0f) < 5)
    return std::unexpected(std::string("invalid IPv4 header"));
  std::size_t h = std::size_t{packet[0] & 0x0fu} * 4;
  if (h > packet.size()) return std::unexpected(std::string("invalid IPv4 header"));
  if (mtu < h || ((mtu - h) & ~std::size_t{7}) == 0)
    return std::unexpected(std::string("MTU too small for IPv4 fragmentation"));
  std::size_t step = (mtu - h) & ~std::size_t{7};
  std::size_t total = be16(packet, 2);
  if (total < h || total > packet.size())
    return std::unexpected(std::string("invalid IPv4 total length"));
  if (!id) id = take_fragment_id();
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < total - h; at += step) {
    std::size_t n = std::min(step, total - h - at);
    std::vector<std::uint8_t> frag(h + n);
    std::memcpy(frag.data(), packet.data(), h);
    std::memcpy(frag.data() + h, packet.data() + h + at, n);
    put16(frag, 2, static_cast<std::uint16_t>(h + n));
    put16(frag, 4, *id);
    bool more = at + n < total - h;
    put16(frag, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (at / 8)));
    write_ipv4_checksum(frag, h);
    out.emplace_back(std::move(frag));
  }
  return out;
}

std::expected<std::vector<Bytes>, std::string> build_udp_response_packets(
    const FlowKey& key, std::span<const std::uint8_t> payload, std::uint16_t mtu) {
  if (payload.size() > 65535 - 28)
    return std::unexpected(std::string("UDP payload too large for an IPv4 packet"));
  std::size_t total = 28 + payload.size();
  std::vector<std::uint8_t> p(total);
  write_ipv4_header(p, total, kProtoUdp, key.dst, key.src);
  put16(p, 20, key.dst_port);
  put16(p, 22, key.src_port);
  put16(p, 24, static_cast<std::uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(p.data() + 28, payload.data(), payload.size());
  write_transport_checksum(p, 20, total);
  if (total <= mtu) {
    std::vector<Bytes> one;
    one.emplace_back(std::move(p));
    return one;
  }
  return fragment_ipv4(p, mtu, std::nullopt);
}

}  // namespace tavrine_agent::agent::gateway::userspace
