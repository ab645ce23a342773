#include "rpc/grpc/server_session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "rpc/grpc/framing.hpp"
#include "rpc/protobuf/codec.hpp"

namespace rpc::grpc {
namespace {

// Output is pulled from nghttp2 only while less than this is waiting for the socket, so that a
// slow peer pushes back on the calls instead of growing our buffer.
constexpr std::size_t kOutputHigh = 256 * 1024;

// Stream and connection windows: wide enough for upload chunks and multi-megabyte messages to
// flow without a round trip per 64 KiB.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

// Request messages of a streaming call, handed from the session to the operation. Received bytes
// are credited back to the stream as they arrive while what the call holds (the message being
// decoded and the messages the operation has not taken) stays within the receive bound; past it
// the window stays shut until the operation takes messages, so a handler that does not read
// stops its client after one more window.
//
// The handler may read its requests from a task of its own, on another worker than the
// connection's: every member is guarded by the mutex.
struct RequestQueue {
  std::mutex mutex;
  std::deque<std::pair<StreamItem, std::size_t>> items;  // with its frame's byte count
  std::size_t queued_bytes = 0;                          // frame bytes of `items`
  bool ended = false;
  runtime::Waker waker;
  runtime::Waker session_waker;  // the connection task, to send the window update

  void push(StreamItem item, std::size_t bytes = 0) {
    std::lock_guard lock(mutex);
    queued_bytes += bytes;
    items.emplace_back(std::move(item), bytes);
    waker.wake();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    waker.wake();
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return queued_bytes;
  }
  void set_session_waker(const runtime::Waker& w) {
    std::lock_guard lock(mutex);
    if (!session_waker.will_wake(w)) session_waker = w;
  }
};

class RequestStream final : public MessageStream {
 public:
  explicit RequestStream(std::shared_ptr<RequestQueue> q) : q_(std::move(q)) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    std::lock_guard lock(q_->mutex);
    if (!q_->items.empty()) {
      StreamItem item = std::move(q_->items.front().first);
      if (q_->items.front().second > 0) {
        q_->queued_bytes -= q_->items.front().second;
        q_->session_waker.wake_by_ref();
      }
      q_->items.pop_front();
      return std::optional<StreamItem>(std::move(item));
    }
    if (q_->ended) return std::optional<StreamItem>();
    if (!q_->waker.will_wake(cx.waker())) q_->waker = cx.waker();
    return runtime::pending;
  }

 private:
  std::shared_ptr<RequestQueue> q_;
};

std::string show_header_value(std::string_view v) {
  if (base::is_utf8(v)) {
    return std::string(v);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(v[i]));
  }
  return out + "]";
}

enum class Phase {
  Head,       // request headers arriving
  Reading,    // unary / server streaming: reading the request body
  Running,    // the operation runs
  Answering,  // response head submitted, body and trailers going out
  Done,       // answered completely; waiting for the stream to close
};

struct Call {
  std::int32_t id = 0;
  Metadata headers;
  Metadata trailers;
  bool in_trailers = false;
  bool body_ended = false;
  bool ignore_body = false;
  bool rst_after_answer = false;
  bool deferred = false;
  Phase phase = Phase::Head;
  std::unique_ptr<MethodCall> method;
  CallKind kind = CallKind::Unary;
  FrameDecoder decoder;
  AnyMessage first;
  std::shared_ptr<RequestQueue> requests;
  std::size_t decoder_held = 0;  // received bytes of a streaming call not yet in a queued message
  std::size_t uncredited = 0;    // received bytes of a streaming call not yet credited back
  std::unique_ptr<Operation> op;
  std::unique_ptr<MessageStream> reply;
  std::vector<std::uint8_t> body;
  std::size_t body_off = 0;
  bool reply_done = false;
  Status final_status;
  std::optional<SteadyTime> deadline;

  explicit Call(std::size_t max_receive) : decoder(max_receive) {}
};

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> to_nv(const Metadata& md) {
  std::vector<nghttp2_nv> out;
  out.reserve(md.size());
  for (const auto& [k, v] : md) out.push_back(nv(k, v));
  return out;
}

}  // namespace

struct ServerSession::Impl {
  std::shared_ptr<Service> service;
  ServerOptions options;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<Call>> calls;
  std::vector<std::uint8_t> out;
  runtime::Context* cx = nullptr;  // set while poll() runs
  SteadyTime now{};
  std::string fatal_error;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  Call* find(std::int32_t id) {
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second.get();
  }

  // ------------------------------------------------------------ answering

  void answer_trailers_only(Call& c, const Status& s, bool status_first = false) {
    Metadata h;
    h.emplace_back(":status", "200");
    if (status_first) {
      append_status(h, s);
      h.emplace_back("content-type", "application/grpc");
    } else {
      h.emplace_back("content-type", "application/grpc");
      append_status(h, s);
    }
    auto nva = to_nv(h);
    nghttp2_submit_response(session, c.id, nva.data(), nva.size(), nullptr);
    c.op.reset();
    c.reply.reset();
    c.requests.reset();
    c.phase = Phase::Done;
    c.ignore_body = true;
    c.deadline.reset();
    if (!c.body_ended) c.rst_after_answer = true;
  }

  void answer_head(Call& c, const Metadata& md) {
    Metadata h;
    h.emplace_back(":status", "200");
    for (const auto& kv : md) {
      if (kv.first.empty() || kv.first[0] == ':' || kv.first == "content-type") continue;
      h.push_back(kv);
    }
    h.emplace_back("content-type", "application/grpc");
    auto nva = to_nv(h);
    nghttp2_data_provider provider;
    provider.source.ptr = &c;
    provider.read_callback = &Impl::on_read;
    nghttp2_submit_response(session, c.id, nva.data(), nva.size(), &provider);
    c.phase = Phase::Answering;
    c.deadline.reset();
  }

  // ------------------------------------------------------------ request side

  void on_head(Call& c) {
    std::string_view path;
    if (auto p = grpc::find(c.headers, ":path")) path = *p;
    path = path.substr(0, path.find('?'));
    c.method = service->dispatch(path);
    if (!c.method) {
      answer_trailers_only(c, Status(Code::Unimplemented, ""), /*status_first=*/true);
      return;
    }
    c.kind = c.method->kind();
    if (auto enc = grpc::find(c.headers, "grpc-encoding"); enc && *enc != "identity") {
      Status s(Code::Unimplemented,
               fmt::format("Content is compressed with `{}` which isn't supported",
                           show_header_value(*enc)));
      s.metadata.emplace_back("grpc-accept-encoding", "identity");
      answer_trailers_only(c, s);
      return;
    }
    if (auto refused = service->check_headers(c.headers)) {
      answer_trailers_only(c, *refused);
      return;
    }
    if (auto t = grpc::find(c.headers, "grpc-timeout")) {
      if (auto d = parse_grpc_timeout(*t)) {
        // A far deadline is held at ten years instead of wrapping into the past; timers
        // downstream need not meet the clock's largest value.
        constexpr std::chrono::nanoseconds kFar = std::chrono::hours(24 * 3650);
        c.deadline = now + std::chrono::duration_cast<SteadyTime::duration>(std::min(*d, kFar));
      } else {
        BASE_LOG_TRACE("rpc::grpc::server", "Error parsing `grpc-timeout` header {}",
                       std::string(*t));
      }
    }
    if (c.kind == CallKind::Unary || c.kind == CallKind::ServerStreaming) {
      c.phase = Phase::Reading;
      return;
    }
    c.requests = std::make_shared<RequestQueue>();
    CallRequest req;
    req.metadata = c.headers;
    req.stream = std::make_unique<RequestStream>(c.requests);
    c.op = c.method->start(std::move(req));
    c.phase = Phase::Running;
  }

  void on_body(Call& c, std::span<const std::uint8_t> data) {
    // The connection window reopens at once so that one stalled call cannot hold up the
    // others; the stream window reopens as the handler takes its messages (streaming calls),
    // or at once for single-request calls, whose body the decoder bounds.
    nghttp2_session_consume_connection(session, data.size());
    if (c.ignore_body || !c.requests) nghttp2_session_consume_stream(session, c.id, data.size());
    if (c.ignore_body) {
      // Bytes not yet credited for a queued stream are credited as they are dropped.
      if (c.requests && c.uncredited > 0) {
        nghttp2_session_consume_stream(session, c.id, c.uncredited);
        c.uncredited = 0;
      }
      c.decoder_held = 0;
      return;
    }
    if (c.requests) {
      c.decoder_held += data.size();
      c.uncredited += data.size();
    }
    c.decoder.feed(data);
    for (;;) {
      auto next = c.decoder.next();
      if (!next) return request_fault(c, next.error());
      if (!*next) return;
      AnyMessage m(c.method->request_table());
      if (auto r = protobuf::merge(*m.table(), m.get(), **next); !r) {
        return request_fault(c, Status(Code::Internal, r.error().to_string()));
      }
      if (c.requests) {
        std::size_t frame = (*next)->size() + 5;
        c.decoder_held -= std::min(c.decoder_held, frame);
        c.requests->push(std::move(m), frame);
      } else if (!c.first) {
        c.first = std::move(m);
      }  // later messages of a single-request call are decoded and dropped
    }
    credit(c);
  }

  // Gives the stream back the bytes it received while the call holds no more than one message's
  // bound (see RequestQueue).
  void credit(Call& c) {
    if (!c.requests || c.uncredited == 0) return;
    if (c.decoder_held + c.requests->queued() > options.max_receive) return;
    nghttp2_session_consume_stream(session, c.id, c.uncredited);
    c.uncredited = 0;
  }

  void request_fault(Call& c, Status s) {
    c.ignore_body = true;
    c.decoder_held = 0;
    if (c.uncredited > 0) {
      nghttp2_session_consume_stream(session, c.id, c.uncredited);
      c.uncredited = 0;
    }
    if (c.requests) {
      c.requests->push(std::unexpected(std::move(s)));
      c.requests->end();
      return;
    }
    answer_trailers_only(c, s);
  }

  void on_body_end(Call& c) {
    c.body_ended = true;
    if (c.ignore_body) return;
    if (c.decoder.mid_frame()) {
      return request_fault(c, Status(Code::Internal, "Unexpected EOF decoding stream."));
    }
    if (c.requests) {
      c.requests->end();
      return;
    }
    if (c.phase != Phase::Reading) return;
    if (!c.first)
      return answer_trailers_only(c, Status(Code::Internal, "Missing request message."));
    CallRequest req;
    req.metadata = std::move(c.headers);
    for (auto& kv : c.trailers) req.metadata.push_back(std::move(kv));
    req.message = std::move(c.first);
    c.op = c.method->start(std::move(req));
    c.phase = Phase::Running;
  }

  // ------------------------------------------------------------ driving

  void drive(Call& c) {
    if (c.deadline && now >= *c.deadline &&
        (c.phase == Phase::Reading || c.phase == Phase::Running)) {
      answer_trailers_only(c, Status(Code::Cancelled, "Timeout expired"));
      return;
    }
    if (c.phase == Phase::Running && c.op) {
      auto r = c.op->poll(*cx);
      if (r.is_pending()) return;
      OperationResult result = std::move(r).value();
      c.op.reset();
      if (!result) return answer_trailers_only(c, result.error());
      Response& resp = *result;
      if (resp.stream) {
        c.reply = std::move(resp.stream);
      } else if (resp.message) {
        if (auto f =
                append_frame(c.body, *resp.message.table(), resp.message.get(), options.max_send);
            !f) {
          c.final_status = f.error();
          c.body.clear();
        }
        c.reply_done = true;
      } else {
        c.reply_done = true;  // an empty stream
      }
      answer_head(c, resp.metadata);
      return;
    }
    if (c.phase == Phase::Answering && c.deferred) {
      c.deferred = false;
      nghttp2_session_resume_data(session, c.id);
    }
  }

  // Pulls reply items while flow control asks for more than is buffered.
  void fill(Call& c, std::size_t want) {
    while (!c.reply_done && c.body.size() - c.body_off < want && c.reply) {
      auto item = c.reply->poll_next(*cx);
      if (item.is_pending()) return;
      auto& next = item.value();
      if (!next) {
        c.reply_done = true;
      } else if (!*next) {
        c.final_status = next->error();
        c.reply_done = true;
      } else {
        // Drop what nghttp2 already took, so the buffer holds at most one message plus the
        // tail of the one before.
        if (c.body_off > 0) {
          c.body.erase(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(c.body_off));
          c.body_off = 0;
        }
        if (auto f = append_frame(c.body, *(*next)->table(), (*next)->get(), options.max_send);
            !f) {
          c.final_status = f.error();
          c.reply_done = true;
        }
      }
      if (c.reply_done) c.reply.reset();
    }
  }

  static ssize_t on_read(nghttp2_session* session, std::int32_t, std::uint8_t* buf,
                         std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                         void* user) {
    auto& self = *static_cast<Impl*>(user);
    auto& c = *static_cast<Call*>(source->ptr);
    if (self.cx) self.fill(c, length);
    std::size_t avail = c.body.size() - c.body_off;
    if (avail > 0) {
      std::size_t n = std::min(avail, length);
      std::memcpy(buf, c.body.data() + c.body_off, n);
      c.body_off += n;
      if (c.body_off == c.body.size()) {
        c.body.clear();
        c.body_off = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (!c.reply_done) {
      c.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    Metadata t;
    append_status(t, c.final_status);
    auto nva = to_nv(t);
    nghttp2_submit_trailer(session, c.id, nva.data(), nva.size());
    c.phase = Phase::Done;
    if (!c.body_ended) c.rst_after_answer = true;
    return 0;
  }

  // ------------------------------------------------------------ nghttp2 callbacks

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto c = std::make_unique<Call>(self.options.max_receive);
    c->id = frame->hd.stream_id;
    self.calls[c->id] = std::move(c);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Call* c = self.find(frame->hd.stream_id);
    if (!c) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (c->phase == Phase::Head) {
      c->headers.emplace_back(std::move(k), std::move(v));
    } else if (!k.empty() && k[0] != ':') {
      c->trailers.emplace_back(std::move(k), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Call* c = self.find(frame->hd.stream_id);
    if (!c) return 0;
    bool end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (frame->hd.type == NGHTTP2_HEADERS && c->phase == Phase::Head) {
      c->body_ended = end;
      self.on_head(*c);
    }
    if (end) self.on_body_end(*c);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (Call* c = self.find(stream_id)) self.on_body(*c, {data, len});
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Call* c = self.find(frame->hd.stream_id);
    // Tell a client that is still sending that we answered without its body; only after the
    // answer went out, since RST_STREAM would otherwise overtake it.
    if (c && c->rst_after_answer && frame->hd.type == NGHTTP2_HEADERS &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->rst_after_answer = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, c->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.calls.erase(stream_id);  // drops the operation, reply stream and request stream
    return 0;
  }
};

ServerSession::ServerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerSession::~ServerSession() = default;

std::expected<std::unique_ptr<ServerSession>, std::string> ServerSession::create(
    std::shared_ptr<Service> service, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->service = std::move(service);
  impl->options = options;
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return std::unique_ptr<ServerSession>(new ServerSession(std::move(impl)));
}

std::expected<void, std::string> ServerSession::receive(std::span<const std::uint8_t> bytes,
                                                        SteadyTime now) {
  impl_->now = now;
  ssize_t n = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(std::string(nghttp2_strerror(static_cast<int>(n))));
  return {};
}

void ServerSession::poll(runtime::Context& cx, SteadyTime now) {
  Impl& s = *impl_;
  s.now = now;
  s.cx = &cx;
  // Collect ids first: driving a call may submit frames but never closes streams itself.
  std::vector<std::int32_t> ids;
  ids.reserve(s.calls.size());
  for (const auto& [id, c] : s.calls) ids.push_back(id);
  for (std::int32_t id : ids) {
    if (Call* c = s.find(id)) {
      s.drive(*c);
      if (c->requests) {
        c->requests->set_session_waker(cx.waker());
        s.credit(*c);
      }
    }
  }
  while (s.out.size() < kOutputHigh) {
    const std::uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(s.session, &data);
    if (n <= 0) break;
    s.out.insert(s.out.end(), data, data + n);
  }
  s.cx = nullptr;
}

std::vector<std::uint8_t>& ServerSession::output() {
  return impl_->out;
}

std::optional<SteadyTime> ServerSession::next_deadline() const {
  std::optional<SteadyTime> best;
  for (const auto& [id, c] : impl_->calls) {
    if (c->deadline && (!best || *c->deadline < *best)) best = c->deadline;
  }
  return best;
}

bool ServerSession::finished() const {
  return !nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session);
}

std::size_t ServerSession::active_calls() const {
  return impl_->calls.size();
}

void ServerSession::shutdown() {
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl_->session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view v) {
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  auto digits = v.substr(0, v.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  std::uint64_t unit;
  switch (v.back()) {
    case 'H':
      unit = 3600ull * 1000000000ull;
      break;
    case 'M':
      unit = 60ull * 1000000000ull;
      break;
    case 'S':
      unit = 1000000000ull;
      break;
    case 'm':
      unit = 1000000ull;
      break;
    case 'u':
      unit = 1000ull;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours do not fit in 64-bit nanoseconds: saturate rather than wrap.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
  if (n > kMax / unit) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(n * unit));
}

}  // namespace rpc::grpc
