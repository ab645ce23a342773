/*
 * Connects a tunnel client to a proxy through queues in one shared MemoryH3Link, all guarded by
 * its mutex. The client's sends append to the proxy-bound queues and wake proxy_waker.
 * ProxyOverH3::poll then drains them into the proxy and hands its answers to send_stream and
 * send_datagram, which fill the client-bound queues and wake client_waker.
 */
#include "masque/testing/memory_h3.hpp"

#include "base/log/log.hpp"
#include "masque/testing/test_proxy.hpp"

namespace masque::testing {
namespace {

class MemoryH3Client final : public H3TunnelIo {
 public:
  explicit MemoryH3Client(std::shared_ptr<MemoryH3Link> link) : link_(std::move(link)) {}

  std::uint64_t stream_id() const override { return link_->stream_id; }

  // While writes are stalled nothing is queued, so the caller has to poll again with the same
  // bytes after release_writes wakes it. Until that retry succeeds, writing_ also holds poll_recv
  // at pending.
  runtime::Poll<IoResult<void>> poll_send(runtime::Context& cx, const base::Bytes& bytes) override {
    std::lock_guard lock(link_->mu);
    if (link_->stall_writes) {
      link_->client_waker = cx.waker();
      writing_ = true;
      return runtime::pending;
    }
    writing_ = false;
    link_->to_proxy_stream.push_back(bytes);
    link_->proxy_waker.wake_by_ref();
    return IoResult<void>();
  }

  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) override {
    using R = IoResult<std::optional<base::Bytes>>;
    std::lock_guard lock(link_->mu);
    // Registered under the same lock as the checks below, so bytes queued after a pending result
    // find this waker. The link has one client slot: the latest client poll to store a waker
    // replaces the earlier one.
    link_->client_waker = cx.waker();
    if (writing_) return runtime::pending;  // the stream is lent to the write
    // Queued bytes are delivered before a failure or the end of the stream is reported, and a
    // failure wins over the end.
    if (!link_->to_client_stream.empty()) {
      base::Bytes b = std::move(link_->to_client_stream.front());
      link_->to_client_stream.pop_front();
      return R(std::move(b));
    }
    if (link_->stream_failure) return R(std::unexpected(*link_->stream_failure));
    if (link_->stream_finished) return R(std::nullopt);
    return runtime::pending;
  }

  runtime::Poll<IoResult<base::Bytes>> poll_datagram(runtime::Context& cx) override {
    std::lock_guard lock(link_->mu);
    link_->client_waker = cx.waker();
    while (!link_->foreign_datagrams.empty()) {
      BASE_LOG_TRACE("masque::client::h3", "dropping an H3 datagram for another tunnel",
                     base::log::kv("stream_id", link_->foreign_datagrams.front().first));
      link_->foreign_datagrams.pop_front();
    }
    if (link_->to_client_datagrams.empty()) return runtime::pending;
    base::Bytes b = std::move(link_->to_client_datagrams.front());
    link_->to_client_datagrams.pop_front();
    return IoResult<base::Bytes>(std::move(b));
  }

  IoResult<void> send_relayed_datagram(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(link_->mu);
    if (link_->datagrams_refused) {
      return std::unexpected(IoError{IoError::Kind::Other, "datagrams are not enabled"});
    }
    // An oversized payload is counted and still reported as success: with the default cap, 1200
    // bytes pass and 1201 are dropped.
    if (payload.size() > link_->max_datagram) {
      ++link_->datagrams_dropped_too_large;
      return {};
    }
    link_->to_proxy_datagrams.push_back(base::Bytes::copy_from(payload));
    link_->proxy_waker.wake_by_ref();
    return {};
  }

 private:
  std::shared_ptr<MemoryH3Link> link_;
  bool writing_ = false;
};

}  // namespace

void MemoryH3Link::send_stream(base::Bytes bytes) {
  std::lock_guard lock(mu);
  // ProxyOverH3::poll calls this even with no output, and an empty chunk would reach the client as
  // a read of zero bytes.
  if (!bytes.empty()) to_client_stream.push_back(std::move(bytes));
  client_waker.wake_by_ref();
}

void MemoryH3Link::send_datagram(base::Bytes payload) {
  std::lock_guard lock(mu);
  to_client_datagrams.push_back(std::move(payload));
  client_waker.wake_by_ref();
}

void MemoryH3Link::finish_stream() {
  std::lock_guard lock(mu);
  stream_finished = true;
  client_waker.wake_by_ref();
}

void MemoryH3Link::release_writes() {
  std::lock_guard lock(mu);
  stall_writes = false;
  client_waker.wake_by_ref();
}

runtime::Poll<void> ProxyOverH3::poll(runtime::Context& cx) {
  std::deque<base::Bytes> chunks, datagrams;
  {
    // The lock ends with this block because send_stream and send_datagram below take the same
    // non-recursive mutex.
    std::lock_guard lock(link->mu);
    link->proxy_waker = cx.waker();
    chunks.swap(link->to_proxy_stream);
    datagrams.swap(link->to_proxy_datagrams);
  }
  // Stream bytes go first, so a context assigned in this batch is registered before a datagram
  // that uses it.
  for (auto& c : chunks) proxy->feed_stream(std::move(c));
  for (auto& d : datagrams) proxy->feed_datagram(std::move(d));
  link->send_stream(proxy->take_stream_output());
  while (!proxy->datagram_output().empty()) {
    link->send_datagram(std::move(proxy->datagram_output().front()));
    proxy->datagram_output().pop_front();
  }
  return runtime::pending;
}

std::unique_ptr<H3TunnelIo> memory_h3_client(std::shared_ptr<MemoryH3Link> link) {
  return std::make_unique<MemoryH3Client>(std::move(link));
}

}  // namespace masque::testing
