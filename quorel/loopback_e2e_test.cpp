// Two endpoints on real UDP sockets over 127.0.0.1, on the real runtime with one thread and with
// several workers: a 10 MB stream echo, 100,000 datagrams of 1200 bytes, and the close the peer
// sees when the last handle goes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "quorel/endpoint.hpp"
#include "quorel/path.hpp"
#include "quorel/socket.hpp"
#include "quorel/streams.hpp"
#include "quorel/testing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

using namespace std::chrono_literals;

// 0 workers: every task runs on the thread inside `block_on`.
runtime::Runtime make_runtime(std::size_t workers) {
  return workers == 0 ? runtime::Runtime::current_thread()
                      : runtime::Runtime::multi_thread(workers);
}

struct LoopbackPair {
  runtime::Runtime rt;
  std::shared_ptr<Runtime> binding = std::make_shared<DefaultRuntime>(rt.handle());
  testing::KeyPair client_key = testing::make_ed25519();
  testing::KeyPair server_key = testing::make_ed25519();
  std::optional<Endpoint> client, server;
  quorel_proto::SocketAddr server_addr;

  std::shared_ptr<const quorel_proto::TransportConfig> transport;

  // `multipath`: both sides allow several paths, and the server listens on every loopback
  // address so that a second path can reach it at 127.0.0.2.
  explicit LoopbackPair(std::size_t workers, bool multipath = false) : rt(make_runtime(workers)) {
    auto guard = rt.handle().enter();
    auto t = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    // Paths start at the QUIC minimum and discovery raises them. A receiver that falls behind
    // drops bursts of full-size packets, which the black-hole detector may take for a path that
    // lost its MTU; a short cooldown lets the search recover within the test.
    t->mtu_discovery->black_hole_cooldown = 500ms;
    // Discovery only starts again when the connection next polls for something to send. The
    // datagram step waits, sending nothing, for room that a search after a late black hole
    // gives; keep-alives keep the polls coming, as any long-lived user of a connection has.
    t->keep_alive_interval = 100ms;
    if (multipath) t->max_concurrent_multipath_paths = 4;
    transport = t;
    quorel_udp::SocketAddr lo{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0};
    quorel_udp::SocketAddr any{quorel_udp::Ipv4Addr{{0, 0, 0, 0}}, 0};
    auto cs = binding->wrap_udp_socket(*bind_udp_socket(lo));
    auto ss = binding->wrap_udp_socket(*bind_udp_socket(multipath ? any : lo));
    auto server_config = testing::server_config(server_key, transport);
    server_addr = *(*ss)->local_addr();
    server_addr.ip = quorel_proto::Ipv4Addr{{127, 0, 0, 1}};
    client.emplace(
        *Endpoint::create(testing::endpoint_config(1), nullptr, std::move(*cs), binding));
    server.emplace(
        *Endpoint::create(testing::endpoint_config(2), server_config, std::move(*ss), binding));
  }

  quorel_proto::ClientConfig client_config() {
    auto c = quorel_proto::ClientConfig::create(testing::client_crypto(client_key));
    c.set_transport(transport);
    return c;
  }
};

constexpr std::size_t kDatagramSize = 1200;
constexpr std::uint8_t kDatagramFill = 0x42;

// Counts the datagrams that arrive whole apart from those that do not.
runtime::Task<void> count_datagrams(Connection server, std::atomic<std::uint64_t>& count,
                                    std::atomic<std::uint64_t>& damaged) {
  std::vector<Bytes> slots(64);
  for (;;) {
    auto n = co_await server.read_datagrams(slots);
    if (!n) co_return;
    for (std::size_t i = 0; i < *n; ++i) {
      auto d = slots[i].span();
      bool whole = d.size() == kDatagramSize && std::all_of(d.begin(), d.end(), [](std::uint8_t b) {
                     return b == kDatagramFill;
                   });
      ++(whole ? count : damaged);
    }
  }
}

// What each side had sent and received when the echo gave up, and why it closed, for the failure
// message: a stall that ends in the idle timeout says little else.
std::string stall_report(const Connection& client, const Connection& server) {
  std::string out;
  for (const auto& [name, c] : {std::pair{"client", &client}, std::pair{"server", &server}}) {
    const auto s = c->stats();
    out += fmt::format("{}: sent {}, received {}, lost {}", name, s.udp_tx.debug(),
                       s.udp_rx.debug(), s.lost_packets);
    if (auto why = c->close_reason()) out += ", closed: " + why->to_string();
    out += "\n";
  }
  return out;
}

// Runtime worker threads; 0 is the current-thread runtime.
class Loopback : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Loopback, EchoDatagramsAndClose) {
  LoopbackPair p(GetParam());
  constexpr std::size_t kBytes = 10'000'000;
  constexpr std::uint64_t kDatagrams = 100'000;
  std::atomic<std::uint64_t> received{0}, damaged{0};
  // The step at which the scenario gave up, for the failure message.
  static int step = 0;
  static std::string stall;
  std::uint64_t sent_frames = 0;
  bool dropped_in_black_hole = false;
  std::optional<ConnectionError> peer_saw;
  bool ok = p.rt.block_on([](LoopbackPair& p, std::atomic<std::uint64_t>& received,
                             std::atomic<std::uint64_t>& damaged, std::uint64_t& sent_frames,
                             bool& dropped_in_black_hole,
                             std::optional<ConnectionError>& peer_saw) -> runtime::Task<bool> {
    auto connecting = p.client->connect_with(p.client_config(), p.server_addr, "server.test");
    if (!connecting) {
      step = 1;
      co_return false;
    }
    auto incoming = co_await p.server->accept();
    if (!incoming) {
      step = 2;
      co_return false;
    }
    auto accepting = std::move(*incoming).accept();
    if (!accepting) {
      step = 3;
      co_return false;
    }
    auto server = co_await *accepting;
    auto client_r = co_await *connecting;
    if (!server || !client_r) {
      step = 4;
      co_return false;
    }
    std::optional<Connection> client(std::move(*client_r));
    runtime::spawn(testing::echo_first_stream(*server));
    runtime::spawn(count_datagrams(*server, received, damaged));

    // 10 MB echo, written and read concurrently.
    std::vector<std::uint8_t> data(kBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
    auto opened = co_await client->open_bi();
    if (!opened) {
      step = 5;
      co_return false;
    }
    std::optional<std::pair<SendStream, RecvStream>> streams(std::move(*opened));
    auto& [send, recv] = *streams;
    auto writer = runtime::spawn(testing::write_all(send, data));
    auto back = co_await testing::read_all(recv);
    if (!back) {
      step = 7;
      stall = stall_report(*client, *server);
      co_return false;
    }
    auto wrote = co_await writer;
    if (!wrote || !*wrote) {
      step = 6;
      co_return false;
    }
    if (*back != data) {
      step = 8;
      co_return false;
    }

    // 100,000 datagrams of 1200 bytes, whenever path MTU discovery allows that size.
    auto wait_for_room = [](Connection& c) -> runtime::Task<bool> {
      for (int i = 0; i < 500 && c.max_datagram_size().value_or(0) < kDatagramSize; ++i)
        co_await runtime::sleep(10ms);
      co_return c.max_datagram_size().value_or(0) >= kDatagramSize;
    };
    if (!co_await wait_for_room(*client)) {
      step = 9;
      co_return false;
    }
    auto black_holes = [&] { return client->path(PathId{0})->stats().black_holes_detected; };
    const std::uint64_t black_holes_before = black_holes();
    Bytes d(std::vector<std::uint8_t>(kDatagramSize, kDatagramFill));
    for (std::uint64_t i = 0; i < kDatagrams; ++i) {
      auto sent = client->send_datagram(d);
      if (!sent && sent.error().kind == SendDatagramError::Kind::TooLarge &&
          co_await wait_for_room(*client))
        sent = client->send_datagram(d);
      if (!sent) {
        step = 10;
        co_return false;
      }
      if (i % 64 == 63) {
        // Room for the next 64 before they are queued: past the queue's limit the oldest would
        // go. The bound only ends a hang: a busy machine may take long to drain the queue.
        auto room = co_await runtime::timeout(30s, client->datagram_send_space(64 * kDatagramSize));
        if (!room || !*room) {
          step = 11;
          co_return false;
        }
      }
    }
    // Until the queue is empty. A black hole on the way lowers the path's MTU and drops the
    // queued datagrams that no longer fit, which are never sent.
    (void)co_await runtime::timeout(30s, client->datagram_send_space(kDatagrams * kDatagramSize));
    sent_frames = client->stats().frame_tx.get(quorel_proto::FrameStats::DATAGRAM);
    dropped_in_black_hole = black_holes() > black_holes_before;
    co_await runtime::sleep(200ms);

    // The last client handle goes: the server sees the application close with code 0.
    client.reset();
    streams.reset();
    auto why = co_await runtime::timeout(5s, server->closed());
    if (why) peer_saw = *why;
    co_return true;
  }(p, received, damaged, sent_frames, dropped_in_black_hole, peer_saw));
  ASSERT_TRUE(ok) << "failed at step " << step << "\n" << stall;
  if (dropped_in_black_hole) {
    EXPECT_LE(sent_frames, kDatagrams);
  } else {
    EXPECT_EQ(sent_frames, kDatagrams);
  }
  // Datagrams are unreliable: a busy receiver drops them from full socket buffers, and none is
  // sent again. Some must arrive, none more than was sent, and each one whole.
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, kDatagrams);
  EXPECT_EQ(damaged, 0u);
  std::printf("datagrams sent %llu received %llu%s\n", static_cast<unsigned long long>(sent_frames),
              static_cast<unsigned long long>(received.load()),
              dropped_in_black_hole ? " (a black hole dropped some before sending)" : "");
  ASSERT_TRUE(peer_saw);
  ASSERT_EQ(peer_saw->kind(), ConnectionError::Kind::ApplicationClosed) << peer_saw->to_string();
  EXPECT_EQ(peer_saw->application_close().error_code, 0u);
}

// A second path to another address of the server is validated and reported Established, both to
// the opener and on the path-event stream.
TEST_P(Loopback, SecondPathIsEstablished) {
  LoopbackPair p(GetParam(), true);
  struct Outcome {
    std::optional<PathId> opened;
    bool established_event = false;
    std::optional<quorel_proto::SocketAddr> remote;
    std::string error;
  };
  Outcome out = p.rt.block_on([](LoopbackPair& p) -> runtime::Task<Outcome> {
    Outcome o;
    auto connecting = p.client->connect_with(p.client_config(), p.server_addr, "server.test");
    if (!connecting) co_return o;
    auto incoming = co_await p.server->accept();
    if (!incoming) co_return o;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) co_return o;
    auto server = co_await *accepting;
    auto client = co_await *connecting;
    if (!server || !client) co_return o;
    auto events = client->path_events();
    quorel_proto::SocketAddr second = p.server_addr;
    second.ip = quorel_proto::Ipv4Addr{{127, 0, 0, 2}};
    // The server's CIDs and path ids for new paths follow the handshake; a busy machine may take
    // long to deliver them, so ask again while they are missing (bounded).
    for (int attempt = 0;; ++attempt) {
      auto path = co_await runtime::timeout(30s, client->open_path(second, PathStatus::Available));
      if (!path) {
        o.error = "timed out";
        co_return o;
      }
      if (!*path) {
        const auto kind = path->error().kind();
        const bool early = kind == quorel_proto::PathError::Kind::RemoteCidsExhausted ||
                           kind == quorel_proto::PathError::Kind::MaxPathIdReached;
        if (early && attempt < 3000) {
          co_await runtime::sleep(10ms);
          continue;
        }
        o.error = fmt::format("path error {}", static_cast<int>(kind));
        co_return o;
      }
      o.opened = (*path)->id();
      o.remote = (*path)->remote_address();
      break;
    }
    for (int i = 0; i < 8; ++i) {
      auto e = co_await runtime::timeout(30s, events.next());
      if (!e || !*e || !**e) break;
      if (auto* est = std::get_if<PathEvent::Established>(&(***e).v); est && est->id == *o.opened) {
        o.established_event = true;
        break;
      }
    }
    co_return o;
  }(p));
  ASSERT_TRUE(out.opened) << out.error;
  EXPECT_NE(out.opened->value, 0u);
  EXPECT_TRUE(out.established_event);
  ASSERT_TRUE(out.remote);
  EXPECT_EQ(out.remote->ip, quorel_proto::IpAddr(quorel_proto::Ipv4Addr{{127, 0, 0, 2}}));
}

INSTANTIATE_TEST_SUITE_P(Workers, Loopback, ::testing::Values(0, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

}  // namespace
}  // namespace quorel
