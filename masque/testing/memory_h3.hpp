// An in-memory stand-in for one tunnel's HTTP/3 request stream and its HTTP datagrams, with the
// proxy's end driven by the test: what the client writes, the proxy end reads, and the other way
// round. Knobs stall the client's writes, end the stream, cap datagram sizes and refuse datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "masque/client/stream_io.hpp"

namespace masque::testing {

struct MemoryH3Link {
  std::mutex mu;
  // Client to proxy.
  std::deque<base::Bytes> to_proxy_stream;
  std::deque<base::Bytes> to_proxy_datagrams;
  // Proxy to client.
  std::deque<base::Bytes> to_client_stream;
  bool stream_finished = false;
  std::optional<IoError> stream_failure;
  std::deque<base::Bytes> to_client_datagrams;
  // Knobs.
  bool stall_writes = false;
  std::size_t max_datagram = 1200;
  bool datagrams_refused = false;
  std::uint64_t stream_id = 4;
  // Datagrams addressed to other streams, routed past this tunnel on the way.
  std::deque<std::pair<std::uint64_t, base::Bytes>> foreign_datagrams;

  runtime::Waker client_waker;
  runtime::Waker proxy_waker;  // woken by every client write and datagram
  std::uint64_t datagrams_dropped_too_large = 0;

  // The proxy end.
  void send_stream(base::Bytes bytes);
  void send_datagram(base::Bytes payload);
  void finish_stream();
  void release_writes();
};

// The client end of `link`.
std::unique_ptr<H3TunnelIo> memory_h3_client(std::shared_ptr<MemoryH3Link> link);

class TestProxy;

// The proxy end of `link` as a task: every client write and datagram goes through `proxy`, and
// what it answers goes back. Never ready.
struct ProxyOverH3 {
  std::shared_ptr<MemoryH3Link> link;
  TestProxy* proxy;
  runtime::Poll<void> poll(runtime::Context& cx);
};

}  // namespace masque::testing
