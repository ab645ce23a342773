// Test helper: one stream of a known byte pattern from a client endpoint to a server endpoint,
// checked byte by byte on arrival, for tests that carry QUIC over lossy or relayed roads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "quorel-proto/config.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/streams.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel::testing {

inline std::uint8_t transfer_pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// What each end saw of the stream.
struct StreamTransfer {
  std::uint64_t received = 0, wrong = 0;
  bool ended = false;  // the server read the stream's end
  bool acked = false;  // the client read the server's answer to it
  std::string error;   // why the client gave up
};

// Accepts one connection and its first stream, checks every byte, answers once the stream ended.
inline runtime::Task<void> receive_stream_transfer(Endpoint server,
                                                   std::shared_ptr<StreamTransfer> t) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto connecting = std::move(*incoming).accept();
  if (!connecting) co_return;
  auto conn = co_await *connecting;
  if (!conn) co_return;
  auto streams = co_await conn->accept_bi();
  if (!streams) co_return;
  for (;;) {
    auto chunk = co_await streams->second.read_chunk(1 << 20);
    if (!chunk) co_return;
    if (!*chunk) break;
    for (std::uint8_t byte : (*chunk)->bytes.span()) {
      if (byte != transfer_pattern(t->received)) ++t->wrong;
      ++t->received;
    }
  }
  t->ended = true;
  // The sender closes only once this came.
  (void)co_await streams->first.write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("k"), 1));
  (void)streams->first.finish();
  co_await conn->closed();
}

// Connects to `to` as "server.test", sends `total` bytes of the pattern and waits for the answer.
inline runtime::Task<void> send_stream_transfer(Endpoint client, quorel_proto::ClientConfig config,
                                                base::SocketAddr to, std::uint64_t total,
                                                std::shared_ptr<StreamTransfer> t) {
  using namespace std::chrono_literals;
  auto connecting = client.connect_with(config, to, "server.test");
  if (!connecting) {
    t->error = connecting.error().to_string();
    co_return;
  }
  auto conn = co_await runtime::timeout(60s, std::move(*connecting));
  if (!conn || !*conn) {
    t->error = conn ? (*conn).error().to_string() : "the inner handshake timed out";
    co_return;
  }
  auto streams = co_await (*conn)->open_bi();
  if (!streams) {
    t->error = "no stream";
    co_return;
  }
  std::vector<std::uint8_t> block(64 * 1024);
  for (std::uint64_t off = 0; off < total;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - off));
    for (std::size_t i = 0; i < n; ++i) block[i] = transfer_pattern(off + i);
    for (std::size_t done = 0; done < n;) {
      auto w = co_await streams->first.write(
          std::span<const std::uint8_t>(block.data() + done, n - done));
      if (!w) {
        t->error = "write failed at " + std::to_string(off + done);
        if (auto why = (*conn)->close_reason()) t->error += ": " + why->to_string();
        co_return;
      }
      done += *w;
    }
    off += n;
  }
  (void)streams->first.finish();
  auto ack = co_await runtime::timeout(240s, streams->second.read_chunk(16));
  t->acked = ack && *ack && **ack;
  if (!t->acked) t->error = "no answer from the receiver";
  (*conn)->close(VarInt::from_u32(0), {});
}

}  // namespace quorel::testing
