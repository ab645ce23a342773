#include "masque/h2/connection.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace masque::h2 {

struct StreamState {
  // Receive side.
  std::deque<base::Bytes> chunks;
  bool eof = false;
  std::optional<IoError> error;
  runtime::Waker recv_waker;
  // Send side.
  std::deque<base::Bytes> queue;
  std::size_t queue_offset = 0;  // bytes of the front chunk already handed to nghttp2
  std::size_t queued = 0;
  bool deferred = false;
  bool finish = false;
  std::size_t reported = 0;  // the capacity last reported by poll_capacity
  runtime::Waker capacity_waker;
  // Heads.
  bool head_done = false;
  masque_proto::RequestHead request;
  masque_proto::ResponseHead response;
  runtime::Waker head_waker;
  bool closed = false;
  int handles = 0;  // send and receive handles alive
};

struct Inner {
  ~Inner() {
    if (session) nghttp2_session_del(session);
  }

  std::mutex mu;
  nghttp2_session* session = nullptr;  // guarded by mu
  bool is_server = false;
  std::map<std::int32_t, StreamState> streams;  // guarded by mu
  std::deque<std::int32_t> accepted;            // guarded by mu
  runtime::Waker driver_waker, accept_waker, settings_waker;
  bool settings_received = false;
  bool closed = false;
  std::optional<IoError> error;
  // Driver only, used outside the lock.
  std::unique_ptr<ByteStream> io;
  std::vector<std::uint8_t> out;
  std::size_t out_pos = 0;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(16384);

  StreamState* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  void wake_driver() { driver_waker.wake_by_ref(); }
  static void wake_stream(StreamState& s) {
    s.recv_waker.wake_by_ref();
    s.capacity_waker.wake_by_ref();
    s.head_waker.wake_by_ref();
  }
  // Ends the connection; every waiting stream sees it. Under mu.
  void close(std::optional<IoError> why) {
    if (closed) return;
    closed = true;
    error = std::move(why);
    for (auto& [id, s] : streams) wake_stream(s);
    accept_waker.wake_by_ref();
    settings_waker.wake_by_ref();
  }
  IoError closed_error() const {
    return error ? *error : IoError{IoError::Kind::BrokenPipe, "the HTTP/2 connection closed"};
  }
  std::size_t capacity_locked(std::int32_t id, const StreamState& s) const {
    if (closed || s.closed) return 0;
    const std::int32_t stream = nghttp2_session_get_stream_remote_window_size(session, id);
    const std::int32_t conn = nghttp2_session_get_remote_window_size(session);
    const std::int64_t window = std::min<std::int64_t>(std::max(stream, 0), std::max(conn, 0));
    return window > static_cast<std::int64_t>(s.queued)
               ? static_cast<std::size_t>(window) - s.queued
               : 0;
  }
  void drop_handle(std::int32_t id) {
    std::lock_guard lock(mu);
    StreamState* s = find(id);
    if (!s || --s->handles > 0) return;
    if (s->closed || closed) {
      streams.erase(id);
      return;
    }
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    wake_driver();
  }
};

namespace {

IoError library_error(int rv) {
  return {IoError::Kind::Other, nghttp2_strerror(rv)};
}

Inner* of(void* user_data) {
  return static_cast<Inner*>(user_data);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  Inner* in = of(ud);
  if (in->is_server && frame->hd.type == NGHTTP2_HEADERS &&
      frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    in->streams[frame->hd.stream_id].handles = 0;
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* ud) {
  Inner* in = of(ud);
  StreamState* s = in->find(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS || s->head_done) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (in->is_server) {
    auto& r = s->request;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":scheme") {
      r.scheme = std::move(v);
    } else if (n == ":authority") {
      r.authority = std::move(v);
    } else if (n == ":path") {
      r.path = std::move(v);
    } else if (n == ":protocol") {
      r.protocol = std::move(v);
    } else {
      r.headers.append(std::move(n), std::move(v));
    }
  } else if (n == ":status") {
    unsigned status = 0;
    for (char c : v) status = status * 10 + static_cast<unsigned>(c - '0');
    s->response.status = static_cast<std::uint16_t>(status);
  } else {
    s->response.headers.append(std::move(n), std::move(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  Inner* in = of(ud);
  const std::int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      StreamState* s = in->find(id);
      if (!s) break;
      if ((frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !s->head_done) {
        if (in->is_server) {
          s->head_done = true;
          in->accepted.push_back(id);
          in->accept_waker.wake_by_ref();
        } else if (s->response.status >= 200) {
          s->head_done = true;
          s->head_waker.wake_by_ref();
        } else {
          s->response = {};  // an interim response
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->eof = true;
        s->recv_waker.wake_by_ref();
      }
      break;
    }
    case NGHTTP2_DATA:
      if (StreamState* s = in->find(id); s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->eof = true;
        s->recv_waker.wake_by_ref();
      }
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        in->settings_received = true;
        in->settings_waker.wake_by_ref();
        for (auto& [sid, s] : in->streams) s.capacity_waker.wake_by_ref();
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      if (id == 0) {
        for (auto& [sid, s] : in->streams) s.capacity_waker.wake_by_ref();
      } else if (StreamState* s = in->find(id)) {
        s->capacity_waker.wake_by_ref();
      }
      break;
    default:
      break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* ud) {
  Inner* in = of(ud);
  if (StreamState* s = in->find(id)) {
    s->chunks.push_back(base::Bytes::copy_from(std::span(data, len)));
    s->recv_waker.wake_by_ref();
  } else {
    nghttp2_session_consume_connection(in->session, len);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
  Inner* in = of(ud);
  StreamState* s = in->find(id);
  if (!s) return 0;
  s->closed = true;
  if (code != NGHTTP2_NO_ERROR && !s->eof) {
    s->error = IoError{IoError::Kind::Other,
                       fmt::format("stream error received: {}", nghttp2_http2_strerror(code))};
  }
  s->eof = true;
  Inner::wake_stream(*s);
  // A request not yet accepted keeps its state until `poll_accept` hands it out.
  if (s->handles == 0 &&
      std::find(in->accepted.begin(), in->accepted.end(), id) == in->accepted.end()) {
    in->streams.erase(id);
  }
  return 0;
}

ssize_t read_data(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* ud) {
  Inner* in = of(ud);
  StreamState* s = in->find(id);
  if (!s) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  std::size_t n = 0;
  while (n < length && !s->queue.empty()) {
    const base::Bytes& front = s->queue.front();
    const std::size_t take = std::min(length - n, front.size() - s->queue_offset);
    std::copy_n(front.data() + s->queue_offset, take, buf + n);
    n += take;
    s->queue_offset += take;
    s->queued -= take;
    if (s->queue_offset == front.size()) {
      s->queue.pop_front();
      s->queue_offset = 0;
    }
  }
  if (n == 0) {
    if (s->finish) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

nghttp2_data_provider data_provider() {
  nghttp2_data_provider p{};
  p.read_callback = read_data;
  return p;
}

struct Nv {
  std::vector<nghttp2_nv> list;
  void add(std::string_view name, std::string_view value) {
    list.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
};

IoResult<std::shared_ptr<Inner>> make(std::unique_ptr<ByteStream> io, const Settings& settings,
                                      bool server) {
  auto inner = std::make_shared<Inner>();
  inner->is_server = server;
  inner->io = std::move(io);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  const int rv = server ? nghttp2_session_server_new2(&inner->session, cbs, inner.get(), opt)
                        : nghttp2_session_client_new2(&inner->session, cbs, inner.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(library_error(rv));
  std::vector<nghttp2_settings_entry> entries{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size}};
  if (settings.enable_connect_protocol) {
    entries.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  }
  if (int r = nghttp2_submit_settings(inner->session, NGHTTP2_FLAG_NONE, entries.data(),
                                      entries.size());
      r != 0) {
    return std::unexpected(library_error(r));
  }
  if (settings.connection_window > 65535) {
    if (int r = nghttp2_session_set_local_window_size(
            inner->session, NGHTTP2_FLAG_NONE, 0,
            static_cast<std::int32_t>(settings.connection_window));
        r != 0) {
      return std::unexpected(library_error(r));
    }
  }
  return inner;
}

}  // namespace

// ---- streams --------------------------------------------------------------------------------

SendStream::~SendStream() {
  inner_->drop_handle(id_);
}

std::size_t SendStream::capacity() const {
  std::lock_guard lock(inner_->mu);
  const StreamState* s = inner_->find(id_);
  return s ? inner_->capacity_locked(id_, *s) : 0;
}

void SendStream::reserve_capacity(std::size_t) {
  // The peer's windows decide what may be sent; nghttp2 needs no reservation.
}

runtime::Poll<IoResult<std::optional<std::size_t>>> SendStream::poll_capacity(
    runtime::Context& cx) {
  std::lock_guard lock(inner_->mu);
  StreamState* s = inner_->find(id_);
  if (!s || s->closed || inner_->closed) return IoResult<std::optional<std::size_t>>(std::nullopt);
  const std::size_t cap = inner_->capacity_locked(id_, *s);
  if (cap > s->reported) {
    s->reported = cap;
    return IoResult<std::optional<std::size_t>>(cap);
  }
  s->reported = cap;
  if (!s->capacity_waker.will_wake(cx.waker())) s->capacity_waker = cx.waker();
  return runtime::pending;
}

IoResult<void> SendStream::send_data(base::Bytes bytes) {
  std::lock_guard lock(inner_->mu);
  StreamState* s = inner_->find(id_);
  if (inner_->closed) return std::unexpected(inner_->closed_error());
  if (!s || s->closed || s->finish) {
    return std::unexpected(IoError{IoError::Kind::BrokenPipe, "the HTTP/2 stream is closed"});
  }
  if (bytes.empty()) return {};
  s->queued += bytes.size();
  s->queue.push_back(std::move(bytes));
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(inner_->session, id_);
  }
  s->reported = std::min(s->reported, inner_->capacity_locked(id_, *s));
  inner_->wake_driver();
  return {};
}

IoResult<void> SendStream::finish() {
  std::lock_guard lock(inner_->mu);
  StreamState* s = inner_->find(id_);
  if (!s || s->closed || inner_->closed) return {};
  s->finish = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(inner_->session, id_);
  }
  inner_->wake_driver();
  return {};
}

RecvStream::~RecvStream() {
  inner_->drop_handle(id_);
}

runtime::Poll<IoResult<std::optional<base::Bytes>>> RecvStream::poll_data(runtime::Context& cx) {
  using R = IoResult<std::optional<base::Bytes>>;
  std::lock_guard lock(inner_->mu);
  StreamState* s = inner_->find(id_);
  if (!s) return R(std::nullopt);
  if (!s->chunks.empty()) {
    base::Bytes chunk = std::move(s->chunks.front());
    s->chunks.pop_front();
    return R(std::move(chunk));
  }
  if (s->error) return R(std::unexpected(*s->error));
  if (s->eof) return R(std::nullopt);
  if (inner_->closed) return R(std::unexpected(inner_->closed_error()));
  if (!s->recv_waker.will_wake(cx.waker())) s->recv_waker = cx.waker();
  return runtime::pending;
}

IoResult<void> RecvStream::release_capacity(std::size_t n) {
  std::lock_guard lock(inner_->mu);
  if (inner_->closed || n == 0) return {};
  int rv = nghttp2_session_consume(inner_->session, id_, n);
  if (rv == NGHTTP2_ERR_INVALID_ARGUMENT)
    rv = nghttp2_session_consume_connection(inner_->session, n);
  if (rv != 0) return std::unexpected(library_error(rv));
  inner_->wake_driver();
  return {};
}

runtime::Poll<IoResult<std::pair<masque_proto::ResponseHead, std::unique_ptr<RecvStream>>>>
ClientRequest::poll_response(runtime::Context& cx) {
  using R = IoResult<std::pair<masque_proto::ResponseHead, std::unique_ptr<RecvStream>>>;
  std::lock_guard lock(inner->mu);
  StreamState* s = inner->find(stream_id);
  if (s && s->head_done) {
    ++s->handles;
    return R(std::pair{std::move(s->response), std::make_unique<RecvStream>(inner, stream_id)});
  }
  if (!s || s->closed) {
    if (s && s->error) return R(std::unexpected(*s->error));
    return R(std::unexpected(
        IoError{IoError::Kind::UnexpectedEof, "the HTTP/2 stream closed before its response"}));
  }
  if (inner->closed) return R(std::unexpected(inner->closed_error()));
  if (!s->head_waker.will_wake(cx.waker())) s->head_waker = cx.waker();
  return runtime::pending;
}

// ---- the connection -------------------------------------------------------------------------

IoResult<Connection> Connection::client(std::unique_ptr<ByteStream> io, const Settings& settings) {
  auto inner = make(std::move(io), settings, false);
  if (!inner) return std::unexpected(inner.error());
  return Connection(std::move(*inner));
}

IoResult<Connection> Connection::server(std::unique_ptr<ByteStream> io, const Settings& settings) {
  auto inner = make(std::move(io), settings, true);
  if (!inner) return std::unexpected(inner.error());
  return Connection(std::move(*inner));
}

runtime::Poll<IoResult<void>> Connection::poll_drive(runtime::Context& cx) {
  Inner& in = *inner_;
  for (int round = 0; round < 64; ++round) {
    bool progressed = false;
    bool idle = false;
    {
      std::lock_guard lock(in.mu);
      if (!in.driver_waker.will_wake(cx.waker())) in.driver_waker = cx.waker();
      if (in.closed) {
        if (in.error) return IoResult<void>(std::unexpected(*in.error));
        return IoResult<void>();
      }
      if (in.out_pos == in.out.size()) {
        in.out.clear();
        in.out_pos = 0;
        while (in.out.size() < 65536) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(in.session, &data);
          if (n < 0) {
            in.close(library_error(static_cast<int>(n)));
            return IoResult<void>(std::unexpected(*in.error));
          }
          if (n == 0) break;
          in.out.insert(in.out.end(), data, data + n);
        }
      }
      idle = in.out.empty() && !nghttp2_session_want_read(in.session) &&
             !nghttp2_session_want_write(in.session);
    }
    if (idle) {
      std::lock_guard lock(in.mu);
      in.close(std::nullopt);
      return IoResult<void>();
    }
    if (in.out_pos < in.out.size()) {
      auto w = in.io->poll_write(cx, std::span(in.out).subspan(in.out_pos));
      if (w.is_ready()) {
        if (!w.value()) {
          std::lock_guard lock(in.mu);
          in.close(w.value().error());
          return IoResult<void>(std::unexpected(w.value().error()));
        }
        in.out_pos += *w.value();
        progressed = true;
      }
    }
    auto r = in.io->poll_read(cx, in.in);
    if (r.is_ready()) {
      std::lock_guard lock(in.mu);
      if (!r.value()) {
        in.close(r.value().error());
        return IoResult<void>(std::unexpected(r.value().error()));
      }
      if (*r.value() == 0) {
        in.close(IoError{IoError::Kind::UnexpectedEof, "the HTTP/2 peer closed the connection"});
        return IoResult<void>(std::unexpected(*in.error));
      }
      const ssize_t rv = nghttp2_session_mem_recv(in.session, in.in.data(), *r.value());
      if (rv < 0) {
        in.close(library_error(static_cast<int>(rv)));
        return IoResult<void>(std::unexpected(*in.error));
      }
      progressed = true;
    }
    if (!progressed) return runtime::pending;
  }
  cx.waker().wake_by_ref();
  return runtime::pending;
}

runtime::Poll<bool> Connection::poll_extended_connect(runtime::Context& cx) {
  std::lock_guard lock(inner_->mu);
  if (inner_->settings_received || inner_->closed) {
    return nghttp2_session_get_remote_settings(inner_->session,
                                               NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
  }
  if (!inner_->settings_waker.will_wake(cx.waker())) inner_->settings_waker = cx.waker();
  return runtime::pending;
}

bool Connection::extended_connect_enabled() const {
  std::lock_guard lock(inner_->mu);
  return nghttp2_session_get_remote_settings(inner_->session,
                                             NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
}

IoResult<ClientRequest> Connection::send_request(const masque_proto::RequestHead& head) {
  std::lock_guard lock(inner_->mu);
  if (inner_->closed) return std::unexpected(inner_->closed_error());
  Nv nv;
  nv.add(":method", head.method);
  nv.add(":scheme", head.scheme);
  nv.add(":authority", head.authority);
  nv.add(":path", head.path);
  if (head.protocol) nv.add(":protocol", *head.protocol);
  for (const auto& f : head.headers.fields()) nv.add(f.name, f.value);
  const nghttp2_data_provider prd = data_provider();
  const std::int32_t id = nghttp2_submit_request(inner_->session, nullptr, nv.list.data(),
                                                 nv.list.size(), &prd, nullptr);
  if (id < 0) return std::unexpected(library_error(id));
  inner_->streams[id].handles = 1;
  inner_->wake_driver();
  return ClientRequest{id, std::make_unique<SendStream>(inner_, id), inner_};
}

runtime::Poll<std::optional<IncomingRequest>> Connection::poll_accept(runtime::Context& cx) {
  std::lock_guard lock(inner_->mu);
  while (!inner_->accepted.empty()) {
    const std::int32_t id = inner_->accepted.front();
    inner_->accepted.pop_front();
    StreamState* s = inner_->find(id);
    if (!s) continue;
    s->handles = 2;
    return std::optional(IncomingRequest{id, std::move(s->request),
                                         std::make_unique<SendStream>(inner_, id),
                                         std::make_unique<RecvStream>(inner_, id)});
  }
  if (inner_->closed) return std::optional<IncomingRequest>();
  if (!inner_->accept_waker.will_wake(cx.waker())) inner_->accept_waker = cx.waker();
  return runtime::pending;
}

IoResult<void> Connection::respond(std::int32_t stream_id, const masque_proto::ResponseHead& head) {
  std::lock_guard lock(inner_->mu);
  if (inner_->closed) return std::unexpected(inner_->closed_error());
  const std::string status = fmt::format("{}", head.status);
  Nv nv;
  nv.add(":status", status);
  for (const auto& f : head.headers.fields()) nv.add(f.name, f.value);
  const nghttp2_data_provider prd = data_provider();
  if (int rv =
          nghttp2_submit_response(inner_->session, stream_id, nv.list.data(), nv.list.size(), &prd);
      rv != 0) {
    return std::unexpected(library_error(rv));
  }
  inner_->wake_driver();
  return {};
}

}  // namespace masque::h2
