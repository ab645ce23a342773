/*
 * Holds what the tasks of one HTTP/3 connection share and runs its unidirectional streams.
 * `Driver::poll_open` must finish first, writing our control and QPACK streams; `poll_streams` is
 * then polled repeatedly to flush queued control frames, sort the peer's new streams by type and
 * feed their bytes to the control reader or the QPACK coders. What it learns goes into
 * `ConnectionState`, where other tasks find the settings, the GOAWAY id and the error. The first
 * error stays, and storing it wakes the driver and the tasks waiting for settings. One mutex
 * guards the QPACK coders, another the remaining mutable state.
 */
#include "h3/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log/log.hpp"
#include "base/random.hpp"

namespace h3 {
namespace {

constexpr std::string_view kLog = "h3::connection";

// Work done per driver poll before it yields and wakes itself.
constexpr std::size_t kAcceptBudget = 16;
// Counted for each stream separately, so the peer's control stream and its two QPACK streams may
// take 16 chunks each in one driver poll.
constexpr std::size_t kChunkBudget = 16;

}  // namespace

// ---- shared state ---------------------------------------------------------------------------

ConnectionState::ConnectionState(Role role, Config config,
                                 std::unique_ptr<transport::Closer> closer)
    : role_(role), config_(std::move(config)), closer_(std::move(closer)) {}

Settings ConnectionState::local_settings() const {
  Settings s;
  s.max_field_section_size = config_.max_field_section_size;
  s.enable_connect_protocol = config_.enable_extended_connect;
  s.h3_datagram = config_.enable_datagram;
  return s;
}

// With the defaults the local limit is 65536 * 4 = 262144, far below the announced 2^62 - 1, so
// 262144 applies. An announced 10000 would apply instead.
std::uint64_t ConnectionState::max_decoded_section() const {
  const std::uint64_t local = config_.max_header_block * 4;
  return config_.max_field_section_size ? std::min(*config_.max_field_section_size, local) : local;
}

std::optional<ConnectionError> ConnectionState::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// Stores the error without closing the QUIC connection, which suits failures the transport itself
// reported; `close` is for those found here. A later error is discarded and the caller gets the
// first one back.
ConnectionError ConnectionState::record(ConnectionError e) {
  runtime::Waker w;
  std::vector<runtime::Waker> waiters;
  ConnectionError out;
  {
    std::lock_guard lock(mu_);
    if (!error_) {
      error_ = std::move(e);
      // The wakers are moved out under the lock and woken after it is released, because a woken
      // task may call back into this state and take `mu_` again.
      w = std::move(driver_);
      waiters.swap(settings_waiters_);
    }
    out = *error_;
  }
  w.wake();
  for (auto& waiter : waiters) waiter.wake();
  return out;
}

ConnectionError ConnectionState::close(std::uint64_t code, std::string reason) {
  runtime::Waker w;
  std::vector<runtime::Waker> waiters;
  {
    std::lock_guard lock(mu_);
    // An ended connection is not closed twice: the caller gets the earlier error and the closer is
    // not called.
    if (error_) return *error_;
    // The error is stored before the closer runs, so whatever the transport reports as a result
    // cannot replace this code. `reason` is copied here because the log, the closer and the return
    // value still need it.
    error_ = ConnectionError::closed(code, reason);
    w = std::move(driver_);
    waiters.swap(settings_waiters_);
  }
  if (code != code::H3_NO_ERROR)
    BASE_LOG_DEBUG(kLog, "closing the connection", base::log::kv("code", describe_code(code)),
                   base::log::kv("reason", reason));
  closer_->close(code, std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  w.wake();
  for (auto& waiter : waiters) waiter.wake();
  return ConnectionError::closed(code, std::move(reason));
}

// Several streams can notice the same dead connection in different ways; replacing their error
// with the recorded one makes them agree on the cause. Failures of a single stream pass unchanged.
StreamError ConnectionState::stream_failure(StreamError e) {
  if (e.kind == StreamError::Kind::ConnectionFailed && e.connection)
    e.connection = record(*e.connection);
  return e;
}

std::optional<Settings> ConnectionState::peer_settings() const {
  std::lock_guard lock(mu_);
  return peer_settings_;
}

void ConnectionState::set_peer_settings(const Settings& s) {
  std::vector<runtime::Waker> waiters;
  {
    std::lock_guard lock(mu_);
    peer_settings_ = s;
    waiters.swap(settings_waiters_);
  }
  for (auto& waiter : waiters) waiter.wake();
}

runtime::Poll<std::expected<Settings, ConnectionError>> ConnectionState::poll_peer_settings(
    runtime::Context& cx) {
  using R = std::expected<Settings, ConnectionError>;
  // Checking and registering happen under one lock, so settings or an error arriving in between
  // cannot be missed. Settings that arrived are returned even if the connection has failed since.
  std::lock_guard lock(mu_);
  if (peer_settings_) return R(*peer_settings_);
  if (error_) return R(std::unexpected(*error_));
  // A task that polls again while waiting is already listed, so the list does not grow with
  // repeated polls.
  for (const auto& w : settings_waiters_)
    if (w.will_wake(cx.waker())) return runtime::pending;
  settings_waiters_.push_back(cx.waker());
  return runtime::pending;
}

std::optional<std::uint64_t> ConnectionState::goaway_received() const {
  std::lock_guard lock(mu_);
  return goaway_;
}

void ConnectionState::set_goaway_received(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // A later GOAWAY replaces the id of an earlier one.
  goaway_ = id;
}

// Request senders on different tasks share one encoder, so its calls are serialised. The separate
// mutex keeps this work from blocking readers of the error or the settings.
Bytes ConnectionState::encode(std::int64_t stream_id, std::span<const HeaderField> fields) {
  std::lock_guard lock(qpack_mu_);
  return encoder_.encode(stream_id, fields);
}

std::expected<std::vector<HeaderField>, Violation> ConnectionState::decode(
    std::int64_t stream_id, std::span<const std::uint8_t> block) {
  std::lock_guard lock(qpack_mu_);
  return decoder_.decode(stream_id, block, max_decoded_section());
}

// The directions cross: the peer's encoder stream updates our decoder, and its decoder stream
// reports to our encoder.
std::expected<void, Violation> ConnectionState::read_encoder_stream(
    std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(qpack_mu_);
  return decoder_.read_encoder_stream(bytes);
}

std::expected<void, Violation> ConnectionState::read_decoder_stream(
    std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(qpack_mu_);
  return encoder_.read_decoder_stream(bytes);
}

void ConnectionState::set_driver_waker(const runtime::Waker& w) {
  std::lock_guard lock(mu_);
  // `record` and `close` take the waker away when they use it, so it has to be registered again on
  // each driver poll; the comparison avoids a needless copy.
  if (!driver_.will_wake(w)) driver_ = w;
}

// ---- the driver of the unidirectional streams -----------------------------------------------

struct Driver::Incoming {
  // A peer stream whose type is still unknown. The type may be split over chunks, so the partly
  // fed reader is kept with the stream between polls.
  std::unique_ptr<transport::RecvStream> stream;
  VarIntReader type;
};

Driver::Driver(std::shared_ptr<ConnectionState> state, std::unique_ptr<transport::Connection> conn)
    : state_(std::move(state)), conn_(std::move(conn)) {}

// Defined here because `Incoming` is incomplete in the header, and destroying the `unique_ptr`s to
// it needs the full type.
Driver::~Driver() = default;

runtime::Poll<std::expected<void, ConnectionError>> Driver::poll_open(runtime::Context& cx) {
  using R = std::expected<void, ConnectionError>;
  const bool grease = state_->config().send_grease;
  // `opened_` counts the streams already opened and queued, so a poll after a pending open
  // continues with the next one and repeats nothing.
  while (opened_ < 3) {
    auto s = conn_->open_unidirectional(cx);
    if (s.is_pending()) return runtime::pending;
    if (!*s)
      return R(std::unexpected(state_->record(*state_->stream_failure(s->error()).connection)));
    std::unique_ptr<transport::SendStream> stream = std::move(**s);
    WriteBuf first;
    switch (opened_) {
      case 0: {
        // SETTINGS, and behind it a reserved frame the peer must skip.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> grease_setting;
        if (grease)
          grease_setting.emplace(grease_id(base::random_below(1 << 16)),
                                 base::random_below(1 << 20));
        std::vector<std::uint8_t> payload =
            encode_settings(state_->local_settings(), grease_setting);
        std::vector<std::uint8_t> out;
        // HTTP/3 requires SETTINGS to be the first frame on the control stream, so the reserved
        // frame may only be appended behind it.
        append_frame_header(out, frame::kSettings, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
        if (grease) {
          // The announced length of 4 must match the four payload bytes that follow, or the peer
          // would misread the next frame.
          append_frame_header(out, grease_id(base::random_below(1 << 16)), 4);
          out.insert(out.end(), {'t', 'a', 'v', 'r'});
        }
        first = WriteBuf::stream_type(stream_type::kControl, Bytes(std::move(out)));
        control_ = std::move(stream);
        break;
      }
      case 1:
        first = WriteBuf::stream_type(stream_type::kQpackEncoder);
        encoder_ = std::move(stream);
        break;
      default:
        first = WriteBuf::stream_type(stream_type::kQpackDecoder);
        decoder_ = std::move(stream);
        break;
    }
    // `stream` was moved into its member in the switch, so the target is looked up again from the
    // same counter.
    transport::SendStream& target = opened_ == 0 ? *control_ : opened_ == 1 ? *encoder_ : *decoder_;
    if (auto q = target.queue_data(std::move(first)); !q)
      return R(std::unexpected(state_->close(code::H3_INTERNAL_ERROR, q.error().to_string())));
    ++opened_;
  }
  bool all = true;
  // A pending stream does not stop the loop: the others still make progress, and those that are
  // pending have seen this context. Streams already written are flushed again on the next poll.
  for (transport::SendStream* s : {control_.get(), encoder_.get(), decoder_.get()}) {
    auto f = s->flush(cx);
    if (f.is_pending()) {
      all = false;
      continue;
    }
    if (!*f) return R(std::unexpected(critical_stream_failed(f->error())));
  }
  if (!all) return runtime::pending;
  // Without grease the state starts out finished, so `poll_grease` does nothing on later polls.
  if (!grease) grease_state_ = Grease::Done;
  return R();
}

std::expected<void, ConnectionError> Driver::poll_grease(runtime::Context& cx) {
  // A reserved stream type the peer must ignore, sent only when the peer's stream limit has
  // room beyond the three streams HTTP/3 needs: it never holds anything up.
  if (grease_state_ == Grease::Unopened) {
    auto s = conn_->open_unidirectional(cx);
    // No stream credit yet counts as success; the state stays `Unopened` and the next driver poll
    // tries again.
    if (s.is_pending()) return {};
    // Being unable to open this stream is given up silently unless the connection itself failed.
    if (!*s) {
      grease_state_ = Grease::Done;
      if (s->error().kind == StreamError::Kind::ConnectionFailed)
        return std::unexpected(critical_stream_failed(s->error()));
      return {};
    }
    grease_ = std::move(**s);
    (void)grease_->queue_data(WriteBuf::stream_type(grease_id(base::random_below(1 << 16)),
                                                    Bytes::copy_from(std::string_view("grease"))));
    grease_state_ = Grease::Writing;
  }
  if (grease_state_ == Grease::Writing) {
    auto f = grease_->flush(cx);
    if (f.is_pending()) return {};
    (void)grease_->finish();
    grease_.reset();
    grease_state_ = Grease::Done;
  }
  return {};
}

void Driver::send_goaway(std::uint64_t id) {
  std::vector<std::uint8_t> payload;
  append_varint(payload, id);
  // This only queues the frame; it goes out when `poll_streams` next runs. The queue has no lock,
  // so the call belongs on the driver's task.
  control_queue_.push_back(WriteBuf::frame(frame::kGoaway, Bytes(std::move(payload))));
}

ConnectionError Driver::critical_stream_failed(const StreamError& e) {
  // If the connection is already gone there is nothing left to close, so its own error is
  // recorded. A reset of a critical stream alone closes the connection.
  if (e.kind == StreamError::Kind::ConnectionFailed && e.connection)
    return state_->record(*e.connection);
  return state_->close(code::H3_CLOSED_CRITICAL_STREAM,
                       "a critical stream failed: " + e.to_string());
}

std::expected<void, ConnectionError> Driver::flush_control(runtime::Context& cx) {
  if (!control_) return {};
  for (;;) {
    // One frame is handed over at a time, and the flag remembers across polls that it is not
    // flushed yet. With two frames queued and the first flush pending, the second stays in the
    // queue until a later poll completes the first.
    if (!control_writing_) {
      if (control_queue_.empty()) return {};
      auto q = control_->queue_data(std::move(control_queue_.front()));
      control_queue_.pop_front();
      if (!q) return std::unexpected(state_->close(code::H3_INTERNAL_ERROR, q.error().to_string()));
      control_writing_ = true;
    }
    auto f = control_->flush(cx);
    if (f.is_pending()) return {};
    if (!*f) return std::unexpected(critical_stream_failed(f->error()));
    control_writing_ = false;
  }
}

runtime::Poll<ConnectionError> Driver::poll_streams(runtime::Context& cx) {
  // The waker is registered before the error is checked: an error recorded in between then wakes
  // this task, whereas the reverse order could lose it.
  state_->set_driver_waker(cx.waker());
  if (auto e = state_->error()) return *e;
  if (auto f = flush_control(cx); !f) return f.error();
  if (auto g = poll_grease(cx); !g) return g.error();
  bool done = true;
  // New streams are sorted first, so a control or QPACK stream identified in step 0 is read
  // further by its own step in the same poll. A step that runs out of budget does not keep the
  // later ones from running.
  for (auto step : {0, 1, 2, 3}) {
    std::expected<bool, ConnectionError> r = step == 0   ? poll_incoming(cx)
                                             : step == 1 ? poll_peer_control(cx)
                                             : step == 2 ? poll_peer_qpack(cx, true)
                                                         : poll_peer_qpack(cx, false);
    if (!r) return r.error();
    done = done && *r;
  }
  if (auto e = state_->error()) return *e;
  // A step that stopped at its budget may have left data unread without the transport reporting
  // pending, so nothing else might wake this task.
  if (!done) cx.waker().wake_by_ref();
  return runtime::pending;
}

std::expected<bool, ConnectionError> Driver::poll_incoming(runtime::Context& cx) {
  bool done = true;
  for (std::size_t i = 0;; ++i) {
    // With 20 streams waiting, 16 are taken now and `done` turns false; the driver wakes itself
    // and takes the other 4 on the next poll.
    if (i == kAcceptBudget) {
      done = false;
      break;
    }
    auto a = conn_->accept_unidirectional(cx);
    if (a.is_pending()) break;
    if (!*a) return std::unexpected(state_->record(a->error()));
    incoming_.push_back(std::make_unique<Incoming>(Incoming{std::move(**a), {}}));
  }

  auto feed_qpack = [&](bool encoder, const Bytes& bytes) -> std::expected<void, ConnectionError> {
    auto r = encoder ? state_->read_encoder_stream(bytes.span())
                     : state_->read_decoder_stream(bytes.span());
    if (!r) return std::unexpected(state_->close(r.error()));
    return {};
  };

  // `i` moves on only when a stream stays in the list; after an erase the next stream has slid
  // into the same position.
  for (std::size_t i = 0; i < incoming_.size();) {
    Incoming& in = *incoming_[i];
    std::optional<std::uint64_t> type;
    Bytes rest;
    bool drop = false;
    // A QUIC varint has at most 8 bytes, so even chunks of one byte each complete the type within
    // the 16 rounds.
    for (std::size_t n = 0; n < kChunkBudget && !type && !drop; ++n) {
      auto c = in.stream->read_data(cx);
      if (c.is_pending()) break;
      // A stream that ends or fails before its type is tolerated and forgotten.
      if (!*c) {
        if ((*c).error().kind == StreamError::Kind::ConnectionFailed)
          return std::unexpected(critical_stream_failed((*c).error()));
        drop = true;
        break;
      }
      if (!**c) {
        drop = true;
        break;
      }
      const Bytes& chunk = ***c;
      std::size_t pos = 0;
      type = in.type.feed(chunk.span(), pos);
      // Bytes behind the type already belong to the stream's content and will not be read again,
      // so they are kept. A chunk of 10 bytes with a one-byte type leaves 9 in `rest`.
      if (type) rest = chunk.slice(pos, chunk.size() - pos);
    }
    if (!type) {
      if (drop) {
        incoming_.erase(incoming_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
      continue;
    }
    // The stream is moved out first, because `in` refers to the entry that the erase destroys.
    std::unique_ptr<transport::RecvStream> stream = std::move(in.stream);
    incoming_.erase(incoming_.begin() + static_cast<std::ptrdiff_t>(i));
    switch (*type) {
      case stream_type::kControl: {
        // `peer_control_` is not cleared once set, so a duplicate is caught however late it
        // arrives.
        if (peer_control_)
          return std::unexpected(
              state_->close(code::H3_STREAM_CREATION_ERROR, "a second control stream"));
        peer_control_ = std::move(stream);
        // The reader is created together with the stream and before `rest` is fed, since
        // `feed_control` uses it unchecked.
        control_reader_.emplace(state_->role());
        if (!rest.empty()) {
          if (auto f = feed_control(std::move(rest)); !f) return std::unexpected(f.error());
        }
        break;
      }
      case stream_type::kQpackEncoder:
      case stream_type::kQpackDecoder: {
        const bool encoder = *type == stream_type::kQpackEncoder;
        auto& slot = encoder ? peer_encoder_ : peer_decoder_;
        if (slot)
          return std::unexpected(state_->close(
              code::H3_STREAM_CREATION_ERROR,
              encoder ? "a second QPACK encoder stream" : "a second QPACK decoder stream"));
        slot = std::move(stream);
        if (auto f = feed_qpack(encoder, rest); !f) return std::unexpected(f.error());
        break;
      }
      case stream_type::kPush:
        // The same stream type breaks a different rule for each role, so the code depends on which
        // side we are.
        if (state_->role() == Role::Client)
          return std::unexpected(
              state_->close(code::H3_ID_ERROR, "a push stream without MAX_PUSH_ID"));
        return std::unexpected(
            state_->close(code::H3_STREAM_CREATION_ERROR, "a push stream from a client"));
      default:
        // Unknown and reserved stream types are refused without reading them.
        stream->stop(code::H3_STREAM_CREATION_ERROR);
        break;
    }
  }
  return done;
}

// A chunk may hold part of a frame or several frames: the reader keeps the bytes, and events are
// taken until it has none to give.
std::expected<void, ConnectionError> Driver::feed_control(Bytes chunk) {
  control_reader_->push(std::move(chunk));
  for (;;) {
    auto ev = control_reader_->next();
    if (!ev) return std::unexpected(state_->close(ev.error()));
    if (!*ev) return {};
    switch ((*ev)->kind) {
      case ControlStreamReader::Event::Kind::Settings:
        // HTTP datagrams ride QUIC datagrams: a peer that offers the one without the other
        // (RFC 9297 section 2.1.1) is refused.
        if ((*ev)->settings.h3_datagram && !conn_->peer_takes_datagrams())
          return std::unexpected(
              state_->close(code::H3_SETTINGS_ERROR,
                            "SETTINGS_H3_DATAGRAM without the QUIC datagram transport parameter"));
        // This also wakes the extended CONNECT requests that wait in `poll_peer_settings`, so the
        // datagram check above has to come first.
        state_->set_peer_settings((*ev)->settings);
        break;
      case ControlStreamReader::Event::Kind::Goaway:
        BASE_LOG_DEBUG(kLog, "the peer is going away", base::log::kv("id", (*ev)->id));
        state_->set_goaway_received((*ev)->id);
        break;
      case ControlStreamReader::Event::Kind::MaxPushId:
        break;
    }
  }
}

// True means the stream is absent or has nothing more for now, false that 16 chunks were read and
// more may be waiting.
std::expected<bool, ConnectionError> Driver::poll_peer_control(runtime::Context& cx) {
  if (!peer_control_) return true;
  for (std::size_t n = 0; n < kChunkBudget; ++n) {
    auto c = peer_control_->read_data(cx);
    if (c.is_pending()) return true;
    if (!*c) return std::unexpected(critical_stream_failed(c->error()));
    // An orderly end is an error as well, because the control stream has to stay open as long as
    // the connection does.
    if (!**c)
      return std::unexpected(
          state_->close(code::H3_CLOSED_CRITICAL_STREAM, "the peer closed its control stream"));
    if (auto f = feed_control(std::move(***c)); !f) return std::unexpected(f.error());
  }
  return false;
}

// `encoder` names the peer's role on the stream, so true reads `peer_encoder_` and feeds our
// decoder. The result has the same meaning as in `poll_peer_control`.
std::expected<bool, ConnectionError> Driver::poll_peer_qpack(runtime::Context& cx, bool encoder) {
  auto& stream = encoder ? peer_encoder_ : peer_decoder_;
  if (!stream) return true;
  for (std::size_t n = 0; n < kChunkBudget; ++n) {
    auto c = stream->read_data(cx);
    if (c.is_pending()) return true;
    if (!*c) return std::unexpected(critical_stream_failed(c->error()));
    if (!**c)
      return std::unexpected(
          state_->close(code::H3_CLOSED_CRITICAL_STREAM, "the peer closed a QPACK stream"));
    auto r = encoder ? state_->read_encoder_stream((***c).span())
                     : state_->read_decoder_stream((***c).span());
    // A QPACK violation closes the whole connection, since the coder state is shared by its
    // request streams.
    if (!r) return std::unexpected(state_->close(r.error()));
  }
  return false;
}

}  // namespace h3
