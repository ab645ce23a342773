/*
 * Adapts a QUIC connection and its streams to the transport interfaces of the HTTP/3 layer.
 * Streams that the peer opens come from two Sequences in H3Connection, streams opened here from an
 * H3StreamOpener, and both are wrapped as H3SendStream and H3RecvStream. Outgoing data goes
 * through queue_data and then flush, one buffer at a time. QUIC errors are translated on the way
 * up, keeping the peer's code where there is one, and each way to close the connection ends in
 * close_connection.
 */
#include "h3-quorel/connection.hpp"

#include "base/fatal.hpp"
#include "h3-quorel/datagram.hpp"

namespace h3_quorel {
namespace {

// The largest QUIC variable-length integer, 2^62 - 1, which also bounds stream IDs.
constexpr std::uint64_t kVarIntMax = quorel_proto::VarInt::kMaxValue;

// Keeps the QUIC error whole behind the HTTP/3 layer's opaque type, for kinds that have no
// counterpart there.
std::shared_ptr<const h3::OpaqueError> opaque(const quorel::ConnectionError& e) {
  return std::make_shared<const QuicConnectionError>(e);
}

// The first half of the pair is the sending one, the second the receiving one.
h3::transport::BidiStream wrap(std::pair<quorel::SendStream, quorel::RecvStream>&& s) {
  return h3::transport::BidiStream{std::make_unique<H3SendStream>(std::move(s.first)),
                                   std::make_unique<H3RecvStream>(std::move(s.second))};
}

// Holds its own connection handle, so its owner can close the connection without reaching the
// H3Connection that made it.
class H3Closer final : public h3::transport::Closer {
 public:
  explicit H3Closer(quorel::Connection conn) : conn_(std::move(conn)) {}
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    close_connection(conn_, code, reason);
  }

 private:
  quorel::Connection conn_;
};

}  // namespace

// Of an application close only the code is passed on, not the reason. A timeout keeps a kind of
// its own; all else travels as an opaque transport error.
h3::ConnectionError connection_error_to_h3(const quorel::ConnectionError& e) {
  using K = quorel_proto::ConnectionError::Kind;
  switch (e.kind()) {
    case K::ApplicationClosed:
      return h3::ConnectionError::application_closed(e.application_close().error_code);
    case K::TimedOut:
      return h3::ConnectionError::timed_out();
    default:
      return h3::ConnectionError::transport(opaque(e));
  }
}

namespace {

// Reset (read) and Stopped (write) carry the peer's code; the rest maps alike for both.
template <typename E>
h3::StreamError stream_error(const E& e, typename E::Kind terminated) {
  // Only errors of this kind have their `error_code` passed on; the caller names the kind, since
  // reading and writing call it differently.
  if (e.kind == terminated) return h3::StreamError::terminated_by_peer(e.error_code);
  // A lost connection without an attached error falls through to the general case, which carries
  // only the error's text.
  if (e.kind == E::Kind::ConnectionLost && e.error)
    return h3::StreamError::connection_failed(connection_error_to_h3(*e.error));
  return h3::StreamError::transport(
      std::make_shared<const QuicStreamError>(e.to_string(), e.to_string()));
}

}  // namespace

h3::StreamError stream_error_to_h3(const quorel::StreamReadError& e) {
  return stream_error(e, quorel::StreamReadError::Kind::Reset);
}

h3::StreamError stream_error_to_h3(const quorel::StreamWriteError& e) {
  return stream_error(e, quorel::StreamWriteError::Kind::Stopped);
}

void close_connection(const quorel::Connection& conn, std::uint64_t code,
                      std::span<const std::uint8_t> reason) {
  auto c = quorel_proto::VarInt::from_u64(code);
  // A code of 2^62 or more cannot be encoded. That is a caller's mistake and not a peer's, so it
  // ends the program.
  if (!c) base::fatal("error code VarInt");
  // `conn` is const, so the close is made on a copy of the handle.
  quorel::Connection(conn).close(*c, reason);
}

// ---- send stream ----------------------------------------------------------------------------

H3SendStream::H3SendStream(quorel::SendStream stream) : stream_(std::move(stream)) {}

// Holds one buffer at a time. A second call before flush has finished the first returns an
// internal error and leaves the queued buffer as it was.
std::expected<void, h3::ConnectionError> H3SendStream::queue_data(h3::WriteBuf buf) {
  if (pending_)
    return std::unexpected(h3::ConnectionError::internal("internal error in the http stack"));
  pending_.emplace(std::move(buf));
  return {};
}

// Can be called again after `pending`, because the position is kept in the buffer itself. If the
// stream takes 600 of 1000 bytes, advance(600) makes the next chunk start at byte 600. With
// nothing queued it is ready at once.
runtime::Poll<std::expected<void, h3::StreamError>> H3SendStream::flush(runtime::Context& cx) {
  using R = std::expected<void, h3::StreamError>;
  if (!pending_) return R();
  while (pending_->has_remaining()) {
    auto w = stream_.poll_write(cx, pending_->chunk());
    if (w.is_pending()) return runtime::pending;
    // The buffer stays queued after a failed write, so queue_data refuses further data on this
    // stream.
    if (!*w) return R(std::unexpected(stream_error_to_h3(w->error())));
    pending_->advance(**w);
  }
  pending_->release_payload();
  // Only this lets queue_data accept the next buffer.
  pending_.reset();
  return R();
}

// Does not look at `pending_`: flush has to have completed first for queued bytes to go out before
// the end of the stream.
std::expected<void, h3::StreamError> H3SendStream::finish() {
  auto r = stream_.finish();
  if (!r) return std::unexpected(stream_error_to_h3(r.error()));
  return {};
}

// An unencodable code is fatal, but the stream's own result is ignored, so resetting a stream that
// has already ended is not reported.
void H3SendStream::reset(std::uint64_t code) {
  auto c = quorel_proto::VarInt::from_u64(code);
  if (!c) base::fatal("invalid error_code");
  (void)stream_.reset(*c);
}

// ---- receive stream -------------------------------------------------------------------------

H3RecvStream::H3RecvStream(quorel::RecvStream stream)
    : stream_(std::move(stream)), id_(stream_.id().value) {
  if (id_ > kVarIntMax) base::fatal("invalid stream id");
}

runtime::Poll<std::expected<std::optional<h3::Bytes>, h3::StreamError>> H3RecvStream::read_data(
    runtime::Context& cx) {
  using R = std::expected<std::optional<h3::Bytes>, h3::StreamError>;
  // No length limit, in order: the chunk's offset is implied and not passed on.
  auto r = stream_.poll_read(cx, std::numeric_limits<std::size_t>::max(), true);
  if (r.is_pending()) return runtime::pending;
  if (!*r) return R(std::unexpected(stream_error_to_h3(r->error())));
  // An empty optional is the clean end of the stream, as opposed to an error such as a reset by
  // the peer.
  if (!**r) return R(std::nullopt);
  return R(std::move((***r).bytes));
}

// The receiving counterpart of reset, with the same treatment of the code and of the stream's
// result.
void H3RecvStream::stop(std::uint64_t code) {
  auto c = quorel_proto::VarInt::from_u64(code);
  if (!c) base::fatal("invalid error_code");
  (void)stream_.stop(*c);
}

// ---- opener and connection ------------------------------------------------------------------

runtime::Poll<std::expected<h3::transport::BidiStream, h3::StreamError>>
H3StreamOpener::open_bidirectional(runtime::Context& cx) {
  using R = std::expected<h3::transport::BidiStream, h3::StreamError>;
  // Made at the first call and then kept, so a call after `pending` continues the open already
  // under way instead of starting another.
  if (!bi_)
    bi_ = std::make_unique<Sequence<OpenBi>>(
        conn_, [](const quorel::Connection& c) { return c.open_bi(); });
  auto s = bi_->next(cx);
  if (s.is_pending()) return runtime::pending;
  // A failed open is always the connection's failure, so it is reported as a stream error that
  // wraps the connection error.
  if (!*s)
    return R(
        std::unexpected(h3::StreamError::connection_failed(connection_error_to_h3(s->error()))));
  return R(wrap(std::move(**s)));
}

runtime::Poll<std::expected<std::unique_ptr<h3::transport::SendStream>, h3::StreamError>>
H3StreamOpener::open_unidirectional(runtime::Context& cx) {
  using R = std::expected<std::unique_ptr<h3::transport::SendStream>, h3::StreamError>;
  if (!uni_)
    uni_ = std::make_unique<Sequence<OpenUni>>(
        conn_, [](const quorel::Connection& c) { return c.open_uni(); });
  auto s = uni_->next(cx);
  if (s.is_pending()) return runtime::pending;
  if (!*s)
    return R(
        std::unexpected(h3::StreamError::connection_failed(connection_error_to_h3(s->error()))));
  return R(std::make_unique<H3SendStream>(std::move(**s)));
}

void H3StreamOpener::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  close_connection(conn_, code, reason);
}

// The other members are built from `conn_`, not from the moved-from parameter, so `conn_` has to
// be declared before them in the class.
H3Connection::H3Connection(quorel::Connection conn)
    : conn_(std::move(conn)),
      accept_bi_(std::make_unique<Sequence<AcceptBi>>(
          conn_, [](const quorel::Connection& c) { return c.accept_bi(); })),
      accept_uni_(std::make_unique<Sequence<AcceptUni>>(
          conn_, [](const quorel::Connection& c) { return c.accept_uni(); })),
      opener_(conn_) {}

// Uses the connection's own opener, whose opens in progress are separate from those of the openers
// that stream_opener() hands out.
runtime::Poll<std::expected<std::unique_ptr<h3::transport::SendStream>, h3::StreamError>>
H3Connection::open_unidirectional(runtime::Context& cx) {
  return opener_.open_unidirectional(cx);
}

runtime::Poll<std::expected<h3::transport::BidiStream, h3::ConnectionError>>
H3Connection::accept_bidirectional(runtime::Context& cx) {
  using R = std::expected<h3::transport::BidiStream, h3::ConnectionError>;
  auto s = accept_bi_->next(cx);
  if (s.is_pending()) return runtime::pending;
  // Accepting reports a connection error directly, unlike opening, which wraps it in a stream
  // error.
  if (!*s) return R(std::unexpected(connection_error_to_h3(s->error())));
  return R(wrap(std::move(**s)));
}

runtime::Poll<std::expected<std::unique_ptr<h3::transport::RecvStream>, h3::ConnectionError>>
H3Connection::accept_unidirectional(runtime::Context& cx) {
  using R = std::expected<std::unique_ptr<h3::transport::RecvStream>, h3::ConnectionError>;
  auto s = accept_uni_->next(cx);
  if (s.is_pending()) return runtime::pending;
  if (!*s) return R(std::unexpected(connection_error_to_h3(s->error())));
  return R(std::make_unique<H3RecvStream>(std::move(**s)));
}

// Each call gives a new opener with its own handle and no open in progress, so callers do not
// disturb one another.
std::unique_ptr<h3::transport::StreamOpener> H3Connection::stream_opener() {
  return std::make_unique<H3StreamOpener>(conn_);
}

std::unique_ptr<h3::transport::Closer> H3Connection::closer() {
  return std::make_unique<H3Closer>(conn_);
}

std::unique_ptr<h3::transport::DatagramSender> H3Connection::datagram_sender() {
  return std::make_unique<H3DatagramSender>(conn_);
}

std::unique_ptr<h3::transport::DatagramReceiver> H3Connection::datagram_receiver() {
  return std::make_unique<H3DatagramReceiver>(conn_);
}

void H3Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  close_connection(conn_, code, reason);
}

}  // namespace h3_quorel
