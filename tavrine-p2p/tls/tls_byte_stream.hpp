// A TLS session over a TCP byte stream, as the byte stream an HTTP/2 connection runs on. Works
// with any sans-I/O session of the node's shape (`receive`, `take_outgoing`, `handshake`,
// `write`, `read`): the node's client session towards a super peer, and the test super peer's
// server session.
//
// Polled by one task at a time (the HTTP/2 connection's driver). Ciphertext that the TCP stream
// did not take yet is kept and flushed by the next read or write poll; writes wait once 256 KiB
// are held back. Plaintext and ciphertext pass through buffers that keep their room from one
// record to the next: a fresh buffer per record, while a mesh comes up, leaves holes in the heap
// among the connections' long-lived state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "masque/h2/connection.hpp"
#include "runtime/poll.hpp"

namespace tavrine_p2p::tls {

template <typename Session>
class TlsByteStream final : public masque::h2::ByteStream {
 public:
  TlsByteStream(std::unique_ptr<masque::h2::ByteStream> tcp, std::unique_ptr<Session> session)
      : tcp_(std::move(tcp)), session_(std::move(session)) {}

  Session& session() { return *session_; }

  // Ready once the handshake completed, or with its failure.
  runtime::Poll<masque::IoResult<void>> poll_handshake(runtime::Context& cx) {
    using R = masque::IoResult<void>;
    for (int round = 0; round < 64; ++round) {
      auto hs = session_->handshake();
      take_ciphertext();
      if (!hs) return R(std::unexpected(other(hs.error().text)));
      auto f = poll_flush(cx);
      if (f.is_ready() && !f.value()) return R(std::unexpected(f.value().error()));
      if (*hs) return f.is_ready() ? runtime::Poll<R>(R()) : runtime::pending;
      auto n = fill(cx);
      if (n.is_pending()) return runtime::pending;
      if (!n.value()) return R(std::unexpected(n.value().error()));
      if (*n.value() == 0) {
        return R(std::unexpected(masque::IoError{masque::IoError::Kind::UnexpectedEof,
                                                 "the peer closed during the TLS handshake"}));
      }
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

  runtime::Poll<masque::IoResult<std::size_t>> poll_read(runtime::Context& cx,
                                                         std::span<std::uint8_t> buf) override {
    using R = masque::IoResult<std::size_t>;
    if (auto f = poll_flush(cx); f.is_ready() && !f.value()) {
      return R(std::unexpected(f.value().error()));
    }
    for (int round = 0; round < 64; ++round) {
      if (plain_pos_ < plain_.size()) {
        const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
        std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf.begin());
        plain_pos_ += n;
        if (plain_pos_ == plain_.size()) {
          empty(plain_);
          plain_pos_ = 0;
        }
        return R(n);
      }
      // The session first: records may be held already, having come with the handshake's last
      // flight, and no further bytes need follow them.
      auto p = session_->read(plain_);
      take_ciphertext();
      if (!p) return R(std::unexpected(other(p.error().text)));
      // What reading produced (a handshake's last flight, when it completes behind early data)
      // goes out now: the peer may wait for it before it sends anything more.
      if (auto f = poll_flush(cx); f.is_ready() && !f.value()) {
        return R(std::unexpected(f.value().error()));
      }
      if (!plain_.empty()) continue;
      if (eof_) return R(std::size_t{0});
      auto n = fill(cx);
      if (n.is_pending()) return runtime::pending;
      if (!n.value()) return R(std::unexpected(n.value().error()));
      if (*n.value() == 0) eof_ = true;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

  runtime::Poll<masque::IoResult<std::size_t>> poll_write(
      runtime::Context& cx, std::span<const std::uint8_t> data) override {
    using R = masque::IoResult<std::size_t>;
    auto f = poll_flush(cx);
    if (f.is_ready() && !f.value()) return R(std::unexpected(f.value().error()));
    if (out_.size() - out_pos_ >= kHeldBack) return runtime::pending;
    if (auto w = session_->write(data); !w) return R(std::unexpected(other(w.error().text)));
    take_ciphertext();
    f = poll_flush(cx);
    if (f.is_ready() && !f.value()) return R(std::unexpected(f.value().error()));
    return R(data.size());
  }

 private:
  static constexpr std::size_t kHeldBack = 256 * 1024;
  // The room a buffer keeps once emptied; a burst may grow it further, but not for good.
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  static void empty(std::vector<std::uint8_t>& v) {
    v.clear();
    if (v.capacity() > kKeptRoom) v = {};
  }

  static masque::IoError other(std::string text) {
    return masque::IoError{masque::IoError::Kind::Other, std::move(text)};
  }

  void take_ciphertext() { session_->take_outgoing(out_); }

  // Ready once every held byte went out.
  runtime::Poll<masque::IoResult<void>> poll_flush(runtime::Context& cx) {
    using R = masque::IoResult<void>;
    while (out_pos_ < out_.size()) {
      auto w = tcp_->poll_write(cx, std::span<const std::uint8_t>(out_).subspan(out_pos_));
      if (w.is_pending()) return runtime::pending;
      if (!w.value()) return R(std::unexpected(w.value().error()));
      out_pos_ += *w.value();
    }
    empty(out_);
    out_pos_ = 0;
    return R();
  }

  // Reads ciphertext into the session; the byte count, 0 at the end of the TCP stream.
  runtime::Poll<masque::IoResult<std::size_t>> fill(runtime::Context& cx) {
    auto r = tcp_->poll_read(cx, buf_);
    if (r.is_pending()) return runtime::pending;
    if (r.value() && *r.value() > 0) {
      session_->receive(std::span<const std::uint8_t>(buf_.data(), *r.value()));
    }
    return r;
  }

  std::unique_ptr<masque::h2::ByteStream> tcp_;
  std::unique_ptr<Session> session_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(16384);
  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  bool eof_ = false;
};

}  // namespace tavrine_p2p::tls
