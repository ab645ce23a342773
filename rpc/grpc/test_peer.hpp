// An in-memory HTTP/2 client on nghttp2 for driving a ServerSession in tests.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rpc/grpc/server_session.hpp"
#include "rpc/grpc/status.hpp"

namespace rpc::grpc::testing {

// Counts wakes and does nothing else, because pump() polls the server in each round anyway.
// destroy() is empty since the object is a member of Peer and not on the heap by itself.
struct NoopWake final : runtime::WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
  void destroy() noexcept override {}
};

// Both sides of one call: what the server has sent so far, and the request body that on_read feeds
// to nghttp2.
struct Exchange {
  Metadata headers;
  Metadata trailers;
  std::vector<std::uint8_t> data;
  bool discard_data = false;  // count response bytes instead of keeping them
  std::size_t data_bytes = 0;
  bool closed = false;
  // Has a meaning only when got_rst is true.
  std::uint32_t rst_code = 0;
  bool got_rst = false;
  // request side
  std::vector<std::uint8_t> body;
  // How much of body on_read has handed over. It is an offset and not a pointer, so append_body
  // may reallocate body.
  std::size_t sent = 0;
  // While false, the stream stays open after the last body byte and waits for append_body.
  bool end_body = true;
  Metadata request_trailers;

  // The response messages, split at their frame prefixes.
  std::vector<std::vector<std::uint8_t>> messages() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t i = 0;
    // A prefix is one flag byte and a big-endian length. For 00 00 00 00 02 61 62 the length is 2,
    // the message is 61 62, and i moves from 0 to 7. With discard_data set there is nothing to
    // split.
    while (i + 5 <= data.size()) {
      std::size_t len = (std::size_t{data[i + 1]} << 24) | (std::size_t{data[i + 2]} << 16) |
                        (std::size_t{data[i + 3]} << 8) | data[i + 4];
      out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i + 5),
                       data.begin() + static_cast<std::ptrdiff_t>(i + 5 + len));
      i += 5 + len;
    }
    return out;
  }
  // A response without trailers has its status in the headers.
  Status status() const { return status_from(trailers.empty() ? headers : trailers); }
};

// Puts the gRPC prefix before a message. A 258-byte message gets the flag and then 00 00 01 02.
inline std::vector<std::uint8_t> frame(std::vector<std::uint8_t> msg, std::uint8_t flag = 0) {
  std::vector<std::uint8_t> out;
  out.reserve(msg.size() + 5);
  out.push_back(flag);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(msg.size() >> shift));
  }
  for (auto b : msg) out.push_back(b);
  return out;
}

// Joins a real client session to the server session in memory, without sockets or threads. Calls
// only queue frames; pump() carries them across, and time stands still unless the test changes
// now.
class Peer {
 public:
  explicit Peer(std::shared_ptr<Service> service, bool auto_window = true) {
    server_ = std::move(*ServerSession::create(std::move(service)));
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Peer::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Peer::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Peer::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Peer::on_frame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The client then returns no flow-control window by itself, so the server stalls once the
    // window is used up, until the test gives some back.
    if (!auto_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 copies the callbacks and options, so both can be deleted right after. The this
    // pointer comes back to the static callbacks as user.
    nghttp2_session_client_new2(&client_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    // A client's first frame has to be SETTINGS, so it is queued before any call.
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Peer() { nghttp2_session_del(client_); }

  // Starts a call; the exchange stays owned by the peer.
  std::int32_t call(const std::string& path, Metadata extra, std::vector<std::uint8_t> body,
                    bool end_body = true, Metadata trailers = {}) {
    // On the heap because nghttp2 keeps the pointer for on_read beyond this function, and the
    // address has to stay the same.
    auto ex = std::make_unique<Exchange>();
    ex->body = std::move(body);
    ex->end_body = end_body;
    ex->request_trailers = std::move(trailers);
    Metadata h = {{":method", "POST"},
                  {":scheme", "http"},
                  {":path", path},
                  {":authority", "localhost"},
                  {"content-type", "application/grpc"},
                  {"te", "trailers"}};
    // Extra headers go last: HTTP/2 wants the pseudo-headers before all regular ones.
    for (auto& kv : extra) h.push_back(kv);
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h) {
      // These entries point into h. Without a no-copy flag nghttp2 copies names and values, so h
      // may end with this function.
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider dp;
    dp.source.ptr = ex.get();
    dp.read_callback = &Peer::on_read;
    std::int32_t id = nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), &dp, this);
    exchanges_[id] = std::move(ex);
    return id;
  }

  void append_body(std::int32_t id, std::span<const std::uint8_t> more, bool end) {
    auto& ex = *exchanges_[id];
    ex.body.insert(ex.body.end(), more.begin(), more.end());
    ex.end_body = end;
    // on_read may have deferred the stream, and nghttp2 does not ask again for data until it is
    // resumed. This also holds when more is empty and only end changes.
    nghttp2_session_resume_data(client_, id);
  }

  void cancel(std::int32_t id) {
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Moves bytes both ways until nothing more happens.
  void pump() {
    // The bound keeps a test from hanging if the two sides never stop exchanging bytes.
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      const std::uint8_t* data;
      ssize_t n;
      // The returned bytes belong to nghttp2 and last until the next send call, so the server gets
      // them at once.
      while ((n = nghttp2_session_mem_send(client_, &data)) > 0) {
        (void)server_->receive({data, static_cast<std::size_t>(n)}, now);
        moved = true;
      }
      runtime::Waker w = runtime::Waker::retain(&wake_);
      runtime::Context cx(w);
      server_->poll(cx, now);
      auto& out = server_->output();
      if (!out.empty()) {
        nghttp2_session_mem_recv(client_, out.data(), out.size());
        out.clear();
        moved = true;
      }
      // A round that moved no bytes either way means that both sides are waiting for time or for
      // the test.
      if (!moved) return;
    }
  }

  Exchange& ex(std::int32_t id) { return *exchanges_[id]; }
  ServerSession& server() { return *server_; }
  nghttp2_session* client() { return client_; }

  SteadyTime now{};
  NoopWake wake_;

 private:
  static ssize_t on_read(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                         std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto& ex = *static_cast<Exchange*>(src->ptr);
    std::size_t n = std::min(len, ex.body.size() - ex.sent);
    if (n) std::memcpy(buf, ex.body.data() + ex.sent, n);  // an empty body has no data()
    ex.sent += n;
    if (ex.sent == ex.body.size()) {
      // An open body returns what it has; with nothing new it defers, since returning 0 would not
      // tell nghttp2 to wait.
      if (!ex.end_body)
        return n ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The end of the data must not end the stream when trailers follow; the trailers submitted
      // here end it instead.
      if (!ex.request_trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : ex.request_trailers) {
          nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()),
                         reinterpret_cast<std::uint8_t*>(v.data()), k.size(), v.size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_trailer(s, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n,
                       std::size_t nl, const std::uint8_t* v, std::size_t vl, std::uint8_t,
                       void* user) {
    auto& self = *static_cast<Peer*>(user);
    auto it = self.exchanges_.find(f->hd.stream_id);
    if (it == self.exchanges_.end()) return 0;
    auto& ex = *it->second;
    // nghttp2 gives the first block of a response its own category, so a later block, the
    // trailers, arrives as HCAT_HEADERS. A status sent in a single block therefore lands in
    // headers, where status() looks next.
    auto& target = f->headers.cat == NGHTTP2_HCAT_HEADERS ? ex.trailers : ex.headers;
    target.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                        std::string(reinterpret_cast<const char*>(v), vl));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                     std::size_t len, void* user) {
    auto& self = *static_cast<Peer*>(user);
    auto& ex = *self.exchanges_[id];
    // Counted even when the bytes are thrown away, so that large responses can be checked without
    // holding them.
    ex.data_bytes += len;
    if (!ex.discard_data) ex.data.insert(ex.data.end(), d, d + len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto& self = *static_cast<Peer*>(user);
    // Sees received frames only, so a reset sent by cancel() does not set got_rst.
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      auto it = self.exchanges_.find(f->hd.stream_id);
      if (it != self.exchanges_.end()) {
        it->second->got_rst = true;
        it->second->rst_code = f->rst_stream.error_code;
      }
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Peer*>(user);
    auto it = self.exchanges_.find(id);
    // The exchange stays in the map, so a test can still inspect a finished call.
    if (it != self.exchanges_.end()) it->second->closed = true;
    return 0;
  }

  std::unique_ptr<ServerSession> server_;
  nghttp2_session* client_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Exchange>> exchanges_;
};

}  // namespace rpc::grpc::testing
