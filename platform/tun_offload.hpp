// The Linux TUN driver's offloads as the Wintun backing uses them (IFF_VNET_HDR with TSO and
// checksum offload): every packet crosses the descriptor behind a virtio-net header.
//
// Reading: the kernel hands over TCP/IPv4 super-packets of up to 64 KiB (one per TSO send) and
// packets whose transport checksum it left to us. `GsoPacket` turns one such read into the
// packets it stands for: path-MTU segments, each with its own IPv4 total length, identification
// (the first one's plus the segment's index), header checksum, TCP sequence number and TCP
// checksum; FIN and PSH stay on the last segment only, CWR on the first only.
//
// Writing: `GroBatch` coalesces consecutive in-order TCP segments of one flow into a single
// super-packet written with a GSO header, so the receiving stack handles 64 KiB at a time; every
// other packet is written on its own behind an empty header. Packets keep their order within a
// flow; anything that is not a plain data segment first writes out every open group.
//
// Pure and allocation-free; a `GroBatch` belongs to one thread at a time.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace platform::tun_offload {

// struct virtio_net_hdr, little-endian on the wire of the descriptor.
inline constexpr std::size_t kVirtioNetHdrLen = 10;
inline constexpr std::uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
VirtioNetHdr read_virtio_hdr(std::span<const std::uint8_t, kVirtioNetHdrLen> bytes);
void write_virtio_hdr(const VirtioNetHdr& hdr, std::span<std::uint8_t, kVirtioNetHdrLen> out);

// The Internet checksum (RFC 1071) of `data`, complemented, as it is stored big-endian.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

enum class SplitError : std::uint8_t {
  TooShort,            // shorter than the virtio header
  UnsupportedGso,      // a GSO type other than TCP over IPv4
  BadChecksumOffsets,  // the checksum to complete lies outside the packet
  NotTcpIpv4,          // a TCP/IPv4 GSO packet whose headers are not TCP over IPv4
  BadGsoSize,          // a GSO size of 0
};
std::string_view to_string(SplitError e);

// One read from the descriptor: the virtio header and the packet behind it.
class GsoPacket {
 public:
  // Checks the header against the packet. A packet without GSO has its checksum completed here,
  // in place; a GSO packet is left as it is and split by `segment`.
  static std::expected<GsoPacket, SplitError> parse(std::span<std::uint8_t> frame);

  // The packets it stands for: 1 without GSO.
  std::size_t segments() const noexcept { return segments_; }
  // Without GSO: the packet itself (within the frame).
  std::span<const std::uint8_t> whole() const noexcept { return packet_; }
  // Segment `i` (below `segments()`) written into `out`, which holds at least
  // `max_segment_len()` bytes; its length.
  std::size_t segment(std::size_t i, std::span<std::uint8_t> out) const noexcept;
  std::size_t max_segment_len() const noexcept {
    return is_gso() ? headers_ + gso_size_ : packet_.size();
  }
  bool is_gso() const noexcept { return gso_size_ != 0; }

 private:
  std::span<std::uint8_t> packet_;
  std::size_t segments_ = 1;
  std::size_t ip_len_ = 0;   // IPv4 header length (GSO only)
  std::size_t headers_ = 0;  // IPv4 + TCP header length (GSO only)
  std::size_t gso_size_ = 0;
};

// Coalesces the packets of one batch written to the device. `Sink` is called with the iovecs of
// each write (virtio header first); the memory they point to lives until `add`, `flush` or the
// batch's destruction returns, and the packets given to `add` must live until `flush`.
//
// About 10 KiB, and cheap to make: a group's header and iovec slots are written before they are
// read, so a batch may live on the stack of the call that writes.
class GroBatch {
 public:
  struct Sink {
    // False when the device refused the write; a refused super-packet is written again as the
    // packets it was made of.
    virtual bool write(std::span<const iovec> iov) = 0;

   protected:
    ~Sink() = default;
  };
  static constexpr std::size_t kMaxGroups = 8;
  static constexpr std::size_t kMaxSegments = 64;

  void add(std::span<const std::uint8_t> packet, Sink& sink);
  // Writes every open group.
  void flush(Sink& sink);

 private:
  struct Group {
    bool open = false;
    std::uint64_t order = 0;
    std::uint32_t src = 0, dst = 0;
    std::uint32_t ports = 0;
    std::uint32_t next_seq = 0;
    std::size_t ip_len = 0, tcp_len = 0;
    std::size_t gso_size = 0;
    std::size_t payload = 0;
    std::size_t count = 0;
    bool push = false;
    std::span<const std::uint8_t> first;
    // Virtio header and the rewritten headers, then one iovec per payload: left unset, as a
    // group fills them before it writes.
    std::array<std::uint8_t, kVirtioNetHdrLen + 120> head;
    std::array<iovec, 1 + kMaxSegments> iov;
  };
  void start(Group& g, std::span<const std::uint8_t> packet, std::size_t ip_len,
             std::size_t tcp_len);
  void write_group(Group& g, Sink& sink);
  static void write_single(std::span<const std::uint8_t> packet, Sink& sink);

  std::array<Group, kMaxGroups> groups_;
  std::uint64_t next_order_ = 0;
};

}  // namespace platform::tun_offload
