#include "platform/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform::tun_offload {

namespace {

constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08,
                       kTcpAck = 0x10, kTcpUrg = 0x20, kTcpEce = 0x40, kTcpCwr = 0x80;
constexpr std::size_t kMaxIpPacket = 0xFFFF;

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// One's complement sum of `data` taken as native-order 16-bit words, in a 64-bit accumulator
// with end-around carry. Folded and put in network order by `fold`; data must start at an even
// offset of what is summed. The bulk goes into four accumulators, each with its own carry, so
// that the adds of a block do not wait on one another.
std::uint64_t sum(const std::uint8_t* p, std::size_t n, std::uint64_t acc) {
  auto add = [](std::uint64_t& a, std::uint64_t v) {
    a += v;
    a += a < v;
  };
  if (n >= 32) {
    // Four loads into registers: one 32-byte copy went through the stack.
    std::uint64_t a0 = acc, a1 = 0, a2 = 0, a3 = 0;
    do {
      std::uint64_t v0, v1, v2, v3;
      std::memcpy(&v0, p, 8);
      std::memcpy(&v1, p + 8, 8);
      std::memcpy(&v2, p + 16, 8);
      std::memcpy(&v3, p + 24, 8);
      add(a0, v0);
      add(a1, v1);
      add(a2, v2);
      add(a3, v3);
      p += 32;
      n -= 32;
    } while (n >= 32);
    acc = a0;
    add(acc, a1);
    add(acc, a2);
    add(acc, a3);
  }
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    add(acc, v);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    add(acc, v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    add(acc, v);
    p += 2;
    n -= 2;
  }
  if (n) {
    // The odd byte is the high half of a big-endian word padded with zero.
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, pad, 2);
    add(acc, v);
  }
  return acc;
}

// The folded sum as a host-order value of the big-endian 16-bit word it stands for.
std::uint16_t fold(std::uint64_t acc) {
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  auto v = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The TCP pseudo-header's sum: addresses, protocol 6 and the TCP length.
std::uint64_t pseudo_header_sum(const std::uint8_t* ip, std::size_t tcp_len) {
  std::uint8_t tail[4] = {0, 6, static_cast<std::uint8_t>(tcp_len >> 8),
                          static_cast<std::uint8_t>(tcp_len)};
  return sum(tail, 4, sum(ip + 12, 8, 0));
}

void set_ip_checksum(std::uint8_t* ip, std::size_t ip_len) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<std::uint16_t>(~fold(sum(ip, ip_len, 0))));
}

// IPv4 with a valid header length, not a fragment, carrying a whole TCP header; the header
// lengths or false.
bool tcp_ipv4_headers(std::span<const std::uint8_t> p, std::size_t& ip_len, std::size_t& tcp_len) {
  if (p.size() < 40 || p[0] >> 4 != 4) return false;
  ip_len = std::size_t{p[0] & 0x0Fu} * 4;
  if (ip_len < 20 || p[9] != 6) return false;
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return false;  // MF or a fragment offset
  if (p.size() < ip_len + 20) return false;
  tcp_len = static_cast<std::size_t>(p[ip_len + 12] >> 4) * 4;
  return tcp_len >= 20 && p.size() >= ip_len + tcp_len;
}

}  // namespace

VirtioNetHdr read_virtio_hdr(std::span<const std::uint8_t, kVirtioNetHdrLen> b) {
  auto le16 = [&](std::size_t i) { return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8); };
  return VirtioNetHdr{b[0], b[1], le16(2), le16(4), le16(6), le16(8)};
}

void write_virtio_hdr(const VirtioNetHdr& h, std::span<std::uint8_t, kVirtioNetHdrLen> out) {
  auto le16 = [&](std::size_t i, std::uint16_t v) {
    out[i] = static_cast<std::uint8_t>(v);
    out[i + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  out[0] = h.flags;
  out[1] = h.gso_type;
  le16(2, h.hdr_len);
  le16(4, h.gso_size);
  le16(6, h.csum_start);
  le16(8, h.csum_offset);
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  return static_cast<std::uint16_t>(~fold(sum(data.data(), data.size(), 0)));
}

std::string_view to_string(SplitError e) {
  switch (e) {
    case SplitError::TooShort:
      return "shorter than its virtio header";
    case SplitError::UnsupportedGso:
      return "unsupported GSO type";
    case SplitError::BadChecksumOffsets:
      return "checksum offsets outside the packet";
    case SplitError::NotTcpIpv4:
      return "TCP/IPv4 GSO packet without TCP/IPv4 headers";
    case SplitError::BadGsoSize:
      return "GSO size of 0";
  }
  return "unknown split error";
}

// ---- reading ----------------------------------------------------------------------------------

std::expected<GsoPacket, SplitError> GsoPacket::parse(std::span<std::uint8_t> frame) {
  if (frame.size() < kVirtioNetHdrLen) return std::unexpected(SplitError::TooShort);
  const VirtioNetHdr h = read_virtio_hdr(frame.first<kVirtioNetHdrLen>());
  GsoPacket g;
  g.packet_ = frame.subspan(kVirtioNetHdrLen);
  const std::uint8_t type = h.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    if (h.flags & kNeedsCsum) {
      const std::size_t start = h.csum_start, field = start + h.csum_offset;
      if (field + 2 > g.packet_.size() || start >= g.packet_.size() || h.csum_offset % 2)
        return std::unexpected(SplitError::BadChecksumOffsets);
      // The field holds the pseudo-header's sum already.
      std::uint8_t* p = g.packet_.data();
      const std::uint16_t c =
          static_cast<std::uint16_t>(~fold(sum(p + start, g.packet_.size() - start, 0)));
      // A sum that folds to zero goes out as 0xFFFF, as the kernel writes it: to UDP a zero
      // field means that the datagram carries no checksum (RFC 768).
      put16(p + field, c == 0 ? std::uint16_t{0xFFFF} : c);
    }
    return g;
  }
  if (type != kGsoTcpV4) return std::unexpected(SplitError::UnsupportedGso);
  if (h.gso_size == 0) return std::unexpected(SplitError::BadGsoSize);
  std::size_t ip_len = 0, tcp_len = 0;
  if (!tcp_ipv4_headers(g.packet_, ip_len, tcp_len)) return std::unexpected(SplitError::NotTcpIpv4);
  g.ip_len_ = ip_len;
  g.headers_ = ip_len + tcp_len;
  g.gso_size_ = h.gso_size;
  const std::size_t payload = g.packet_.size() - g.headers_;
  g.segments_ = payload == 0 ? 1 : (payload + g.gso_size_ - 1) / g.gso_size_;
  return g;
}

std::size_t GsoPacket::segment(std::size_t i, std::span<std::uint8_t> out) const noexcept {
  if (!is_gso()) {
    std::memcpy(out.data(), packet_.data(), packet_.size());
    return packet_.size();
  }
  const std::uint8_t* in = packet_.data();
  const std::size_t payload = packet_.size() - headers_;
  const std::size_t offset = i * gso_size_;
  const std::size_t len = std::min(gso_size_, payload - std::min(payload, offset));
  const std::size_t total = headers_ + len;
  std::uint8_t* ip = out.data();
  std::uint8_t* tcp = ip + ip_len_;
  std::memcpy(ip, in, headers_);
  std::memcpy(ip + headers_, in + headers_ + offset, len);
  put16(ip + 2, static_cast<std::uint16_t>(total));
  put16(ip + 4, static_cast<std::uint16_t>(get16(in + 4) + i));
  set_ip_checksum(ip, ip_len_);
  put32(tcp + 4, get32(in + ip_len_ + 4) + static_cast<std::uint32_t>(offset));
  std::uint8_t flags = tcp[13];
  if (i + 1 < segments_) flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (i > 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
  tcp[13] = flags;
  put16(tcp + 16, 0);
  const std::size_t tcp_total = total - ip_len_;
  put16(tcp + 16,
        static_cast<std::uint16_t>(~fold(sum(tcp, tcp_total, pseudo_header_sum(ip, tcp_total)))));
  return total;
}

// ---- writing ----------------------------------------------------------------------------------

namespace {

// What a plain data segment of a flow looks like to the coalescer, or false for anything else.
struct Segment {
  std::size_t ip_len = 0, tcp_len = 0, payload = 0;
};
bool data_segment(std::span<const std::uint8_t> p, Segment& s) {
  if (!tcp_ipv4_headers(p, s.ip_len, s.tcp_len)) return false;
  if (get16(p.data() + 2) != p.size()) return false;  // total length must match what is carried
  const std::uint8_t flags = p[s.ip_len + 13];
  if ((flags & ~(kTcpPsh | kTcpEce)) != kTcpAck) return false;
  s.payload = p.size() - s.ip_len - s.tcp_len;
  if (s.payload == 0) return false;
  // The super-packet's checksum is the kernel's to complete, which trusts it: a segment that
  // came with a wrong one is passed on alone for the stack to drop.
  if (fold(sum(p.data(), s.ip_len, 0)) != 0xFFFF) return false;
  const std::uint8_t* tcp = p.data() + s.ip_len;
  const std::size_t tcp_total = p.size() - s.ip_len;
  return fold(sum(tcp, tcp_total, pseudo_header_sum(p.data(), tcp_total))) == 0xFFFF;
}

}  // namespace

void GroBatch::write_single(std::span<const std::uint8_t> packet, Sink& sink) {
  static constexpr std::uint8_t kEmpty[kVirtioNetHdrLen] = {};
  const iovec iov[2] = {{const_cast<std::uint8_t*>(kEmpty), kVirtioNetHdrLen},
                        {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  (void)sink.write(iov);
}

void GroBatch::start(Group& g, std::span<const std::uint8_t> p, std::size_t ip_len,
                     std::size_t tcp_len) {
  g.open = true;
  g.order = next_order_++;
  g.src = get32(p.data() + 12);
  g.dst = get32(p.data() + 16);
  g.ports = get32(p.data() + ip_len);
  g.ip_len = ip_len;
  g.tcp_len = tcp_len;
  g.gso_size = p.size() - ip_len - tcp_len;
  g.payload = g.gso_size;
  g.next_seq = get32(p.data() + ip_len + 4) + static_cast<std::uint32_t>(g.gso_size);
  g.count = 1;
  g.push = (p[ip_len + 13] & kTcpPsh) != 0;
  g.first = p;
  g.iov[1] = {const_cast<std::uint8_t*>(p.data() + ip_len + tcp_len), g.gso_size};
}

void GroBatch::write_group(Group& g, Sink& sink) {
  g.open = false;
  if (g.count == 1) {
    write_single(g.first, sink);
    return;
  }
  const std::size_t headers = g.ip_len + g.tcp_len;
  std::uint8_t* ip = g.head.data() + kVirtioNetHdrLen;
  std::memcpy(ip, g.first.data(), headers);
  const std::size_t total = headers + g.payload;
  put16(ip + 2, static_cast<std::uint16_t>(total));
  set_ip_checksum(ip, g.ip_len);
  std::uint8_t* tcp = ip + g.ip_len;
  if (g.push) tcp[13] |= kTcpPsh;
  // The kernel completes the checksum from the pseudo-header's sum left in the field.
  put16(tcp + 16, fold(pseudo_header_sum(ip, total - g.ip_len)));
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = kGsoTcpV4;
  h.hdr_len = static_cast<std::uint16_t>(headers);
  h.gso_size = static_cast<std::uint16_t>(g.gso_size);
  h.csum_start = static_cast<std::uint16_t>(g.ip_len);
  h.csum_offset = 16;
  write_virtio_hdr(h, std::span<std::uint8_t, kVirtioNetHdrLen>(g.head.data(), kVirtioNetHdrLen));
  g.iov[0] = {g.head.data(), kVirtioNetHdrLen + headers};
  if (sink.write(std::span<const iovec>(g.iov.data(), 1 + g.count))) return;
  // Every member carries the same headers in front of its payload.
  for (std::size_t i = 1; i <= g.count; ++i) {
    const auto* payload = static_cast<const std::uint8_t*>(g.iov[i].iov_base);
    write_single({payload - headers, headers + g.iov[i].iov_len}, sink);
  }
}

void GroBatch::add(std::span<const std::uint8_t> p, Sink& sink) {
  Segment s;
  if (!data_segment(p, s)) {
    flush(sink);
    write_single(p, sink);
    return;
  }
  const std::uint32_t src = get32(p.data() + 12), dst = get32(p.data() + 16);
  const std::uint32_t ports = get32(p.data() + s.ip_len);
  Group* free_slot = nullptr;
  Group* oldest = nullptr;
  for (auto& g : groups_) {
    if (!g.open) {
      if (!free_slot) free_slot = &g;
      continue;
    }
    if (!oldest || g.order < oldest->order) oldest = &g;
    if (g.src != src || g.dst != dst || g.ports != ports) continue;
    const std::uint8_t* a = g.first.data();
    const std::uint8_t* b = p.data();
    const std::size_t headers = s.ip_len + s.tcp_len;
    const bool fits = s.ip_len == g.ip_len && s.tcp_len == g.tcp_len && !g.push &&
                      s.payload <= g.gso_size && g.payload == g.count * g.gso_size &&
                      g.count < kMaxSegments && headers + g.payload + s.payload <= kMaxIpPacket &&
                      get32(b + s.ip_len + 4) == g.next_seq &&
                      // Same type of service, flags (DF), TTL; same acknowledgement, flags other
                      // than PSH, window; same IP and TCP options.
                      a[1] == b[1] && a[6] == b[6] && a[8] == b[8] &&
                      std::memcmp(a + 20, b + 20, s.ip_len - 20) == 0 &&
                      std::memcmp(a + s.ip_len + 8, b + s.ip_len + 8, 5) == 0 &&
                      ((a[s.ip_len + 13] ^ b[s.ip_len + 13]) & ~kTcpPsh) == 0 &&
                      std::memcmp(a + s.ip_len + 14, b + s.ip_len + 14, 2) == 0 &&
                      std::memcmp(a + s.ip_len + 18, b + s.ip_len + 18, s.tcp_len - 18) == 0;
    if (!fits) {
      write_group(g, sink);
      start(g, p, s.ip_len, s.tcp_len);
      return;
    }
    g.iov[1 + g.count] = {const_cast<std::uint8_t*>(b + headers), s.payload};
    g.count += 1;
    g.payload += s.payload;
    g.next_seq += static_cast<std::uint32_t>(s.payload);
    if (b[s.ip_len + 13] & kTcpPsh) g.push = true;
    // A short segment or a push ends what the group may take.
    if (g.push || s.payload < g.gso_size) write_group(g, sink);
    return;
  }
  if (!free_slot) {
    write_group(*oldest, sink);
    free_slot = oldest;
  }
  start(*free_slot, p, s.ip_len, s.tcp_len);
}

void GroBatch::flush(Sink& sink) {
  for (;;) {
    Group* oldest = nullptr;
    for (auto& g : groups_)
      if (g.open && (!oldest || g.order < oldest->order)) oldest = &g;
    if (!oldest) return;
    write_group(*oldest, sink);
  }
}

}  // namespace platform::tun_offload
