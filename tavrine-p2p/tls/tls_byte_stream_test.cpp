// The TLS byte stream over a TCP stream that takes and gives little at a time: what is written
// arrives whole and in order however long the stream holds it back, what the session decrypts is
// read whole through reads of any size, and the library's output is appended to what the caller
// still holds.
#include "tavrine-p2p/tls/tls_byte_stream.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "tavrine-p2p/tls/gnutls_buffers.hpp"

namespace tavrine_p2p::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A session of the node's shape whose cipher is a copy.
struct CopySession {
  struct Error {
    std::string text;
  };
  Bytes sent;      // "ciphertext" not taken yet
  Bytes received;  // what the TCP stream brought, not read yet

  void receive(std::span<const std::uint8_t> b) {
    received.insert(received.end(), b.begin(), b.end());
  }
  void take_outgoing(Bytes& out) {
    out.insert(out.end(), sent.begin(), sent.end());
    sent.clear();
  }
  std::expected<bool, Error> handshake() { return true; }
  std::expected<void, Error> write(std::span<const std::uint8_t> p) {
    sent.insert(sent.end(), p.begin(), p.end());
    return {};
  }
  std::expected<void, Error> read(Bytes& out) {
    out.insert(out.end(), received.begin(), received.end());
    received.clear();
    return {};
  }
};

// Takes at most `step` bytes a write and refuses every other one; gives what `in` holds, at most
// `step` bytes a read.
class TrickleStream final : public masque::h2::ByteStream {
 public:
  TrickleStream(Bytes& wire, Bytes in, std::size_t step)
      : wire_(wire), in_(std::move(in)), step_(step) {}

  runtime::Poll<masque::IoResult<std::size_t>> poll_read(runtime::Context&,
                                                         std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), step_, in_.size() - in_pos_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), n, buf.begin());
    in_pos_ += n;
    return masque::IoResult<std::size_t>(n);
  }
  runtime::Poll<masque::IoResult<std::size_t>> poll_write(
      runtime::Context&, std::span<const std::uint8_t> data) override {
    if ((refuse_ = !refuse_)) return runtime::pending;
    const std::size_t n = std::min(step_, data.size());
    wire_.insert(wire_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return masque::IoResult<std::size_t>(n);
  }

 private:
  Bytes& wire_;
  Bytes in_;
  std::size_t in_pos_ = 0;
  std::size_t step_;
  bool refuse_ = false;
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(TlsByteStream, WritesTheTcpStreamHoldsBackArriveWholeAndInOrder) {
  const Bytes data = pattern(700'000);  // well past the 256 KiB that make writes wait
  Bytes wire;
  TlsByteStream<CopySession> s(std::make_unique<TrickleStream>(wire, Bytes{}, 3000),
                               std::make_unique<CopySession>());
  runtime::Waker w;
  runtime::Context cx(w);
  std::size_t off = 0, chunk = 1, waits = 0;
  for (int i = 0; i < 1'000'000 && off < data.size(); ++i) {
    const std::size_t n = std::min(chunk, data.size() - off);
    auto r = s.poll_write(cx, std::span(data).subspan(off, n));
    if (r.is_pending()) {
      ++waits;
      continue;
    }
    ASSERT_TRUE(r.value());
    off += *r.value();
    chunk = chunk * 5 % 40'009 + 1;
  }
  ASSERT_EQ(off, data.size());
  EXPECT_GT(waits, 0u) << "the stream never held writes back";
  // Empty writes flush what is still held.
  for (int i = 0; i < 1'000'000 && wire.size() < data.size(); ++i) (void)s.poll_write(cx, {});
  EXPECT_EQ(wire, data);
}

TEST(TlsByteStream, WhatArrivesIsReadWholeThroughReadsOfAnySize) {
  const Bytes data = pattern(300'000);
  Bytes wire;
  TlsByteStream<CopySession> s(std::make_unique<TrickleStream>(wire, data, 5000),
                               std::make_unique<CopySession>());
  runtime::Waker w;
  runtime::Context cx(w);
  Bytes got;
  std::size_t size = 1;
  for (int i = 0; i < 1'000'000; ++i) {
    Bytes buf(size);
    auto r = s.poll_read(cx, buf);
    ASSERT_TRUE(r.is_ready());
    ASSERT_TRUE(r.value());
    if (*r.value() == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r.value()));
    size = size * 3 % 20'011 + 1;
  }
  EXPECT_EQ(got, data);
}

// The client hello of a fresh session, taken into a buffer that holds `held`.
Bytes hello_after(const Bytes& held) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  EXPECT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
  EXPECT_EQ(gnutls_set_default_priority(session), 0);
  EXPECT_EQ(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred), 0);
  GnutlsBuffers buffers;
  buffers.attach(session);
  EXPECT_EQ(gnutls_handshake(session), GNUTLS_E_AGAIN);  // the hello is out, no answer yet
  Bytes out = held;
  buffers.take_outgoing(out);
  Bytes more;
  buffers.take_outgoing(more);
  EXPECT_TRUE(more.empty()) << "the queue was not emptied";
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  return out;
}

TEST(GnutlsBuffers, OutgoingBytesFollowWhatTheCallerStillHolds) {
  for (const Bytes& held : {Bytes{}, Bytes{'h', 'e', 'l', 'd'}}) {
    const Bytes out = hello_after(held);
    ASSERT_GT(out.size(), held.size() + 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(held.size())), held);
    EXPECT_EQ(out[held.size()], 0x16) << "a handshake record follows what was held";
  }
}

}  // namespace
}  // namespace tavrine_p2p::tls
