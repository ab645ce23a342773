#include "masque/testing/h2_proxy.hpp"

namespace masque::testing {

masque_proto::ResponseHead bound_response(std::uint16_t status) {
  masque_proto::ResponseHead r;
  r.status = status;
  r.headers.append("connect-udp-bind", "?1");
  r.headers.append("capsule-protocol", "?1");
  r.headers.append("proxy-public-address", "192.0.2.200:4433");
  return r;
}

runtime::Poll<void> H2Proxy::poll(runtime::Context& cx) {
  // Every poll below registers its waker, so one pass per wake-up is enough.
  if (!ended_ && connection_.poll_drive(cx).is_ready()) ended_ = true;
  while (!ended_) {
    auto a = connection_.poll_accept(cx);
    if (a.is_pending() || !a.value()) break;
    auto s = std::make_unique<H2ProxyStream>();
    s->request = std::move(*a.value());
    s->proxy = TestProxy(options_);
    (void)connection_.respond(s->request.stream_id, response_);
    streams_.push_back(std::move(s));
  }
  for (auto& s : streams_) pump(*s, cx);
  // Stream operations wake the driver, which is this task.
  if (ended_) return runtime::ready;
  return runtime::pending;
}

void H2Proxy::pump(H2ProxyStream& s, runtime::Context& cx) {
  if (s.done) return;
  for (int chunks = 0; chunks < 64; ++chunks) {
    auto r = s.request.recv->poll_data(cx);
    if (r.is_pending()) break;
    if (!r.value() || !*r.value()) {
      s.done = true;
      return;
    }
    const std::size_t n = (*r.value())->size();
    s.proxy.feed_stream(std::move(**r.value()));
    if (release_window) (void)s.request.recv->release_capacity(n);
  }
  base::Bytes out = s.proxy.take_stream_output();
  if (!out.empty()) {
    if (s.pending) {
      base::BytesMut joined;
      masque_proto::put_bytes(joined, s.pending->span());
      masque_proto::put_bytes(joined, out.span());
      s.pending = joined.freeze();
    } else {
      s.pending = std::move(out);
    }
  }
  while (s.pending && !s.pending->empty()) {
    std::size_t cap = s.request.send->capacity();
    if (cap == 0) {
      auto grant = s.request.send->poll_capacity(cx);
      if (grant.is_pending() || !grant.value() || !*grant.value()) return;
      cap = **grant.value();
      if (cap == 0) return;
    }
    base::Bytes piece = s.pending->split_to(std::min(cap, s.pending->size()));
    if (!s.request.send->send_data(std::move(piece))) {
      s.done = true;
      return;
    }
  }
  s.pending.reset();
}

}  // namespace masque::testing
