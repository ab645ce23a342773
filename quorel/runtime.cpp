#include "quorel/runtime.hpp"

#include "base/fatal.hpp"
#include "quorel/socket.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "runtime/async_fd.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

class SleepTimer final : public RuntimeTimer {
 public:
  SleepTimer(const runtime::Handle& handle, Instant deadline) : sleep_(handle, deadline) {}
  std::string debug() const override { return "Sleep"; }
  void reset(Instant deadline) override { sleep_.reset(deadline); }
  runtime::Poll<void> poll(runtime::Context& cx) override { return sleep_.poll(cx); }

 private:
  runtime::Sleep sleep_;
};

// What a socket and all of its senders share; the descriptor closes with the last of them.
struct SocketShared {
  runtime::AsyncFd io;
  std::shared_ptr<quorel_udp::UdpSocketState> inner;
  quorel_udp::UdpSockRef sock() const { return quorel_udp::UdpSockRef(io.native_handle()); }
};

class UdpSender final : public RuntimeUdpSender {
 public:
  explicit UdpSender(std::shared_ptr<SocketShared> shared) : shared_(std::move(shared)) {}
  std::string debug() const override { return "UdpSender"; }

  // The send is tried before any wait for write readiness: the first such wait subscribes the
  // socket to write-space events in the reactor for good, and from then on every datagram the
  // kernel frees wakes the reactor thread. Only a full socket buffer needs the wait.
  IoPoll<void> poll_send(const Transmit& transmit, runtime::Context& cx) override {
    for (;;) {
      auto sent = shared_->inner->send(shared_->sock(), transmit);
      if (sent) return std::expected<void, std::error_code>();
      if (!runtime::AsyncFd::is_would_block(sent.error())) return sent;
      shared_->io.clear_write_ready();
      auto ready = shared_->io.poll_write_ready(cx);
      if (ready.is_pending()) return runtime::pending;
      if (!ready.value())
        return std::expected<void, std::error_code>(std::unexpected(ready.value().error()));
    }
  }

  std::size_t max_transmit_segments() const override {
    std::size_t n = shared_->inner->max_gso_segments();
    if (n == 0) base::fatal("must have non zero GSO segments");
    return n;
  }

 private:
  std::shared_ptr<SocketShared> shared_;
};

// A receive that filled fewer slots than it had drained the socket: the next poll can arm the
// readiness wait at once, sparing a receive that would only say would-block. That was one extra
// `recvmmsg` on the path of every lone packet, and one after every coalesced run of a bulk
// transfer, where the sender's next burst comes later. A full read may have left more behind.
bool drained_socket(std::span<const std::span<std::uint8_t>> bufs,
                    std::span<const ReceiveMetadata> meta, std::size_t got) {
  return got < std::min({bufs.size(), meta.size(), quorel_udp::UdpSocketState::kMaxRecvBatch});
}

class UdpSocket final : public RuntimeUdpSocket {
 public:
  explicit UdpSocket(std::shared_ptr<SocketShared> shared) : shared_(std::move(shared)) {}
  std::string debug() const override { return "UdpSocket { io, inner }"; }

  std::unique_ptr<RuntimeUdpSender> create_sender() override {
    return std::make_unique<UdpSender>(shared_);
  }

  IoPoll<std::size_t> poll_recv(runtime::Context& cx, std::span<const std::span<std::uint8_t>> bufs,
                                std::span<ReceiveMetadata> meta) override {
    for (;;) {
      auto ready = shared_->io.poll_read_ready(cx);
      if (ready.is_pending()) return runtime::pending;
      if (!ready.value())
        return std::expected<std::size_t, std::error_code>(std::unexpected(ready.value().error()));
      auto got = shared_->inner->recv(shared_->sock(), bufs, meta);
      // A receive that reports no message is "nothing now", like would-block: the readiness
      // wait is armed again so that the caller is woken by the next datagram.
      if (got && *got > 0) {
        if (drained_socket(bufs, meta, *got)) shared_->io.clear_read_ready();
        return got;
      }
      if (!got && !runtime::AsyncFd::is_would_block(got.error())) {
        // Receive errors (an ICMP-reported reset, a truncated read) concern one datagram; the
        // socket stays usable.
        continue;
      }
      shared_->io.clear_read_ready();
    }
  }

  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override;
  std::size_t max_receive_segments() const override { return kSocketMaxReceiveSegments; }
  bool may_fragment() const override { return shared_->inner->may_fragment(); }

 private:
  std::shared_ptr<SocketShared> shared_;
};

std::expected<quorel_udp::SocketAddr, std::error_code> UdpSocket::local_addr() const {
  return socket_local_addr(shared_->io.native_handle());
}

}  // namespace

std::unique_ptr<RuntimeTimer> DefaultRuntime::new_timer(Instant deadline) {
  return std::make_unique<SleepTimer>(handle_, deadline);
}

void DefaultRuntime::spawn(runtime::Task<void> task) {
  // Dropping the join handle detaches the task.
  (void)handle_.spawn(std::move(task));
}

std::expected<std::unique_ptr<RuntimeUdpSocket>, std::error_code> DefaultRuntime::wrap_udp_socket(
    int fd) {
  auto state = quorel_udp::UdpSocketState::create(quorel_udp::UdpSockRef(fd));
  if (!state) {
    ::close(fd);
    return std::unexpected(state.error());
  }
  auto io = runtime::AsyncFd::create(handle_, fd);  // closes fd on failure
  if (!io) return std::unexpected(io.error());
  auto shared = std::make_shared<SocketShared>(SocketShared{std::move(*io), std::move(*state)});
  return std::make_unique<UdpSocket>(std::move(shared));
}

}  // namespace quorel
