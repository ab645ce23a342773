// The socket layer under the node's QUIC endpoint: `TransportSocket` reads from the real UDP
// socket and from every tunnel face's receive queue; its senders write to the real socket or, for
// a tunnel-mapped destination, into the send queue of the face the mapping names. Both share one
// `TransportState`, which also holds the face registry, the tunnel address map, the relay-target
// table, a second handle of the UDP socket for re-pinning, and the CID hook and forwarding shim
// slots.
//
// Flow: `TransportSocket::poll_recv` runs on the endpoint driver task; each `TransportSender`
// on the QUIC task that sends through it; faces are driven by the super-peer client tasks; the
// endpoint code (re-pinning, relay targets, lookups, expiry) from its own tasks. No lock of this
// module is held while the real socket is polled or sent to.
//
// Dropped tunnel transmits (unknown, retired, inactive or foreign destinations, bad segment
// sizes) are reported to QUIC as sent; the ERROR lines among them are throttled to one per
// second per kind, with the number suppressed, so a churning source cannot flood the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "masque/forwarding/shim.hpp"
#include "quorel/runtime.hpp"
#include "tavrine-p2p/endpoint/cid_hook.hpp"
#include "tavrine-p2p/endpoint/transport/face.hpp"
#include "tavrine-p2p/endpoint/transport/payload_pool.hpp"
#include "tavrine-p2p/endpoint/transport/relay_targets.hpp"
#include "tavrine-p2p/endpoint/transport/tunnel_addr.hpp"
#include "tavrine-p2p/endpoint/windows.hpp"

namespace tavrine_p2p::endpoint::transport {

using masque::forwarding::ShimHandle;

// What a QUIC-side socket address stands for.
struct MappedNotMapped {
  SocketAddr addr;
};
struct MappedLive {
  std::string super_peer_url;
  SocketAddr peer_addr;
  TunnelFaceId face_id;
  TunnelMappedAddr addr;
};
struct MappedRetired {
  RetiredTunnelAddr record;
};
struct MappedUnknown {
  TunnelMappedAddr addr;
};
using MappedAddressLookup = std::variant<MappedNotMapped, MappedLive, MappedRetired, MappedUnknown>;

// Allows one line per interval; counts the lines it held back.
class LogThrottle {
 public:
  // True when a line may go out now; `suppressed` then holds how many were held back before.
  bool allow(Instant now, std::uint64_t& suppressed) noexcept;

 private:
  std::atomic<std::int64_t> next_ns_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<std::uint64_t> held_{0};
};

class TransportSocket;

class TransportState : public std::enable_shared_from_this<TransportState> {
 public:
  // A transport over `inner` (the real socket object, or the forwarding shim wrapping it).
  // `interface_fd` is a second, owned handle of the same UDP socket for re-pinning (closed with
  // the state); none when the socket has no descriptor here. `runtime` gives the clock.
  static std::unique_ptr<TransportSocket> create(std::unique_ptr<quorel::RuntimeUdpSocket> inner,
                                                 std::optional<int> interface_fd,
                                                 std::shared_ptr<quorel::Runtime> runtime);
  ~TransportState();
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;

  // ---- faces (the super-peer client) ----
  TunnelFace open_tunnel_face(const std::string& super_peer_url);
  // The face destructor's work; goes on past poisoned registry and map locks.
  void retire_tunnel_face(TunnelFaceShared& face);
  // The current live faces in opening order.
  std::shared_ptr<const std::vector<std::shared_ptr<TunnelFaceShared>>> face_snapshot();
  // Wakes a receive poll that found nothing.
  void wake_receiver();

  // ---- mapped addresses (the endpoint code) ----
  MappedAddressLookup lookup_mapped_address(const SocketAddr& addr);
  // The socket form of the peer's mapped address through the newest face of that super peer.
  std::optional<SocketAddr> faces_for_super_peer(const std::string& super_peer_url,
                                                 const SocketAddr& peer);
  // Retires the mappings of live faces idle for 120 s or more.
  void expire_tunnel_mappings(Instant now);
  TunnelAddrMap& tunnel_addrs() { return tunnel_addrs_; }

  // ---- relay targets ----
  // Installs the table of these records; true when it differs from the installed one.
  bool set_masque_relay_targets(const std::vector<SuperPeerAddresses>& records);
  bool is_foreign_target(const SocketAddr& peer, const TunnelFaceShared& face);

  // ---- plug-in slots ----
  void install_cid_hook(std::shared_ptr<NodePeerCidHook> hook);
  std::shared_ptr<NodePeerCidHook> cid_hook();
  void set_forwarding_shim(std::optional<ShimHandle> shim);
  std::optional<ShimHandle> forwarding_shim();

  // ---- the interface handle ----
  void close_udp_interface_socket();
  // Re-pins the socket; an error of the unsupported kind once the handle is closed.
  std::expected<std::vector<windows::UdpInterfaceBinding>, std::error_code> rebind_udp_interface(
      windows::UdpSocketMode mode, const windows::PrimaryInterfaces& primary);

  Instant now() const { return runtime_->now(); }
  std::string debug();

 private:
  friend class TransportSocket;
  friend class TransportSender;
  friend class TunnelFace;
  friend runtime::Poll<std::size_t> tunnel_face_recv(TransportState&, TunnelFaceShared&,
                                                     runtime::Context&,
                                                     std::span<const std::span<std::uint8_t>>,
                                                     std::span<quorel::ReceiveMetadata>);
  TransportState(std::optional<int> interface_fd, std::shared_ptr<quorel::Runtime> runtime);

  std::shared_ptr<quorel::Runtime> runtime_;
  base::PoisonMutex<std::optional<int>> udp_interface_socket_;
  TunnelAddrMap tunnel_addrs_;
  std::atomic<std::uint64_t> next_tunnel_face_id_{1};
  base::PoisonRwLock<FaceRegistry> face_registry_;
  base::PoisonRwLock<MasqueRelayTargets> masque_relay_targets_;
  base::PoisonMutex<std::optional<ShimHandle>> forwarding_shim_;
  base::PoisonMutex<std::shared_ptr<NodePeerCidHook>> cid_hook_;
  base::PoisonMutex<runtime::Waker> recv_waker_;
  std::shared_ptr<PayloadPool> pool_ = PayloadPool::create();

 public:
  LogThrottle unknown_log;
  LogThrottle inactive_log;
  LogThrottle send_failed_log;
  LogThrottle recv_failed_log;
};

// The node's QUIC socket object over its bound UDP socket: the transport, built over the
// forwarding shim when forwarded QUIC is on (the shim's second handle then sits in the state's
// slot), over the bare socket otherwise. `interface_fd` as for `TransportState::create`.
std::unique_ptr<TransportSocket> build_endpoint_transport(
    std::unique_ptr<quorel::RuntimeUdpSocket> bound, std::optional<int> interface_fd,
    std::shared_ptr<quorel::Runtime> runtime, bool quic_forwarding);

// The expected pins of a socket of that mode: IPv4 then IPv6 as present, normalised like the
// list `bind_socket_to_primary_interface` returns, so the two compare equal.
std::vector<windows::UdpInterfaceBinding> expected_udp_interface_bindings(
    const windows::PrimaryInterfaces& primary, windows::UdpSocketMode mode);

class TransportSocket final : public quorel::RuntimeUdpSocket {
 public:
  TransportSocket(std::unique_ptr<quorel::RuntimeUdpSocket> inner,
                  std::shared_ptr<TransportState> state)
      : udp_socket_(std::move(inner)), state_(std::move(state)) {}

  std::string debug() const override;
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override;
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<quorel::ReceiveMetadata> meta) override;
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return udp_socket_->local_addr();
  }
  std::size_t max_receive_segments() const override { return udp_socket_->max_receive_segments(); }
  bool may_fragment() const override { return udp_socket_->may_fragment(); }

  const std::shared_ptr<TransportState>& state() const { return state_; }

 private:
  // The real socket, polled again while it reports ready with nothing (it diverted datagrams
  // to tunnels) so that a pending answer leaves its own waker registered.
  quorel::IoPoll<std::size_t> poll_udp(runtime::Context& cx,
                                       std::span<const std::span<std::uint8_t>> bufs,
                                       std::span<quorel::ReceiveMetadata> meta, bool& empty_ready);
  std::unique_ptr<quorel::RuntimeUdpSocket> udp_socket_;
  std::shared_ptr<TransportState> state_;
  std::uint64_t poll_recv_counter_ = 0;
};

class TransportSender final : public quorel::RuntimeUdpSender {
 public:
  TransportSender(std::unique_ptr<quorel::RuntimeUdpSender> inner,
                  std::shared_ptr<TransportState> state)
      : udp_sender_(std::move(inner)), state_(std::move(state)) {}

  std::string debug() const override;
  quorel::IoPoll<void> poll_send(const quorel::Transmit& transmit, runtime::Context& cx) override;
  std::size_t max_transmit_segments() const override {
    return udp_sender_->max_transmit_segments();
  }
  // Tunnel-mapped addresses go to the faces, not to the socket, so an IPv4-only node reaches
  // them too.
  bool carries_ipv6_remote(const SocketAddr& remote) const override {
    return recognise_mapped(remote).has_value() || udp_sender_->carries_ipv6_remote(remote);
  }

 private:
  // The tunnel path; every outcome but a full queue is "sent".
  quorel::IoPoll<void> send_to_face(const quorel::Transmit& transmit, const TunnelMappedAddr& to,
                                    runtime::Context& cx);
  std::unique_ptr<quorel::RuntimeUdpSender> udp_sender_;
  std::shared_ptr<TransportState> state_;
};

}  // namespace tavrine_p2p::endpoint::transport
