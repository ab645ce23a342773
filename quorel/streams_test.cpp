#include "quorel/streams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "quorel/connection.hpp"
#include "quorel/testing.hpp"
#include "runtime/task.hpp"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using testing::establish;
using testing::SimPair;

// A reader already waiting for data is woken by the peer's reset and sees its code; the data
// before it does not hide it.
TEST(StreamsAsync, ResetWakesTheWaitingReader) {
  SimPair p;
  auto [client, server] = establish(p);
  std::optional<StreamReadError> seen;
  std::size_t read = 0;
  p.rt.spawn([](Connection server, std::optional<StreamReadError>& seen,
                std::size_t& read) -> runtime::Task<void> {
    auto r = co_await server.accept_uni();
    if (!r) co_return;
    for (;;) {
      auto c = co_await r->read_chunk(65536);
      if (!c) {
        seen = c.error();
        co_return;
      }
      if (!*c) co_return;
      read += (*c)->bytes.size();
    }
  }(server, seen, read));
  auto s = p.rt.run_until([](Connection c) -> runtime::Task<std::optional<SendStream>> {
    auto s = co_await c.open_uni();
    if (!s) co_return std::nullopt;
    std::vector<std::uint8_t> data(1000, 7);
    if (!co_await s->write(data)) co_return std::nullopt;
    co_return std::move(*s);
  }(client));
  ASSERT_TRUE(s);
  p.rt.run_until(runtime::sleep(200ms));
  // The reader took the first bytes and waits for more.
  EXPECT_EQ(read, 1000u);
  ASSERT_FALSE(seen);
  ASSERT_TRUE(s->reset(VarInt::from_u32(7)));
  p.rt.run_until(runtime::sleep(200ms));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, StreamReadError::Kind::Reset);
  EXPECT_EQ(seen->error_code, 7u);
  // A second reset of the same half is refused.
  EXPECT_FALSE(s->reset(VarInt::from_u32(8)));
}

// A writer blocked on the peer's flow-control window is woken by STOP_SENDING and sees its code.
TEST(StreamsAsync, StopWakesTheBlockedWriter) {
  SimPair p;
  auto [client, server] = establish(p);
  std::optional<StreamWriteError> seen;
  std::size_t written = 0;
  p.rt.spawn([](Connection client, std::optional<StreamWriteError>& seen,
                std::size_t& written) -> runtime::Task<void> {
    auto s = co_await client.open_uni();
    if (!s) co_return;
    std::vector<std::uint8_t> chunk(64 * 1024, 1);
    // More than the stream's receive window: the writer ends up waiting for credit.
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await s->write(chunk);
      if (!n) {
        seen = n.error();
        co_return;
      }
      written += *n;
    }
  }(client, seen, written));
  auto r = p.rt.run_until([](Connection c) -> runtime::Task<std::optional<RecvStream>> {
    auto r = co_await c.accept_uni();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }(server));
  ASSERT_TRUE(r);
  p.rt.run_until(runtime::sleep(500ms));
  ASSERT_FALSE(seen);
  const std::size_t stalled_at = written;
  EXPECT_GT(stalled_at, 0u);
  EXPECT_LT(stalled_at, 1000u * 64 * 1024);
  ASSERT_TRUE(r->stop(VarInt::from_u32(9)));
  p.rt.run_until(runtime::sleep(500ms));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, StreamWriteError::Kind::Stopped);
  EXPECT_EQ(seen->error_code, 9u);
}

}  // namespace
}  // namespace quorel
