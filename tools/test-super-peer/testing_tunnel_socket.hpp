// Test support: a QUIC endpoint's UDP socket that is a MASQUE tunnel, so that two of our QUIC
// endpoints talk through a super peer's relay the way two nodes do. The socket and its senders
// queue datagrams in a pipe; one pump task moves them between the pipe and the tunnel.
//
// Single-threaded: the socket, its senders and the pump run on one current-thread runtime.
#pragma once

#include <deque>
#include <memory>

#include "masque/client/tunnel_stream.hpp"
#include "quorel/runtime.hpp"
#include "runtime/task.hpp"

namespace test_super_peer::testing {

struct TunnelPipe {
  static constexpr std::size_t kMax = 4096;  // datagrams waiting each way; more are shed
  std::deque<std::pair<base::SocketAddr, base::Bytes>> out, in;
  runtime::Waker pump, reader;
  base::SocketAddr local;
};

class TunnelSender final : public quorel::RuntimeUdpSender {
 public:
  explicit TunnelSender(std::shared_ptr<TunnelPipe> pipe) : pipe_(std::move(pipe)) {}
  std::string debug() const override { return "TunnelSender"; }
  quorel::IoPoll<void> poll_send(const quorel::Transmit& t, runtime::Context&) override {
    const std::size_t seg = t.segment_size.value_or(t.contents.size());
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      if (pipe_->out.size() >= TunnelPipe::kMax) break;
      const auto piece = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      pipe_->out.emplace_back(t.destination, base::Bytes::copy_from(piece));
    }
    pipe_->pump.wake_by_ref();
    return std::expected<void, std::error_code>();
  }
  std::size_t max_transmit_segments() const override { return 1; }

 private:
  std::shared_ptr<TunnelPipe> pipe_;
};

class TunnelSocket final : public quorel::RuntimeUdpSocket {
 public:
  explicit TunnelSocket(std::shared_ptr<TunnelPipe> pipe) : pipe_(std::move(pipe)) {}
  std::string debug() const override { return "TunnelSocket"; }
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override {
    return std::make_unique<TunnelSender>(pipe_);
  }
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<quorel::ReceiveMetadata> meta) override {
    std::size_t n = 0;
    while (n < bufs.size() && n < meta.size() && !pipe_->in.empty()) {
      auto& [from, bytes] = pipe_->in.front();
      const std::size_t len = std::min(bytes.size(), bufs[n].size());
      std::copy_n(bytes.data(), len, bufs[n].data());
      meta[n] = quorel::ReceiveMetadata{};
      meta[n].addr = from;
      meta[n].len = len;
      meta[n].stride = len;
      pipe_->in.pop_front();
      ++n;
    }
    if (n == 0) {
      pipe_->reader = cx.waker();
      return runtime::pending;
    }
    return std::expected<std::size_t, std::error_code>(n);
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return pipe_->local;
  }
  std::size_t max_receive_segments() const override { return 1; }
  // The tunnel carries what fits its connection; no path MTU to discover under it.
  bool may_fragment() const override { return true; }

 private:
  std::shared_ptr<TunnelPipe> pipe_;
};

// Moves datagrams between `pipe` and `tunnel` until the tunnel fails.
inline runtime::Task<void> pump_tunnel(std::shared_ptr<masque::TunnelStream> tunnel,
                                       std::shared_ptr<TunnelPipe> pipe) {
  co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    pipe->pump = cx.waker();
    for (int round = 0; round < 16; ++round) {
      while (!pipe->out.empty() &&
             tunnel->client.push_datagram(tunnel->tunnel_id,
                                          {pipe->out.front().first, pipe->out.front().second, 0})) {
        pipe->out.pop_front();
      }
      const bool progress = masque::poll_tunnel_capsule_stream(*tunnel, cx);
      bool received = false;
      while (auto d = tunnel->client.pop_received(tunnel->tunnel_id)) {
        if (pipe->in.size() < TunnelPipe::kMax)
          pipe->in.emplace_back(d->addr, std::move(d->payload));
        received = true;
      }
      if (received) pipe->reader.wake_by_ref();
      if (tunnel->error) return runtime::ready;
      if (!progress) return runtime::pending;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  });
}

}  // namespace test_super_peer::testing
