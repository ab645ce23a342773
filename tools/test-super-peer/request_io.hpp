// One request stream as the super peer's handlers see it, over HTTP/3 or HTTP/2: the response
// head, the bytes the client sends, a queue of bytes to send, and (HTTP/3 only) HTTP datagrams
// bound to the stream.
//
// Polled by the request's own task; the queue is flushed by `poll_flush`.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "h3/server.hpp"
#include "masque-proto/http_head.hpp"
#include "masque/client/stream_io.hpp"
#include "masque/h2/connection.hpp"
#include "runtime/poll.hpp"

namespace test_super_peer {

using masque::IoError;
using masque::IoResult;

class RequestIo {
 public:
  virtual ~RequestIo() = default;
  virtual std::uint64_t stream_id() const = 0;
  // Sends the response head; offer the same head until ready.
  virtual runtime::Poll<IoResult<void>> poll_respond(runtime::Context& cx,
                                                     const masque_proto::ResponseHead& r) = 0;
  // The next bytes from the client; nothing at the end of its side.
  virtual runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) = 0;
  // Writes what was queued; ready once the queue is empty.
  virtual runtime::Poll<IoResult<void>> poll_flush(runtime::Context& cx) = 0;
  // Ends our side after the queue.
  virtual void finish() = 0;
  // Abandons the stream (a client that broke the protocol).
  virtual void reset() = 0;
  // Whether HTTP datagrams can be sent on this stream (HTTP/3).
  virtual bool http_datagrams() const = 0;
  // Sends one HTTP datagram; false when the connection would not take it (dropped).
  virtual bool send_datagram(std::span<const std::uint8_t> payload) = 0;

  void queue(base::Bytes b) {
    if (b.empty()) return;
    queued_ += b.size();
    out_.push_back(std::move(b));
  }
  std::size_t queued() const { return queued_; }

 protected:
  std::deque<base::Bytes> out_;
  std::size_t queued_ = 0;
};

class H3RequestIo final : public RequestIo {
 public:
  H3RequestIo(h3::server::RequestStream stream, h3::DatagramSender sender)
      : stream_(std::move(stream)), sender_(std::move(sender)) {}

  std::uint64_t stream_id() const override { return stream_.id(); }
  runtime::Poll<IoResult<void>> poll_respond(runtime::Context& cx,
                                             const masque_proto::ResponseHead& r) override {
    auto p = stream_.poll_send_response(cx, r);
    if (p.is_pending()) return runtime::pending;
    if (!*p)
      return IoResult<void>(std::unexpected(IoError{IoError::Kind::Other, p->error().to_string()}));
    return IoResult<void>();
  }
  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) override {
    using R = IoResult<std::optional<base::Bytes>>;
    if (stream_.sending()) return runtime::pending;
    auto r = stream_.poll_recv_data(cx);
    if (r.is_pending()) return runtime::pending;
    if (!*r) return R(std::unexpected(IoError{IoError::Kind::Other, r->error().to_string()}));
    if (!**r) return R(std::nullopt);
    return R(base::Bytes::copy_from((***r).span()));
  }
  runtime::Poll<IoResult<void>> poll_flush(runtime::Context& cx) override {
    while (!out_.empty()) {
      if (!sending_) sending_ = h3::Bytes::copy_from(out_.front().span());
      auto w = stream_.poll_send_data(cx, *sending_);
      if (w.is_pending()) return runtime::pending;
      sending_.reset();
      queued_ -= out_.front().size();
      out_.pop_front();
      if (!*w) {
        return IoResult<void>(
            std::unexpected(IoError{IoError::Kind::Other, w->error().to_string()}));
      }
    }
    if (finish_ && !finished_) {
      finished_ = true;
      (void)stream_.finish();
    }
    return IoResult<void>();
  }
  void finish() override { finish_ = true; }
  void reset() override { stream_.reset(0x10c /* H3_REQUEST_CANCELLED */); }
  bool http_datagrams() const override { return true; }
  bool send_datagram(std::span<const std::uint8_t> payload) override {
    return sender_.send(stream_.id(), payload).has_value();
  }

 private:
  h3::server::RequestStream stream_;
  h3::DatagramSender sender_;
  std::optional<h3::Bytes> sending_;
  bool finish_ = false, finished_ = false;
};

class H2RequestIo final : public RequestIo {
 public:
  H2RequestIo(masque::h2::Connection connection, masque::h2::IncomingRequest request)
      : connection_(std::move(connection)), request_(std::move(request)) {}

  std::uint64_t stream_id() const override {
    return static_cast<std::uint64_t>(request_.stream_id);
  }
  runtime::Poll<IoResult<void>> poll_respond(runtime::Context&,
                                             const masque_proto::ResponseHead& r) override {
    return connection_.respond(request_.stream_id, r);
  }
  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) override {
    if (!request_.recv) return IoResult<std::optional<base::Bytes>>(std::unexpected(kReset));
    auto r = request_.recv->poll_data(cx);
    if (r.is_ready() && r.value() && *r.value()) {
      // What we read we consume at once; our own queues are bounded.
      (void)request_.recv->release_capacity((*r.value())->size());
    }
    return r;
  }
  runtime::Poll<IoResult<void>> poll_flush(runtime::Context& cx) override {
    if (!request_.send) return IoResult<void>(std::unexpected(kReset));
    while (!out_.empty()) {
      std::size_t cap = request_.send->capacity();
      if (cap == 0) {
        request_.send->reserve_capacity(std::min<std::size_t>(queued_, 1 << 20));
        auto grant = request_.send->poll_capacity(cx);
        if (grant.is_pending()) return runtime::pending;
        if (!grant.value()) return IoResult<void>(std::unexpected(grant.value().error()));
        if (!*grant.value()) {
          return IoResult<void>(
              std::unexpected(IoError{IoError::Kind::BrokenPipe, "the stream closed"}));
        }
        cap = **grant.value();
        if (cap == 0) return runtime::pending;
      }
      base::Bytes& front = out_.front();
      const std::size_t n = std::min(cap, front.size());
      base::Bytes piece = n == front.size() ? std::move(front) : front.split_to(n);
      queued_ -= n;
      if (front.empty()) out_.pop_front();
      if (auto s = request_.send->send_data(std::move(piece)); !s) {
        return IoResult<void>(std::unexpected(s.error()));
      }
    }
    if (finish_ && !finished_) {
      finished_ = true;
      (void)request_.send->finish();
    }
    return IoResult<void>();
  }
  void finish() override { finish_ = true; }
  void reset() override {
    // Dropping both sides without an end resets the stream.
    out_.clear();
    queued_ = 0;
    request_.send.reset();
    request_.recv.reset();
  }
  bool http_datagrams() const override { return false; }
  bool send_datagram(std::span<const std::uint8_t>) override { return false; }

 private:
  inline static const IoError kReset{IoError::Kind::BrokenPipe, "the stream was reset"};
  masque::h2::Connection connection_;
  masque::h2::IncomingRequest request_;
  bool finish_ = false, finished_ = false;
};

}  // namespace test_super_peer
