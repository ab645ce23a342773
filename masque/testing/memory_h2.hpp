// In-memory HTTP/2 tunnel streams whose flow control the test sets by hand: the send side's
// capacity, grants that wake the writer, and a record of every receive-window release.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "masque/client/stream_io.hpp"

namespace masque::testing {

struct MemoryH2Link {
  // Client send side.
  std::size_t capacity = 65535;
  std::size_t grants = 0;  // capacity raises not yet reported by poll_capacity
  bool send_closed = false;
  std::deque<base::Bytes> sent;
  std::vector<std::size_t> reserved;
  runtime::Waker capacity_waker;
  // Client receive side.
  std::deque<base::Bytes> incoming;
  bool finished = false;
  std::vector<std::size_t> released;
  runtime::Waker recv_waker;
  runtime::Waker proxy_waker;

  void grant(std::size_t more) {
    capacity += more;
    ++grants;
    capacity_waker.wake_by_ref();
  }
  void deliver(base::Bytes bytes) {
    incoming.push_back(std::move(bytes));
    recv_waker.wake_by_ref();
  }
  void finish() {
    finished = true;
    recv_waker.wake_by_ref();
  }
};

class MemoryH2Send final : public H2SendStream {
 public:
  explicit MemoryH2Send(std::shared_ptr<MemoryH2Link> l) : l_(std::move(l)) {}
  std::size_t capacity() const override { return l_->send_closed ? 0 : l_->capacity; }
  void reserve_capacity(std::size_t n) override { l_->reserved.push_back(n); }
  runtime::Poll<IoResult<std::optional<std::size_t>>> poll_capacity(runtime::Context& cx) override {
    if (l_->send_closed) return IoResult<std::optional<std::size_t>>(std::nullopt);
    if (l_->grants > 0) {
      l_->grants = 0;
      return IoResult<std::optional<std::size_t>>(l_->capacity);
    }
    l_->capacity_waker = cx.waker();
    return runtime::pending;
  }
  IoResult<void> send_data(base::Bytes bytes) override {
    if (l_->send_closed) return std::unexpected(IoError{IoError::Kind::BrokenPipe, "closed"});
    if (bytes.size() > l_->capacity) {
      return std::unexpected(IoError{IoError::Kind::Other, "a write beyond the granted window"});
    }
    l_->capacity -= bytes.size();
    l_->sent.push_back(std::move(bytes));
    l_->proxy_waker.wake_by_ref();
    return {};
  }

 private:
  std::shared_ptr<MemoryH2Link> l_;
};

class MemoryH2Recv final : public H2RecvStream {
 public:
  explicit MemoryH2Recv(std::shared_ptr<MemoryH2Link> l) : l_(std::move(l)) {}
  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_data(runtime::Context& cx) override {
    using R = IoResult<std::optional<base::Bytes>>;
    if (!l_->incoming.empty()) {
      base::Bytes b = std::move(l_->incoming.front());
      l_->incoming.pop_front();
      return R(std::move(b));
    }
    if (l_->finished) return R(std::nullopt);
    l_->recv_waker = cx.waker();
    return runtime::pending;
  }
  IoResult<void> release_capacity(std::size_t n) override {
    l_->released.push_back(n);
    return {};
  }

 private:
  std::shared_ptr<MemoryH2Link> l_;
};

}  // namespace masque::testing
