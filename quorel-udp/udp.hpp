// The UDP socket layer under QUIC: one configured, non-blocking, unconnected UDP socket that
// receives datagrams with their metadata (source, local destination address, arrival interface,
// ECN bits, coalesced segment size) and sends single datagrams or segmentation-offload batches
// with source-address, ECN and segment-size control messages.
//
// `UdpSocketState` remembers which options the kernel accepted; the socket itself stays owned by
// the caller (the runtime binding registers it with the reactor and arms readiness before it
// calls `recv`/`send`).
//
// Threads: `recv` is called by one task at a time (the endpoint driver); `send` may be called by
// several senders on different threads at once. The capability flags never change after
// creation; `max_gso_segments` drops once, from the probed limit to 1, when offload fails.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"

namespace quorel_udp {

// ---- addresses ------------------------------------------------------------------------------

using base::IpAddr;
using base::Ipv4Addr;
using base::Ipv6Addr;
using base::SocketAddr;
using base::to_string;

// ---- records exchanged with the QUIC layer --------------------------------------------------

// The two ECN bits of the IP header with their header values; Not-ECT is an absent codepoint.
enum class EcnCodepoint : std::uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };

// The low two bits of a TOS / traffic-class byte; 0 (Not-ECT) gives none.
std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits);
// "Ect0", "Ect1", "Ce".
std::string_view to_string(EcnCodepoint ecn);

// One outgoing datagram, or a batch of equal-sized datagrams for segmentation offload. Borrowed
// by `send` for one call.
struct Transmit {
  SocketAddr destination;
  // Local address to send from; none lets the kernel choose.
  std::optional<IpAddr> src_ip;
  // ECN bits of every datagram of the batch.
  std::optional<EcnCodepoint> ecn;
  // With `segment_size`, the concatenation of the segments; the last one may be shorter.
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  // The IP hop limit (TTL) of every datagram; none: the socket's.
  std::optional<std::uint8_t> hop_limit;
};

// One received message. With receive coalescing a message holds several datagrams of `stride`
// bytes each (the last may be shorter); `stride` equals `len` otherwise, and is at least 1
// whenever `len` is.
struct ReceiveMetadata {
  SocketAddr addr;  // source; a fresh record holds [::]:0
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<EcnCodepoint> ecn;
  std::optional<IpAddr> dst_ip;
  std::optional<std::uint32_t> interface_index;
};
using RecvMeta = ReceiveMetadata;

// A borrowed native UDP socket handle.
struct UdpSockRef {
  explicit UdpSockRef(int fd) : fd(fd) {}
  int fd;
};

// ---- the socket state -----------------------------------------------------------------------

class UdpSocketState {
 public:
  // Configures `sock`, a bound UDP socket: non-blocking; packet info, ECN reception and
  // don't-fragment (path-MTU probing mode) for each family the socket carries (IPv4 for an IPv4
  // socket or a dual-stack IPv6 one, IPv6 for an IPv6 socket); receive coalescing. An option
  // the kernel reports unsupported logs a warning and clears its capability; any other failure
  // is returned and the socket is left to the caller to close. `clock` times the send-error
  // throttle and must outlive the state.
  static std::expected<std::shared_ptr<UdpSocketState>, std::error_code> create(
      UdpSockRef sock, const base::Clock& clock = base::SystemClock::instance());

  UdpSocketState(const UdpSocketState&) = delete;
  UdpSocketState& operator=(const UdpSocketState&) = delete;

  // Messages one receive takes at most; each needs its own name and control buffers on the stack.
  static constexpr std::size_t kMaxRecvBatch = 32;

  // Receives up to min(bufs.size(), meta.size(), kMaxRecvBatch) messages, one per buffer, and
  // fills one metadata slot per message: fewer means that no more were queued. Returns the
  // number filled (at least 1), or the kernel's error, would-block included; an empty `bufs` or
  // `meta` is `invalid_argument`, never a zero count.
  // A datagram larger than its buffer arrives truncated to the buffer. With receive coalescing
  // on (`gro_segments()` > 1) one message carries up to 64 KiB: a shorter buffer keeps only the
  // whole datagrams that fit, and the rest of that message is lost.
  std::expected<std::size_t, std::error_code> recv(UdpSockRef sock,
                                                   std::span<const std::span<std::uint8_t>> bufs,
                                                   std::span<ReceiveMetadata> meta) const;

  // Sends one transmit. Returns success or a would-block error (wait for writability and offer
  // the same transmit again). Every other error means the datagrams are lost: it is logged at
  // most once a minute and reported as success. A segmented send that the kernel refuses for
  // its offload switches offload off for this socket (one info line) and goes out again one
  // datagram per call; so does any batch offered once offload is off. A batch refused because
  // a segment is above the device MTU goes out one datagram per call, offload left on: only the
  // datagrams that do not fit are lost.
  std::expected<void, std::error_code> send(UdpSockRef sock, const Transmit& transmit) const;

  // Largest number of segments one transmit may carry; never below 1.
  std::size_t max_gso_segments() const { return max_gso_segments_.load(std::memory_order_relaxed); }
  // Largest number of datagrams one coalesced receive may carry; 1 without coalescing.
  std::size_t gro_segments() const { return gro_segments_; }
  // True when a don't-fragment option was reported unsupported.
  bool may_fragment() const { return may_fragment_; }

  bool ecn_v4_enabled() const { return ecn_v4_enabled_; }
  bool ecn_v6_enabled() const { return ecn_v6_enabled_; }
  bool pktinfo_v4_enabled() const { return pktinfo_v4_enabled_; }
  bool pktinfo_v6_enabled() const { return pktinfo_v6_enabled_; }

 private:
  explicit UdpSocketState(const base::Clock& clock);

  // One sendmsg of `contents` (segmented when `segment_size` is given).
  std::expected<void, std::error_code> send_msg(UdpSockRef sock, const Transmit& transmit,
                                                std::optional<std::size_t> segment_size) const;
  std::expected<void, std::error_code> send_segments_one_by_one(UdpSockRef sock,
                                                                const Transmit& transmit) const;
  void log_sendmsg_error(const std::error_code& err, const Transmit& transmit) const;

  const base::Clock& clock_;
  mutable base::PoisonMutex<base::Instant> last_send_error_;
  mutable std::atomic<std::size_t> max_gso_segments_{1};
  std::size_t gro_segments_ = 1;
  bool may_fragment_ = false;
  bool ecn_v4_enabled_ = true;
  bool ecn_v6_enabled_ = true;
  bool pktinfo_v4_enabled_ = true;
  bool pktinfo_v6_enabled_ = true;
};

// The process-wide segmentation-offload limit (probed once): 64 where the kernel takes
// UDP_SEGMENT, else 1.
std::size_t max_gso_segments_probe();

// The address `fd` is bound to.
std::expected<SocketAddr, std::error_code> socket_local_addr(int fd);

// A new non-blocking UDP socket bound to `local` (port 0 picks one). An IPv6 socket also
// carries IPv4 (as mapped addresses). The caller owns the descriptor.
std::expected<int, std::error_code> bind_udp_socket(const SocketAddr& local);

}  // namespace quorel_udp
