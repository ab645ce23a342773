// A read from the TUN descriptor as the kernel might hand it over: a virtio-net header and a
// packet. Whatever it holds, the split stays within its buffers; every segment of a TCP/IPv4
// super-packet carries valid checksums and its own length; and coalescing the segments again
// gives writes that split back into exactly those segments, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/tun_offload.hpp"

namespace offload = platform::tun_offload;

namespace {

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool tcp_checksum_ok(const std::vector<std::uint8_t>& s) {
  const std::size_t ihl = std::size_t{s[0] & 0xFu} * 4;
  std::vector<std::uint8_t> pseudo(12 + s.size() - ihl);
  std::memcpy(pseudo.data(), s.data() + 12, 8);
  pseudo[9] = 6;
  pseudo[10] = static_cast<std::uint8_t>((s.size() - ihl) >> 8);
  pseudo[11] = static_cast<std::uint8_t>(s.size() - ihl);
  std::memcpy(pseudo.data() + 12, s.data() + ihl, s.size() - ihl);
  return offload::internet_checksum(pseudo) == 0;
}

struct Collect final : offload::GroBatch::Sink {
  std::vector<std::vector<std::uint8_t>> writes;
  bool write(std::span<const iovec> iov) override {
    std::vector<std::uint8_t> w;
    for (const auto& v : iov) {
      const auto* b = static_cast<const std::uint8_t*>(v.iov_base);
      w.insert(w.end(), b, b + v.iov_len);
    }
    writes.push_back(std::move(w));
    return true;
  }
};

std::vector<std::vector<std::uint8_t>> split_all(std::vector<std::uint8_t>& frame) {
  std::vector<std::vector<std::uint8_t>> out;
  auto g = offload::GsoPacket::parse(frame);
  if (!g) std::abort();  // what the coalescer writes always parses
  for (std::size_t i = 0; i < g->segments(); ++i) {
    std::vector<std::uint8_t> seg(g->max_segment_len());
    seg.resize(g->segment(i, seg));
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > offload::kVirtioNetHdrLen + 0xFFFF) return 0;
  std::vector<std::uint8_t> frame(data, data + size);
  auto g = offload::GsoPacket::parse(frame);
  if (!g) return 0;
  if (!g->is_gso()) {
    if (g->segments() != 1 || g->whole().size() + offload::kVirtioNetHdrLen != size) std::abort();
    return 0;
  }
  // A tiny GSO size makes tens of thousands of segments: a few hundred say as much.
  const std::size_t count = std::min<std::size_t>(g->segments(), 300);
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> seg(g->max_segment_len() + 1, 0xA5);
    const std::size_t n = g->segment(i, std::span<std::uint8_t>(seg).first(g->max_segment_len()));
    if (n > g->max_segment_len() || seg.back() != 0xA5) std::abort();
    seg.resize(n);
    const std::size_t ihl = std::size_t{seg[0] & 0xFu} * 4;
    if (be16(seg.data() + 2) != n) std::abort();
    if (offload::internet_checksum(std::span<const std::uint8_t>(seg).first(ihl)) != 0)
      std::abort();
    if (!tcp_checksum_ok(seg)) std::abort();
    segments.push_back(std::move(seg));
  }
  Collect sink;
  offload::GroBatch batch;
  for (const auto& s : segments) batch.add(s, sink);
  batch.flush(sink);
  std::vector<std::vector<std::uint8_t>> back;
  for (auto& w : sink.writes)
    for (auto& s : split_all(w)) back.push_back(std::move(s));
  if (back != segments) std::abort();
  return 0;
}
