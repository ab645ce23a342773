// Tunnel faces: one super peer's MASQUE tunnel as the node's QUIC endpoint sees it, a datagram
// link with a bounded send queue (QUIC to the super-peer client) and a bounded receive queue
// (the super-peer client to QUIC).
//
// Flow: the transport sender (any QUIC sending task) fills a face's send queue and the
// super-peer client task drains it with `TunnelFace::poll_next_transmit`; the client fills the
// receive queue with `TunnelFace::deliver_datagram` and the endpoint driver drains it through
// the transport socket (`tunnel_face_recv`). Each queue has one data waker (its consumer);
// producers wait in the space-waiter lists, each task once.
//
// Lock order: send queue, then send-space wakers; receive queue, then the address map. The face
// registry lock and the address map lock are never held together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"
#include "quorel/runtime.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p/endpoint/transport/payload_pool.hpp"
#include "tavrine-p2p/endpoint/transport/tunnel_addr.hpp"

namespace tavrine_p2p::endpoint::transport {

class TransportState;

inline constexpr std::size_t kFaceQueueCapacity = 128;

// The IP ECN field: 0 NotEct, 1 Ect1, 2 Ect0, 3 Ce.
using EcnBits = std::uint8_t;

struct TunnelTransmit {
  SocketAddr peer_addr;
  PayloadBuf payload;  // exactly one QUIC datagram
  EcnBits ecn = 0;
};

struct TunnelRecvDatagram {
  SocketAddr source;
  base::Bytes payload;
  EcnBits ecn = 0;
};

// A failure of a face operation, with its fixed text.
struct TunnelIoError {
  std::string_view message;
  friend bool operator==(const TunnelIoError&, const TunnelIoError&) = default;
};

// A fixed-capacity FIFO whose storage is allocated once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  // Precondition: size() < capacity().
  void push_back(T v) {
    slots_[(head_ + len_) % slots_.size()] = std::move(v);
    ++len_;
  }
  // Precondition: !empty().
  T pop_front() {
    T v = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --len_;
    return v;
  }
  const T& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  void clear() {
    while (!empty()) (void)pop_front();
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

struct SendQueueState {
  BoundedQueue<TunnelTransmit> queue{kFaceQueueCapacity};
  bool closed = false;
  runtime::Waker data_waker;

  // Appends one transmit per segment (all of `bytes` when there is no segment size smaller than
  // it), each with its own copy, ECN 0. The caller holds the lock and has made sure of room.
  void push_segments(const SocketAddr& peer, std::span<const std::uint8_t> bytes,
                     std::optional<std::size_t> segment_size, PayloadPool& pool);
};

struct RecvQueueState {
  BoundedQueue<TunnelRecvDatagram> queue{kFaceQueueCapacity};
  bool closed = false;
  runtime::Waker data_waker;
};

using WaiterList = std::vector<runtime::Waker>;

struct TunnelFaceShared {
  TunnelFaceShared(TunnelFaceId id, std::string url);

  const TunnelFaceId id;
  const std::string super_peer_url;
  base::PoisonMutex<SendQueueState> send;
  base::PoisonMutex<RecvQueueState> recv;
  base::PoisonMutex<WaiterList> send_space_wakers;
  base::PoisonMutex<WaiterList> recv_space_wakers;
};

struct FaceIdHash {
  std::size_t operator()(TunnelFaceId id) const noexcept {
    return std::hash<std::uint64_t>()(id.value);
  }
};

struct FaceRegistry {
  std::unordered_map<TunnelFaceId, std::shared_ptr<TunnelFaceShared>, FaceIdHash> by_id;
  std::unordered_map<TunnelFaceId, std::string, FaceIdHash> meta_by_id;  // the face's URL
  // Live faces in opening order; replaced whole on every change so readers walk it unlocked.
  std::shared_ptr<const std::vector<std::shared_ptr<TunnelFaceShared>>> ordered =
      std::make_shared<const std::vector<std::shared_ptr<TunnelFaceShared>>>();
};

enum class DeliveryKind { Accepted, ReceiveQueueFull, FaceClosed };
struct DeliveryOutcome {
  DeliveryKind kind = DeliveryKind::Accepted;
  std::optional<TunnelRecvDatagram> returned;  // the datagram, with ReceiveQueueFull
};

// The super-peer client's handle of one face. Dropping it retires the face: both queues close
// for good, their contents are discarded, its mappings are retired and every waiter is woken.
class TunnelFace {
 public:
  TunnelFace(std::shared_ptr<TransportState> state, std::shared_ptr<TunnelFaceShared> face)
      : state_(std::move(state)), face_(std::move(face)) {}
  TunnelFace(const TunnelFace&) = delete;
  TunnelFace& operator=(const TunnelFace&) = delete;
  TunnelFace(TunnelFace&&) noexcept = default;
  ~TunnelFace();

  TunnelFaceId id() const { return face_->id; }
  const std::string& super_peer_url() const { return face_->super_peer_url; }

  // The next datagram QUIC sent through this face; none once the face is retired (end of
  // stream: "the node closed its end of the MASQUE tunnel"); pending with the waker stored.
  runtime::Poll<std::expected<std::optional<TunnelTransmit>, TunnelIoError>> poll_next_transmit(
      runtime::Context& cx);
  // Hands a datagram from the tunnel to QUIC. A full queue gives it back (ReceiveQueueFull):
  // keep it, `register_waker`, and offer it again when woken.
  DeliveryOutcome deliver_datagram(TunnelRecvDatagram datagram);
  // Waits for room in the receive queue.
  void register_waker(runtime::Context& cx);
  // Peer addresses whose mappings were retired one by one, oldest first; each given once.
  std::vector<SocketAddr> take_retired_notes();

  const std::shared_ptr<TunnelFaceShared>& shared() const { return face_; }

 private:
  std::shared_ptr<TransportState> state_;
  std::shared_ptr<TunnelFaceShared> face_;
};

// Appends `waker` unless an equal one is listed.
void register_unique_waker(WaiterList& list, const runtime::Waker& waker);
// Takes the whole list (nothing when poisoned) and wakes each, no lock held.
void wake_space_waiters(base::PoisonMutex<WaiterList>& list);

// Drains up to min(bufs, meta) datagrams of the face into QUIC's buffers, each with the socket
// form of its mapped address as source. Pending with the waker stored when empty (and open).
runtime::Poll<std::size_t> tunnel_face_recv(TransportState& state, TunnelFaceShared& face,
                                            runtime::Context& cx,
                                            std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<quorel::ReceiveMetadata> meta);

}  // namespace tavrine_p2p::endpoint::transport
