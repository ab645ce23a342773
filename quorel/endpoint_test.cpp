#include "quorel/endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "quorel/path.hpp"
#include "quorel/streams.hpp"
#include "quorel/testing.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using testing::establish;
using testing::establish_task;
using testing::read_all;
using testing::SimPair;
using testing::write_all;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

runtime::Task<void> echo_server(Connection server) {
  auto streams = co_await server.accept_bi();
  if (!streams) co_return;
  auto& [send, recv] = *streams;
  auto data = co_await read_all(recv);
  if (data) co_await write_all(send, std::move(*data));
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> echo_client(
    Connection client, std::vector<std::uint8_t> data) {
  auto streams = co_await client.open_bi();
  if (!streams) co_return std::nullopt;
  auto& [send, recv] = *streams;
  if (!co_await write_all(send, std::move(data))) co_return std::nullopt;
  co_return co_await read_all(recv);
}

TEST(Endpoint, StreamEchoAndDatagramsOverTheInMemoryNetwork) {
  SimPair p;
  auto [client, server] = establish(p);
  EXPECT_FALSE(client.is_server_side());
  EXPECT_TRUE(server.is_server_side());
  EXPECT_EQ(p.server->open_connections(), 1u);

  const auto data = pattern(300000);
  p.rt.spawn(echo_server(server));
  auto echoed = p.rt.run_until(echo_client(client, data));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, data);

  // Datagrams both ways.
  ASSERT_TRUE(client.max_datagram_size());
  constexpr int kDatagrams = 200;
  auto received = p.rt.run_until([](Connection c, Connection s) -> runtime::Task<int> {
    for (int i = 0; i < kDatagrams; ++i) {
      std::vector<std::uint8_t> d(1000, static_cast<std::uint8_t>(i));
      if (!c.send_datagram(Bytes(std::move(d)))) co_return -1;
      if (i % 10 == 9) co_await runtime::sleep(1ms);  // let the driver drain the queue
    }
    int got = 0;
    while (got < kDatagrams) {
      auto d = co_await runtime::timeout(1s, s.read_datagram());
      if (!d || !*d) break;
      ++got;
    }
    co_return got;
  }(client, server));
  EXPECT_EQ(received, kDatagrams);
}

// Receive offload hands over several datagrams of one source as one message, and the endpoint
// passes those of one connection on together. Two connections from one client socket send
// equal datagrams turn about, so that messages mix them: each connection still gets exactly its
// own, in order, and a stream echo over the same sockets comes back whole.
TEST(Endpoint, CoalescedMessagesReachEachConnectionInOrder) {
  SimSocketOptions offload;
  offload.max_transmit_segments = 10;
  offload.max_receive_segments = 10;
  SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", offload);
  auto [c1, s1] = establish(p);
  auto [c2, s2] = establish(p);

  constexpr int kDatagrams = 120;
  auto send = [](Connection a, Connection b) -> runtime::Task<bool> {
    for (int i = 0; i < kDatagrams; ++i) {
      for (auto [c, tag] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
        // A full packet each, so that every datagram's packet has the same size.
        auto room = c->max_datagram_size();
        if (!room) co_return false;
        std::vector<std::uint8_t> d(*room, static_cast<std::uint8_t>(tag));
        d[1] = static_cast<std::uint8_t>(i);
        if (!c->send_datagram(Bytes(std::move(d)))) co_return false;
      }
      // Seven at a time: messages of ten then hold one connection's last and the other's first.
      if (i % 7 == 6) co_await runtime::sleep(1ms);
    }
    co_return true;
  };
  // The order in which one connection's datagrams arrived, by their numbers.
  auto order = [](Connection s, std::uint8_t tag) -> runtime::Task<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < kDatagrams) {
      auto d = co_await runtime::timeout(1s, s.read_datagram());
      if (!d || !*d) break;
      auto b = (**d).span();
      got.push_back(b.size() >= 2 && b[0] == tag ? b[1] : -1);
    }
    co_return got;
  };
  std::vector<int> expected(kDatagrams);
  for (int i = 0; i < kDatagrams; ++i) expected[i] = i;
  auto first = p.rt.spawn(order(s1, 1));
  auto second = p.rt.spawn(order(s2, 2));
  EXPECT_TRUE(p.rt.run_until(send(c1, c2)));
  for (auto* join : {&first, &second}) {
    auto got = p.rt.run_until(std::move(*join));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
  }

  const auto data = pattern(300000);
  p.rt.spawn(echo_server(s1));
  auto echoed = p.rt.run_until(echo_client(c1, data));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, data);
}

// A receiver that falls behind loses many full-size packets in short runs, and its next
// acknowledgement reports all the gaps at once. That looks like a path that drops large
// packets: the sender falls back to its configured floor, and a datagram that needs more than
// the floor no longer fits. A floor above the QUIC minimum keeps 1200-byte datagrams.
TEST(Endpoint, LossBurstsLowerThePathToItsFloor) {
  struct Case {
    std::uint16_t floor;
    bool fits_1200;
  };
  for (const Case c : {Case{1200, false}, Case{1400, true}}) {
    SCOPED_TRACE(c.floor);
    auto t = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    t->initial_mtu(1400);
    t->min_mtu(c.floor);
    SimPair p(7, runtime::LinkConditions{.delay = 5ms}, t);
    auto [client, server] = establish(p);
    ASSERT_GE(client.max_datagram_size().value_or(0), 1200u);
    // Of 30 datagrams the server receives mid-transfer, two in three are lost, and it sends
    // nothing meanwhile.
    auto* f = p.server_faults.get();
    f->drop_received = [](std::size_t i) { return i >= 300 && i < 330 && i % 3 != 0; };
    f->drop_sent = [f] { return f->received >= 300 && f->received < 330; };
    p.rt.spawn(echo_server(server));
    auto echoed = p.rt.run_until(echo_client(client, pattern(1'000'000)));
    ASSERT_TRUE(echoed);
    auto path = client.path(PathId{0});
    ASSERT_TRUE(path);
    ASSERT_GE(path->stats().black_holes_detected, 1u);
    EXPECT_EQ(path->stats().current_mtu, c.floor);
    auto sent = client.send_datagram(Bytes(std::vector<std::uint8_t>(1200, 1)));
    EXPECT_EQ(sent.has_value(), c.fits_1200);
    if (!sent) {
      EXPECT_EQ(sent.error().kind, SendDatagramError::Kind::TooLarge);
    }
  }
}

// Dropping the last handle closes the connection with code 0; the peer sees that close.
TEST(Endpoint, DroppingTheLastHandleClosesWithCodeZero) {
  SimPair p;
  auto pair = establish(p);
  std::optional<Connection> client(std::move(pair.first));
  Connection server = std::move(pair.second);
  {
    Connection clone = *client;
    client.reset();  // one handle left: still open
    p.rt.advance(10ms);
    EXPECT_FALSE(clone.close_reason());
  }
  auto err = p.rt.run_until(runtime::timeout(5s, server.closed()));
  ASSERT_TRUE(err);
  ASSERT_EQ(err->kind(), ConnectionError::Kind::ApplicationClosed) << err->to_string();
  EXPECT_EQ(err->application_close().error_code, 0u);
  // Both sides drain and the endpoints go idle.
  p.rt.run_until(runtime::timeout(10s, p.server->wait_idle()));
  p.rt.run_until(runtime::timeout(10s, p.client->wait_idle()));
  EXPECT_EQ(p.server->open_connections(), 0u);
  EXPECT_EQ(p.client->open_connections(), 0u);
}

TEST(Endpoint, CloseStopsNewConnectionsAndAccepts) {
  SimPair p;
  auto [client, server] = establish(p);
  const std::uint8_t reason[] = {'b', 'y', 'e'};
  p.server->close(VarInt::from_u32(9), reason);
  auto err = p.rt.run_until(runtime::timeout(5s, client.closed()));
  ASSERT_TRUE(err);
  ASSERT_EQ(err->kind(), ConnectionError::Kind::ApplicationClosed) << err->to_string();
  EXPECT_EQ(err->application_close().error_code, 9u);
  EXPECT_EQ(server.close_reason()->kind(), ConnectionError::Kind::LocallyClosed);
  // After close, accept resolves to none instead of waiting.
  auto next = p.rt.run_until(runtime::timeout(1s, p.server->accept()));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  auto again = p.server->connect_with(p.client_config(), p.server_addr, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ConnectError::Kind::EndpointStopping);
}

// A task parked on a wait can outlive the handle the wait came from (a server loop spawned with a
// reference to a handle that the caller then drops).
TEST(Endpoint, WaitsOutliveTheHandleTheyCameFrom) {
  SimPair p;
  auto handle = std::make_unique<Endpoint>(*p.server);
  auto accept = handle->accept();
  auto idle = handle->wait_idle();
  handle.reset();
  p.server->close(VarInt::from_u32(0), {});
  auto next = p.rt.run_until(runtime::timeout(1s, std::move(accept)));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_TRUE(p.rt.run_until(runtime::timeout(1s, std::move(idle))));
}

TEST(Endpoint, RemoteAddressFamilyIsChecked) {
  SimPair p;
  quorel_proto::SocketAddr v6{quorel_proto::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8}}, 443};
  auto r = p.client->connect_with(p.client_config(), v6, "server.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConnectError::Kind::InvalidRemoteAddress);
  EXPECT_EQ(r.error().address, v6);
}

// Link-local peers are told apart by interface: the scope a datagram arrived with stays on the
// connection's address, so the server's answers go back out on that interface.
TEST(Endpoint, LinkLocalPeersKeepTheirScope) {
  SimPair p(7, {}, nullptr, "fe80::1%7", "fe80::2%7");
  ASSERT_EQ(p.server_addr.scope_id, 7u);
  auto [client, server] = establish(p);
  auto seen = server.remote_address();
  ASSERT_TRUE(seen);
  EXPECT_EQ(quorel_proto::to_string(*seen), "[fe80::1%7]:4000");
  EXPECT_EQ(client.remote_address(), p.server_addr);
}

// An attempt dropped without a decision is refused: the client's handshake fails at once.
TEST(Endpoint, UndecidedAttemptIsRefused) {
  SimPair p;
  auto connecting = p.connect();
  ASSERT_TRUE(connecting);
  p.rt.run_until([](SimPair& p) -> runtime::Task<void> {
    auto incoming = co_await p.server->accept();
    EXPECT_TRUE(incoming);
  }(p));
  auto r = p.rt.run_until(runtime::timeout(1s, std::move(*connecting)));
  ASSERT_TRUE(r) << "no answer to the refused attempt";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ConnectionError::Kind::ConnectionClosed) << r->error().to_string();
}

TEST(Endpoint, DroppingConnectingClosesTheConnection) {
  SimPair p;
  auto connecting = p.connect();
  ASSERT_TRUE(connecting);
  auto server_side = p.rt.run_until([](SimPair& p) -> runtime::Task<std::optional<Connecting>> {
    auto incoming = co_await p.server->accept();
    if (!incoming) co_return std::nullopt;
    auto c = std::move(*incoming).accept();
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }(p));
  ASSERT_TRUE(server_side);
  connecting = std::unexpected(ConnectError{});  // drops the client's Connecting
  auto r = p.rt.run_until(runtime::timeout(5s, std::move(*server_side)));
  ASSERT_TRUE(r);
  if (*r) {
    // The handshake may complete before the close arrives; the close follows.
    auto err = p.rt.run_until(runtime::timeout(5s, (*r)->closed()));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ConnectionError::Kind::ApplicationClosed) << err->to_string();
  } else {
    // Before the handshake completes, an application close travels as a transport close.
    auto kind = r->error().kind();
    EXPECT_TRUE(kind == ConnectionError::Kind::ApplicationClosed ||
                kind == ConnectionError::Kind::ConnectionClosed)
        << r->error().to_string();
  }
}

// A receive that is ready with no message is "nothing now": the driver returns from its poll at
// once and still takes the datagrams that follow.
TEST(EndpointDriver, ZeroMessageReceiveIsNothingNow) {
  SimPair p;
  p.server_faults->zero_reads = 50;
  std::size_t polls = p.rt.run_until_stalled();
  EXPECT_EQ(p.server_faults->zero_reads_given, 50u);
  // Each empty answer ends a driver poll; asking again within the poll would spin under the
  // endpoint lock.
  EXPECT_GE(polls, 50u);
  auto [client, server] = establish(p);
  EXPECT_TRUE(server.is_server_side());
}

// When the driver ends (here: a socket error), a `wait_idle` already waiting is woken, as are
// `Accept` waits; connections see their channel close.
TEST(EndpointDriver, EndWakesIdleWaitersAndAccepts) {
  SimPair p;
  auto [client, server] = establish(p);
  Connection second = server;  // with two handles the recorded error stays
  bool idle = false;
  bool accept_none = false;
  p.rt.spawn([](SimPair& p, bool& idle) -> runtime::Task<void> {
    co_await p.server->wait_idle();
    idle = true;
  }(p, idle));
  p.rt.spawn([](SimPair& p, bool& none) -> runtime::Task<void> {
    auto next = co_await p.server->accept();
    none = !next;
  }(p, accept_none));
  p.rt.run_until_stalled();
  EXPECT_FALSE(idle);
  p.server_faults->recv_error = std::make_error_code(std::errc::io_error);
  client.send_datagram(Bytes(std::vector<std::uint8_t>(10, 1)));  // anything that wakes the server
  p.rt.advance(100ms);
  EXPECT_TRUE(idle);
  EXPECT_TRUE(accept_none);
  auto err = server.close_reason();
  ASSERT_TRUE(err);
  EXPECT_NE(err->to_string().find("endpoint driver future was dropped"), std::string::npos)
      << err->to_string();
}

// A connection whose sender fails ends with that error, so every handle waiting on it is
// released, even while several handles remain.
TEST(ConnectionDriver, SenderErrorTerminatesTheConnection) {
  SimPair p;
  {
    auto [client, server] = establish(p);
    Connection second = client;
    std::optional<ConnectionError> seen;
    p.rt.spawn([](Connection c, std::optional<ConnectionError>& seen) -> runtime::Task<void> {
      auto d = co_await c.read_datagram();
      if (!d) seen = d.error();
    }(client, seen));
    p.rt.run_until_stalled();
    p.client_faults->send_error = std::make_error_code(std::errc::network_unreachable);
    (void)second.send_datagram(Bytes(std::vector<std::uint8_t>(10, 1)));
    p.rt.advance(10ms);
    ASSERT_TRUE(seen) << "the read still waits";
    EXPECT_EQ(seen->kind(), ConnectionError::Kind::TransportError);
    EXPECT_NE(seen->to_string().find("I/O error"), std::string::npos) << seen->to_string();
    auto lost = second.send_datagram(Bytes(std::vector<std::uint8_t>(10, 1)));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, SendDatagramError::Kind::ConnectionLost);
  }
  // The connection never drained; once its handles are gone the endpoint forgets it and goes
  // idle.
  auto idle = p.rt.run_until(runtime::timeout(1s, p.client->wait_idle()));
  EXPECT_TRUE(idle);
  EXPECT_EQ(p.client->open_connections(), 0u);
}

TEST(Path, HandlesOfTheFirstPath) {
  SimPair p;
  auto [client, server] = establish(p);
  EXPECT_FALSE(client.path(PathId{7}));
  auto path = client.path(PathId{0});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status(), PathStatus::Available);
  EXPECT_EQ(path->remote_address(), p.server_addr);
  EXPECT_TRUE(path->local_ip().has_value());
  EXPECT_GT(path->stats().cwnd, 0u);
  // Without multipath the only path cannot be closed.
  auto closed = path->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), quorel_proto::ClosePathError::MultipathNotNegotiated);
  // No observed address reported yet: the stream waits for the first one.
  auto observed = path->observed_address_stream();
  ASSERT_TRUE(observed);
  runtime::Waker noop;
  runtime::Context cx(noop);
  EXPECT_TRUE(observed->poll_next(cx).is_pending());
  // Opening a path without multipath is refused at once.
  quorel_proto::SocketAddr other{quorel_proto::Ipv4Addr{{10, 0, 0, 9}}, 4433};
  auto opening = client.open_path(other, PathStatus::Available);
  auto r = p.rt.run_until(std::move(opening));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PathError::Kind::MultipathNotNegotiated);
  // An IPv6 address on an IPv4 connection.
  quorel_proto::SocketAddr v6{quorel_proto::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8}}, 443};
  auto r6 = p.rt.run_until(client.open_path(v6, PathStatus::Available));
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().kind(), PathError::Kind::InvalidRemoteAddress);
}

}  // namespace
}  // namespace quorel

namespace quorel {
namespace {

// A resumed client sends 0-RTT data to a server that cannot read its ticket: the server refuses
// the early data, and the streams opened in 0-RTT fail with ZeroRttRejected.
TEST(Connecting, RejectedZeroRttFailsItsStreams) {
  SimPair p;
  {
    auto [client, server] = establish(p);
    p.rt.advance(100ms);  // the session ticket arrives
    client.close(VarInt::from_u32(0), {});
    p.rt.advance(2s);
  }
  // Another server with the same identity but its own ticket keys.
  auto ss = p.net.bind(runtime::SimEndpoint(asio::ip::make_address("10.0.0.3"), 4433));
  ASSERT_TRUE(ss);
  auto server_config = testing::server_config(p.server_key);
  auto other = Endpoint::create(testing::endpoint_config(3), server_config,
                                wrap_sim_socket(std::move(*ss)), p.binding);
  ASSERT_TRUE(other);
  quorel_proto::SocketAddr other_addr{quorel_proto::Ipv4Addr{{10, 0, 0, 3}}, 4433};

  auto connecting = p.client->connect_with(p.client_config(), other_addr, "server.test");
  ASSERT_TRUE(connecting);
  auto early = std::move(*connecting).into_0rtt();
  ASSERT_TRUE(early) << "no 0-RTT keys on resumption";
  Connection client = std::move(early->first);
  ZeroRttAcceptance acceptance = std::move(early->second);

  struct Outcome {
    bool accepted = true;
    std::optional<StreamWriteError> write;
    std::optional<StreamReadError> read;
  };
  auto out =
      p.rt.run_until([](Endpoint& other, Connection client,
                        ZeroRttAcceptance acceptance) -> runtime::Task<std::optional<Outcome>> {
        auto opened = co_await client.open_bi();
        if (!opened) co_return std::nullopt;
        auto& [send, recv] = *opened;
        const std::uint8_t early_data[] = {1, 2, 3};
        auto w = co_await send.write(early_data);
        if (!w) co_return std::nullopt;  // 0-RTT data is taken before the handshake
        auto incoming = co_await other.accept();
        if (!incoming) co_return std::nullopt;
        auto sc = std::move(*incoming).accept();
        if (!sc) co_return std::nullopt;
        auto server = co_await *sc;
        if (!server) co_return std::nullopt;
        Outcome o;
        o.accepted = co_await acceptance;
        auto again = co_await send.write(early_data);
        if (!again) o.write = again.error();
        auto r = co_await recv.read_chunk(100);
        if (!r) o.read = r.error();
        co_return o;
      }(*other, client, std::move(acceptance)));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->accepted);
  ASSERT_TRUE(out->write);
  EXPECT_EQ(out->write->kind, StreamWriteError::Kind::ZeroRttRejected);
  EXPECT_EQ(out->write->to_string(), "0-RTT rejected");
  ASSERT_TRUE(out->read);
  EXPECT_EQ(out->read->kind, StreamReadError::Kind::ZeroRttRejected);
}

TEST(Connecting, IntoZeroRttWithoutTicketGivesTheConnectingBack) {
  SimPair p;
  auto connecting = p.connect();
  ASSERT_TRUE(connecting);
  auto early = std::move(*connecting).into_0rtt();
  ASSERT_FALSE(early);
  // Still usable: the handshake completes through it.
  auto r = p.rt.run_until(establish_task(p, std::move(early.error())));
  EXPECT_TRUE(r.first && r.second);
}

}  // namespace
}  // namespace quorel
