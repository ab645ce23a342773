// Test support: a socket wrapper whose receive and send results a test can script.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "quorel/runtime.hpp"

namespace quorel::testing {

struct FaultScript {
  // Receives answered ready with zero messages before the real one is asked.
  std::size_t zero_reads = 0;
  // The next receive fails with this error (once).
  std::optional<std::error_code> recv_error;
  // Every send from now on fails with this error.
  std::optional<std::error_code> send_error;
  // Received datagrams for which this says true (given how many arrived before) are lost.
  std::function<bool(std::size_t)> drop_received;
  // While this says true, sends report success and go nowhere.
  std::function<bool()> drop_sent;
  // Counters for the test.
  std::size_t received = 0;  // datagrams shown to `drop_received`
  std::size_t recv_polls = 0;
  std::size_t zero_reads_given = 0;
  // Every transmit handed to a sender: (bytes, segment size or 0).
  std::vector<std::pair<std::size_t, std::size_t>> sends;
  // While set, receives wait and arriving datagrams pile up in the socket.
  bool hold_recv = false;
  runtime::Waker held_receiver;

  void release_recv() {
    hold_recv = false;
    if (held_receiver) held_receiver.wake();
  }
};

class FaultySender final : public RuntimeUdpSender {
 public:
  FaultySender(std::unique_ptr<RuntimeUdpSender> inner, std::shared_ptr<FaultScript> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  std::string debug() const override { return "FaultySender"; }
  IoPoll<void> poll_send(const Transmit& t, runtime::Context& cx) override {
    if (script_->send_error)
      return std::expected<void, std::error_code>(std::unexpected(*script_->send_error));
    script_->sends.emplace_back(t.contents.size(), t.segment_size.value_or(0));
    if (script_->drop_sent && script_->drop_sent()) return std::expected<void, std::error_code>();
    return inner_->poll_send(t, cx);
  }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }

 private:
  std::unique_ptr<RuntimeUdpSender> inner_;
  std::shared_ptr<FaultScript> script_;
};

class FaultySocket final : public RuntimeUdpSocket {
 public:
  FaultySocket(std::unique_ptr<RuntimeUdpSocket> inner, std::shared_ptr<FaultScript> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  std::string debug() const override { return "FaultySocket"; }
  std::unique_ptr<RuntimeUdpSender> create_sender() override {
    return std::make_unique<FaultySender>(inner_->create_sender(), script_);
  }
  IoPoll<std::size_t> poll_recv(runtime::Context& cx, std::span<const std::span<std::uint8_t>> bufs,
                                std::span<ReceiveMetadata> meta) override {
    ++script_->recv_polls;
    if (script_->hold_recv) {
      script_->held_receiver = cx.waker();
      return runtime::pending;
    }
    if (script_->zero_reads > 0) {
      --script_->zero_reads;
      ++script_->zero_reads_given;
      return std::expected<std::size_t, std::error_code>(0);
    }
    if (auto e = std::exchange(script_->recv_error, std::nullopt))
      return std::expected<std::size_t, std::error_code>(std::unexpected(*e));
    for (;;) {
      auto r = inner_->poll_recv(cx, bufs, meta);
      if (r.is_pending() || !r.value() || !script_->drop_received) return r;
      // The in-memory socket gives one datagram per receive.
      if (*r.value() != 1 || !script_->drop_received(script_->received++)) return r;
    }
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return inner_->local_addr();
  }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  std::unique_ptr<RuntimeUdpSocket> inner_;
  std::shared_ptr<FaultScript> script_;
};

}  // namespace quorel::testing
