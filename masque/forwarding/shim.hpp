// The forwarding socket shim: the node's UDP socket as the QUIC endpoint sees it when forwarded
// QUIC is on. Everything passes through, except that each received short-header datagram whose
// source address and destination-CID prefix match a claimed virtual connection ID goes to that
// tunnel's queue instead of the endpoint. Claims come from the tunnels' demultiplexers
// (`ShimDemux`), driven by their forwarded mode's Claim and Release events.
//
// Flow: the endpoint driver calls the socket slots (`poll_recv` holds the "shim socket lock" for a
// whole receive and takes the "shim routes lock" briefly per short-header segment); the tunnel
// tasks claim, release and drop demuxes under the "shim routes lock" alone. Sends are never
// intercepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"
#include "quorel/runtime.hpp"
#include "runtime/mpsc.hpp"

namespace masque::forwarding {

// A datagram the shim took away from QUIC, with the metadata of its batch.
struct DivertedDatagram {
  base::Bytes bytes;
  base::SocketAddr source;
  std::optional<base::IpAddr> destination;
  std::uint8_t ecn = 0;  // the IP field's two bits
};

inline constexpr std::size_t kDivertQueueCapacity = 64;

// The sending side of one tunnel's diverted-datagram queue; routes compare by identity.
struct RouteCell {
  runtime::mpsc::Sender<DivertedDatagram> sender;
};
using Route = std::shared_ptr<RouteCell>;

// The receive slot size: room for the wrapped socket's coalesced segments of a usual MTU, and
// never less than the largest UDP datagram, so a datagram on a large-MTU path is never cut.
std::size_t staging_slot_size(std::size_t max_receive_segments);

class ShimShared {
 public:
  explicit ShimShared(std::unique_ptr<quorel::RuntimeUdpSocket> socket);

  // Routes `vcid` from `source` to `route`, replacing an earlier route for the same VCID.
  void claim_vcid(const base::SocketAddr& source, std::span<const std::uint8_t> vcid,
                  const Route& route);
  // Removes the claim when it is `route`'s; another route's claim stays.
  void release_vcid(const base::SocketAddr& source, std::span<const std::uint8_t> vcid,
                    const Route& route);

  std::unique_ptr<quorel::RuntimeUdpSender> create_sender();
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<quorel::ReceiveMetadata> meta);
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr();
  std::size_t max_receive_segments();
  bool may_fragment();
  std::string debug();

 private:
  struct SpanLess {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    bool operator()(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) const {
      return (*this)(std::span<const std::uint8_t>(a), b);
    }
    bool operator()(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) const {
      return (*this)(a, std::span<const std::uint8_t>(b));
    }
    bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
      return a < b;
    }
  };
  struct VcidRoutes {
    std::map<std::vector<std::uint8_t>, Route, SpanLess> routes;
    std::vector<std::size_t> lengths;  // distinct VCID lengths present, longest first
    void rebuild_lengths();
  };
  struct IoState {
    std::unique_ptr<quorel::RuntimeUdpSocket> socket;
    std::size_t stride = 0;
    std::vector<std::uint8_t> staging;
    std::vector<quorel::ReceiveMetadata> staging_meta;
    std::vector<std::span<std::uint8_t>> staging_slots;
  };

  // The route a short-header segment from `source` is claimed by, if any.
  Route lookup(const base::SocketAddr& source, std::span<const std::uint8_t> segment);

  base::PoisonMutex<IoState> io_;
  base::PoisonMutex<std::map<base::SocketAddr, VcidRoutes>> claims_;
};

using ShimHandle = std::shared_ptr<ShimShared>;

// The socket object the transport is built over.
class SocketShim final : public quorel::RuntimeUdpSocket {
 public:
  // Wraps `socket`; the second handle is the forwarding one the fixed-target tunnels use.
  static std::pair<std::unique_ptr<SocketShim>, ShimHandle> create(
      std::unique_ptr<quorel::RuntimeUdpSocket> socket);

  std::string debug() const override;
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override;
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<quorel::ReceiveMetadata> meta) override;
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;

 private:
  explicit SocketShim(ShimHandle shared) : shared_(std::move(shared)) {}
  ShimHandle shared_;
};

// One forwarded fixed-target tunnel's side of the shim: the VCIDs it claimed for the proxy's
// address, its queue of diverted datagrams, and the sender of its raw forwarded packets.
// Dropping it releases every VCID it claimed. Owned by the tunnel's task.
class ShimDemux {
 public:
  ShimDemux(const base::SocketAddr& proxy, ShimHandle shim);
  ShimDemux(const ShimDemux&) = delete;
  ShimDemux& operator=(const ShimDemux&) = delete;
  ~ShimDemux();

  void claim(const base::Bytes& vcid);
  void release(const base::Bytes& vcid);
  // The next diverted datagram, pending (woken on arrival) when none waits.
  runtime::Poll<std::optional<DivertedDatagram>> poll_diverted(runtime::Context& cx) {
    return receiver_.poll_recv(cx);
  }

  const base::SocketAddr& proxy() const { return proxy_; }
  const std::vector<base::Bytes>& claimed() const { return claimed_; }
  quorel::RuntimeUdpSender& sender() { return *sender_; }
  // An outgoing packet the sender has not taken yet (the pump offers it again).
  std::optional<std::pair<base::Bytes, std::uint8_t>> pending_send;

 private:
  base::SocketAddr proxy_;
  ShimHandle shim_;
  Route route_;
  runtime::mpsc::Receiver<DivertedDatagram> receiver_;
  std::unique_ptr<quorel::RuntimeUdpSender> sender_;
  std::vector<base::Bytes> claimed_;
};

}  // namespace masque::forwarding
