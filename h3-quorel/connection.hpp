// The HTTP/3 layer's transport over our async QUIC layer: one `quorel::Connection`, its streams
// and its datagrams behind the interfaces of `h3/transport.hpp`, with every QUIC failure turned
// into the layer's error kinds. No protocol logic lives here.
//
// Opening and accepting go through endless sequences, each allocated once and holding its own
// connection handle: a step the caller stopped polling stays in its sequence and is finished by
// the next poll, so an opened stream is never lost. The QUIC connection stays open while any
// wrapper, opener, stream or sequence of it lives; `close` ends it explicitly.
//
// Each object is used by one task at a time; objects of one connection may live on different
// threads. Every call takes the connection's state lock inside the QUIC layer; none of ours.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "h3/error.hpp"
#include "h3/transport.hpp"
#include "quorel/connection.hpp"
#include "quorel/streams.hpp"
#include "runtime/poll.hpp"

namespace h3_quorel {

// The QUIC layer's connection error, kept whole for whoever needs more than its text.
class QuicConnectionError final : public h3::OpaqueError {
 public:
  explicit QuicConnectionError(quorel::ConnectionError e) : error_(std::move(e)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  const quorel::ConnectionError& error() const { return error_; }

 private:
  quorel::ConnectionError error_;
};

// A QUIC stream failure without an HTTP/3 kind.
class QuicStreamError final : public h3::OpaqueError {
 public:
  QuicStreamError(std::string text, std::string debug)
      : text_(std::move(text)), debug_(std::move(debug)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return debug_; }

 private:
  std::string text_, debug_;
};

h3::ConnectionError connection_error_to_h3(const quorel::ConnectionError& e);
h3::StreamError stream_error_to_h3(const quorel::StreamReadError& e);
h3::StreamError stream_error_to_h3(const quorel::StreamWriteError& e);

// An endless sequence of one QUIC operation on its own connection handle.
template <typename Fut>
class Sequence {
 public:
  using Out = runtime::FutureOutput<Fut>;
  using Make = Fut (*)(const quorel::Connection&);
  Sequence(quorel::Connection conn, Make make) : conn_(std::move(conn)), make_(make) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  runtime::Poll<Out> next(runtime::Context& cx) {
    if (!step_) step_.emplace(make_(conn_));
    auto r = step_->poll(cx);
    if (r.is_ready()) step_.reset();
    return r;
  }

 private:
  quorel::Connection conn_;  // the step's future points at it: the sequence never moves
  Make make_;
  std::optional<Fut> step_;
};

class H3SendStream final : public h3::transport::SendStream {
 public:
  explicit H3SendStream(quorel::SendStream stream);

  std::expected<void, h3::ConnectionError> queue_data(h3::WriteBuf buf) override;
  runtime::Poll<std::expected<void, h3::StreamError>> flush(runtime::Context& cx) override;
  std::expected<void, h3::StreamError> finish() override;
  void reset(std::uint64_t code) override;
  std::uint64_t id() const override { return stream_.id().value; }

 private:
  std::optional<h3::WriteBuf> pending_;
  quorel::SendStream stream_;
};

class H3RecvStream final : public h3::transport::RecvStream {
 public:
  // The stream's id must be a varint (fatal "invalid stream id").
  explicit H3RecvStream(quorel::RecvStream stream);

  runtime::Poll<std::expected<std::optional<h3::Bytes>, h3::StreamError>> read_data(
      runtime::Context& cx) override;
  // `code` must be a varint (fatal "invalid error_code"); a failure to stop is ignored.
  void stop(std::uint64_t code) override;
  std::uint64_t id() const override { return id_; }

 private:
  quorel::RecvStream stream_;
  std::uint64_t id_;
};

class H3StreamOpener final : public h3::transport::StreamOpener {
 public:
  explicit H3StreamOpener(quorel::Connection conn) : conn_(std::move(conn)) {}

  runtime::Poll<std::expected<h3::transport::BidiStream, h3::StreamError>> open_bidirectional(
      runtime::Context& cx) override;
  runtime::Poll<std::expected<std::unique_ptr<h3::transport::SendStream>, h3::StreamError>>
  open_unidirectional(runtime::Context& cx);
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override;

 private:
  using OpenBi = decltype(std::declval<const quorel::Connection&>().open_bi());
  using OpenUni = decltype(std::declval<const quorel::Connection&>().open_uni());
  quorel::Connection conn_;
  std::unique_ptr<Sequence<OpenBi>> bi_;
  std::unique_ptr<Sequence<OpenUni>> uni_;
};

class H3Connection final : public h3::transport::Connection {
 public:
  explicit H3Connection(quorel::Connection conn);

  runtime::Poll<std::expected<std::unique_ptr<h3::transport::SendStream>, h3::StreamError>>
  open_unidirectional(runtime::Context& cx) override;
  runtime::Poll<std::expected<h3::transport::BidiStream, h3::ConnectionError>> accept_bidirectional(
      runtime::Context& cx) override;
  runtime::Poll<std::expected<std::unique_ptr<h3::transport::RecvStream>, h3::ConnectionError>>
  accept_unidirectional(runtime::Context& cx) override;
  // A new opener on its own connection handle, with no open sequences yet.
  std::unique_ptr<h3::transport::StreamOpener> stream_opener() override;
  std::unique_ptr<h3::transport::Closer> closer() override;
  std::unique_ptr<h3::transport::DatagramSender> datagram_sender() override;
  std::unique_ptr<h3::transport::DatagramReceiver> datagram_receiver() override;
  bool peer_takes_datagrams() const override { return conn_.max_datagram_size().has_value(); }
  // `code` must be a varint (fatal "error code VarInt").
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override;

  const quorel::Connection& quic() const { return conn_; }

 private:
  using AcceptBi = decltype(std::declval<const quorel::Connection&>().accept_bi());
  using AcceptUni = decltype(std::declval<const quorel::Connection&>().accept_uni());
  quorel::Connection conn_;
  std::unique_ptr<Sequence<AcceptBi>> accept_bi_;
  std::unique_ptr<Sequence<AcceptUni>> accept_uni_;
  // Unidirectional streams are opened through the connection itself.
  H3StreamOpener opener_;
};

// Closes `conn` with an HTTP/3 code; the code must be a varint (fatal "error code VarInt").
void close_connection(const quorel::Connection& conn, std::uint64_t code,
                      std::span<const std::uint8_t> reason);

}  // namespace h3_quorel
