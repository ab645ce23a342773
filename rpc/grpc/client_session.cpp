/*
 * Runs the client side of gRPC over HTTP/2 without touching a socket: the caller hands received
 * bytes to receive and takes bytes to send from output after a flush. Calls live in a map keyed by
 * stream id, and nghttp2 callbacks move each one along, queueing events that next_event hands out.
 * Sending only appends to a call's buffer; nghttp2 pulls from it during flush, so a submitted
 * request, message, reset or PING reaches output only then. Nothing here locks, so uses of one
 * session must not overlap.
 */
#include "rpc/grpc/client_session.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "rpc/grpc/framing.hpp"
#include "rpc/protobuf/codec.hpp"

namespace rpc::grpc {
namespace {

// One stream may have 1 MiB unacknowledged and the connection 16 MiB, so sixteen streams can fill
// their windows before the connection's own limit holds them back.
constexpr std::int32_t kClientStreamWindow = 1 << 20;
constexpr std::int32_t kClientConnectionWindow = 16 << 20;

// State of one call. nghttp2 keeps a raw pointer to it as the data source, so it must stay at one
// address until the stream closes.
struct ClientCall {
  std::int32_t id = 0;
  std::vector<std::uint8_t> body;
  // Bytes of body already handed to nghttp2; on_read resets it together with body once everything
  // is taken.
  std::size_t body_off = 0;
  bool send_closed = false;
  // Set when on_read had nothing to give and nghttp2 parked the stream. Whoever adds data or
  // closes sending must then resume it, or the stream stays silent.
  bool deferred = false;
  bool got_headers = false;
  Metadata headers;
  Metadata trailers;
  FrameDecoder decoder;
  std::deque<ClientEvent> events;
  // The Finished event is queued. The record may still be needed after this, since the stream
  // itself can be open.
  bool done = false;
  bool closed = false;  // nghttp2 closed the stream: no more callbacks read this record
  // A failure found on this side while decoding; finish prefers it to anything the server sent.
  std::optional<Status> local_status;

  explicit ClientCall(std::size_t max) : decoder(max) {}
};

}  // namespace

struct ClientSession::Impl {
  nghttp2_session* session = nullptr;
  std::string authority;
  std::string scheme;
  std::size_t max_receive;
  // Held by pointer so that a ClientCall keeps its address when its ownership moves into the map.
  std::map<std::int32_t, std::unique_ptr<ClientCall>> calls;
  std::vector<std::uint8_t> out;

  using Time = std::chrono::steady_clock::time_point;
  std::optional<KeepAlive> keepalive;
  std::optional<Time> next_ping;
  std::optional<Time> ack_due;  // a PING waits for its ACK
  std::uint64_t ping_seq = 0;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  ClientCall* find(std::int32_t id) {
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second.get();
  }

  // Copies out what is buffered, up to len. With 10 bytes buffered and sending still open, the
  // first pull returns 10 and empties the buffer; the next finds 0 and defers the stream.
  static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                         std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto& c = *static_cast<ClientCall*>(src->ptr);
    std::size_t n = std::min(len, c.body.size() - c.body_off);
    if (n) std::memcpy(buf, c.body.data() + c.body_off, n);
    c.body_off += n;
    if (c.body_off == c.body.size()) {
      c.body.clear();
      c.body_off = 0;
      // The end flag can travel with the last bytes, or alone with n == 0 when close_send came
      // after the buffer had drained.
      if (c.send_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        c.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n,
                       std::size_t nl, const std::uint8_t* v, std::size_t vl, std::uint8_t,
                       void* user) {
    auto& self = *static_cast<Impl*>(user);
    ClientCall* c = self.find(f->hd.stream_id);
    if (!c) return 0;
    // got_headers turns true only when the first header block is complete, so that whole block
    // lands in headers and fields of later blocks in trailers.
    auto& target = c->got_headers ? c->trailers : c->headers;
    target.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                        std::string(reinterpret_cast<const char*>(v), vl));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (f->hd.type == NGHTTP2_PING) {
      // nghttp2 answers the peer's PINGs itself; here only the ACK of our own counts.
      std::uint8_t ours[8];
      // The sequence number must match, so a late ACK of a PING sent before set_keepalive reset
      // the state cannot satisfy a newer one.
      std::memcpy(ours, &self.ping_seq, sizeof ours);
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) && self.ack_due &&
          std::memcmp(f->ping.opaque_data, ours, sizeof ours) == 0)
        self.ack_due.reset();
      return 0;
    }
    ClientCall* c = self.find(f->hd.stream_id);
    if (!c) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !c->got_headers) {
      c->got_headers = true;
      bool trailers_only = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (!trailers_only) {
        ClientEvent ev{ClientEvent::Kind::Headers, c->headers, {}, {}};
        c->events.push_back(std::move(ev));
      }
    }
    // The server's end of the stream ends the call, also while this side still sends: nghttp2
    // closes the stream only once both sides ended it, which a server need not wait for.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !c->done) {
      // Queues the status before the reset is submitted; the later on_close finds the call done
      // and adds no second Finished event.
      finish(*c, NGHTTP2_NO_ERROR);
      // Zero means this side is still open; 1 means it has already ended and -1 that the stream is
      // gone, and neither needs a reset.
      if (nghttp2_session_get_stream_local_close(self.session, c->id) == 0)
        nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, c->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                     std::size_t len, void* user) {
    auto& self = *static_cast<Impl*>(user);
    ClientCall* c = self.find(id);
    // After a decoding failure the rest of the stream's data is dropped while the reset is on its
    // way.
    if (!c || c->local_status) return 0;
    c->decoder.feed({d, len});
    // A chunk may complete several messages or none, so the decoder is drained until it has no
    // whole message left; a partial one waits in it for the next chunk.
    for (;;) {
      auto next = c->decoder.next();
      if (!next) {
        // Stored before the reset, whose CANCEL code would otherwise make finish report Cancelled
        // instead of the decoding error.
        c->local_status = next.error();
        nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
      }
      if (!*next) return 0;
      ClientEvent ev{ClientEvent::Kind::Message, {}, {(*next)->begin(), (*next)->end()}, {}};
      c->events.push_back(std::move(ev));
    }
  }

  // The call's end: its status, from what arrived or from how the stream went.
  static void finish(ClientCall& c, std::uint32_t code) {
    // Both END_STREAM and the stream's close lead here; the first one decides the status.
    if (c.done) return;
    Status s;
    if (c.local_status) {
      s = *c.local_status;
    } else if (!c.trailers.empty()) {
      s = status_from(c.trailers);
    } else if (c.got_headers && grpc::find(c.headers, "grpc-status")) {
      s = status_from(c.headers);  // trailers-only
    } else if (code == NGHTTP2_CANCEL) {
      s = Status(Code::Cancelled, "call cancelled");
    } else if (c.decoder.mid_frame()) {
      // The stream ended inside a message: for example, the prefix announced 100 bytes and only 60
      // came.
      s = Status(Code::Internal, "Unexpected EOF decoding stream.");
    } else {
      s = Status(Code::Unavailable, code ? "stream reset by the server" : "missing grpc-status");
    }
    c.events.push_back(ClientEvent{ClientEvent::Kind::Finished, {}, {}, std::move(s)});
    c.done = true;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& self = *static_cast<Impl*>(user);
    ClientCall* c = self.find(id);
    if (!c) return 0;
    finish(*c, code);
    c->closed = true;
    // With events still queued the record stays, and next_event erases it after handing out the
    // last one.
    if (c->events.empty()) self.calls.erase(id);
    return 0;
  }
};

ClientSession::ClientSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientSession::~ClientSession() = default;

std::expected<std::unique_ptr<ClientSession>, std::string> ClientSession::create(
    std::string authority, std::size_t max_receive, std::string scheme) {
  auto impl = std::make_unique<Impl>();
  impl->authority = std::move(authority);
  impl->scheme = std::move(scheme);
  impl->max_receive = max_receive;
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return std::unexpected("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_close);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Keeps nghttp2 from rejecting header values that begin or end with whitespace.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  // The callbacks receive this raw Impl pointer, which stays valid when the unique_ptr moves
  // because the object itself does not.
  int rv = nghttp2_session_client_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
  // Windows wide enough that a multi-megabyte reply does not crawl at one round trip per 64 KiB.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kClientStreamWindow}};
  nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, 1);
  // Stream id 0 stands for the connection, whose window the SETTINGS entry above does not change.
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0,
                                        kClientConnectionWindow);
  return std::unique_ptr<ClientSession>(new ClientSession(std::move(impl)));
}

std::int32_t ClientSession::start_call(std::string_view path, const Metadata& metadata,
                                       std::optional<std::chrono::milliseconds> timeout) {
  // HTTP/2 requires the pseudo-headers, those starting with a colon, ahead of all others, so the
  // caller's metadata is appended last.
  Metadata h = {{":method", "POST"},
                {":scheme", impl_->scheme},
                {":path", std::string(path)},
                {":authority", impl_->authority},
                {"content-type", "application/grpc"},
                {"te", "trailers"}};
  // The suffix "m" means milliseconds: 1500 ms goes out as "1500m". This only informs the server;
  // the session starts no timer of its own.
  if (timeout) h.emplace_back("grpc-timeout", std::to_string(timeout->count()) + "m");
  for (const auto& kv : metadata) h.push_back(kv);
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : h) {
    // These entries point into the strings of h, so h must not change until the submit call, which
    // copies them.
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  auto call = std::make_unique<ClientCall>(impl_->max_receive);
  nghttp2_data_provider dp;
  dp.source.ptr = call.get();
  dp.read_callback = &Impl::on_read;
  std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), &dp, nullptr);
  if (id < 0) return id;
  call->id = id;
  // Registering after the submit is in time, because nghttp2 only queues the request and first
  // calls on_read during a flush.
  impl_->calls[id] = std::move(call);
  return id;
}

void ClientSession::send_message(std::int32_t id, const protobuf::MessageTable& table,
                                 const void* msg) {
  ClientCall* c = impl_->find(id);
  if (!c || c->send_closed) return;
  (void)append_frame(c->body, table, msg);
  if (c->deferred) {
    c->deferred = false;
    nghttp2_session_resume_data(impl_->session, id);
  }
}

void ClientSession::send_encoded(std::int32_t id, std::span<const std::uint8_t> message) {
  ClientCall* c = impl_->find(id);
  if (!c || c->send_closed) return;
  std::size_t len = message.size();
  // The gRPC prefix is a zero byte for "not compressed", then the length in big-endian order: 300
  // bytes give 0, 0, 0, 1, 44.
  std::uint8_t prefix[5] = {0, static_cast<std::uint8_t>(len >> 24),
                            static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  c->body.insert(c->body.end(), prefix, prefix + 5);
  c->body.insert(c->body.end(), message.begin(), message.end());
  if (c->deferred) {
    c->deferred = false;
    nghttp2_session_resume_data(impl_->session, id);
  }
}

void ClientSession::close_send(std::int32_t id) {
  ClientCall* c = impl_->find(id);
  if (!c) return;
  // Bytes already buffered are still sent; on_read raises the end flag only once they are gone.
  // Later sends are ignored.
  c->send_closed = true;
  if (c->deferred) {
    c->deferred = false;
    nghttp2_session_resume_data(impl_->session, id);
  }
}

void ClientSession::cancel(std::int32_t id) {
  // The call does not finish here: on_close queues its Finished event once a flush has sent the
  // reset.
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

std::expected<void, std::string> ClientSession::receive(std::span<const std::uint8_t> bytes) {
  // The callbacks run inside this call, so new events are ready when it returns. Frames nghttp2
  // wants to send in response still need a flush.
  ssize_t n = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(std::string(nghttp2_strerror(static_cast<int>(n))));
  return {};
}

void ClientSession::flush() {
  for (;;) {
    const std::uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) break;
    // Copied at once, since the pointer is valid only until the next nghttp2_session_mem_send.
    impl_->out.insert(impl_->out.end(), data, data + n);
  }
}

std::vector<std::uint8_t>& ClientSession::output() {
  // The session only appends here, so the caller must remove what it has written or it would be
  // sent twice.
  return impl_->out;
}

void ClientSession::set_keepalive(std::optional<KeepAlive> keepalive) {
  impl_->keepalive = keepalive;
  impl_->next_ping.reset();
  impl_->ack_due.reset();
}

// Returns when it next needs calling, or nothing if keep-alive is off. With a 10 s interval and a
// 2 s timeout, a first call at 0 returns 10; at 10 it submits a PING and returns 12; once the ACK
// is in, the next call returns 20.
std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string>
ClientSession::keepalive(std::chrono::steady_clock::time_point now) {
  auto& s = *impl_;
  if (!s.keepalive) return std::nullopt;
  if (s.ack_due) {
    if (now >= *s.ack_due)
      return std::unexpected(fmt::format("keep-alive timed out: no PING ACK within {}ms",
                                         s.keepalive->timeout.count()));
    return *s.ack_due;
  }
  if (!s.next_ping) s.next_ping = now + s.keepalive->interval;
  if (now < *s.next_ping) return *s.next_ping;
  s.next_ping = now + s.keepalive->interval;
  // A call whose Finished event is queued no longer counts as active, even if the caller has not
  // read it yet.
  bool idle = std::ranges::none_of(s.calls, [](const auto& c) { return !c.second->done; });
  if (idle && !s.keepalive->while_idle) return *s.next_ping;
  std::uint8_t opaque[8];
  ++s.ping_seq;
  std::memcpy(opaque, &s.ping_seq, sizeof opaque);
  if (int rv = nghttp2_submit_ping(s.session, NGHTTP2_FLAG_NONE, opaque); rv != 0)
    return std::unexpected(std::string(nghttp2_strerror(rv)));
  s.ack_due = now + s.keepalive->timeout;
  return *s.ack_due;
}

std::optional<ClientEvent> ClientSession::next_event(std::int32_t id) {
  ClientCall* c = impl_->find(id);
  if (!c || c->events.empty()) return std::nullopt;
  ClientEvent ev = std::move(c->events.front());
  c->events.pop_front();
  // Erasing waits for closed, not just done, because until then nghttp2 may still read the record
  // through on_read.
  if (c->closed && c->events.empty()) impl_->calls.erase(id);
  return ev;
}

bool ClientSession::finished(std::int32_t id) const {
  auto it = impl_->calls.find(id);
  // An unknown id counts as finished, since drained calls are erased. True does not mean drained:
  // events may still wait in next_event.
  return it == impl_->calls.end() || it->second->done;
}

std::size_t ClientSession::pending_send(std::int32_t id) const {
  auto it = impl_->calls.find(id);
  // Once the call is done its leftover bytes no longer count, so a caller waiting for the buffer
  // to drain is not held up by them.
  if (it == impl_->calls.end() || it->second->done) return 0;
  return it->second->body.size() - it->second->body_off;
}

}  // namespace rpc::grpc
