#include "tavrine-agent/agent/dns/exit_forward.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace exit_forward_test {

using Bytes = std::vector<std::uint8_t>;
using testing::key;

const Ipv4Addr kGateway = base::Ipv4Addr::from_u32(0x0a140002),
               kLocal = base::Ipv4Addr::from_u32(0x0a140001);

struct Fixture {
  runtime::ManualRuntime rt;
  runtime::detail::CurrentGuard guard = rt.handle().enter();
  std::shared_ptr<ExitDnsState> state = std::make_shared<ExitDnsState>();
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> events;
  std::shared_ptr<ExitDnsRuntimeProvider> provider;

  Fixture() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    events.emplace(std::move(rx));
    NetworkIdentity identity;
    identity.network = std::make_shared<const std::string>("file:///exit.toml");
    provider = std::make_shared<ExitDnsRuntimeProvider>(key(2), kGateway, kLocal, identity,
                                                        ExitDnsSink{state, std::move(tx)});
  }
  std::unique_ptr<ResolverUdpSocket> socket() { return std::move(*provider->bind_udp({}, {})); }
  std::unique_ptr<ExitDnsSocket> exit_socket() {
    return std::unique_ptr<ExitDnsSocket>(static_cast<ExitDnsSocket*>(socket().release()));
  }
  // The packet the last query left as.
  std::optional<components::SendToPeer> sent() {
    auto e = events->try_recv();
    if (!e) return std::nullopt;
    return std::get<components::SendToPeer>(std::move(*e));
  }
};

Bytes answer_packet(std::uint16_t client_port, std::uint16_t id, std::size_t size = 12) {
  Bytes payload(size, 0);
  payload[0] = static_cast<std::uint8_t>(id >> 8);
  payload[1] = static_cast<std::uint8_t>(id);
  payload[2] = 0x80;
  return testing::udp_packet(kGateway, 53, kLocal, client_port, payload);
}

TEST(ExitDns, AQueryLeavesIntoTheTunnelAndItsAnswerComesBack) {
  Fixture f;
  auto socket = f.exit_socket();
  const Bytes query = testing::query_bytes("example.com.", kTypeA, 0x2222);
  // The target's port plays no part: the query goes to port 53 of the gateway.
  ASSERT_TRUE(socket->send_to(query, SocketAddr{IpAddr{kGateway}, 5353}));
  auto out = f.sent();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->peer, key(2));
  EXPECT_EQ(*out->route.network, "file:///exit.toml");
  auto p = out->packet.span();
  EXPECT_EQ(read_ipv4(p, 12), kLocal);
  EXPECT_EQ(read_ipv4(p, 16), kGateway);
  EXPECT_EQ(read_u16(p, 20), socket->local_port());
  EXPECT_EQ(read_u16(p, 22), 53);

  // An answer from another peer, or with another ID, is not the query's.
  Bytes answer = answer_packet(socket->local_port(), 0x2222, 600);
  EXPECT_EQ(deliver_answer(*f.state, key(3), answer, 20).kind, DeliverKind::Dropped);
  EXPECT_EQ(deliver_answer(*f.state, key(2), answer_packet(socket->local_port(), 0x2223), 20).kind,
            DeliverKind::Dropped);
  auto d = deliver_answer(*f.state, key(2), answer, 20);
  ASSERT_EQ(d.kind, DeliverKind::Delivered);
  EXPECT_EQ(*d.identity.network, "file:///exit.toml");
  // A 600-byte answer read into 512 bytes is cut.
  Bytes buffer(512);
  runtime::Context cx(runtime::Waker{});
  auto r = socket->poll_recv_from(cx, buffer);
  ASSERT_TRUE(r.is_ready() && r.value());
  EXPECT_EQ(r.value()->first, 512u);
  EXPECT_EQ(r.value()->second, (SocketAddr{IpAddr{kGateway}, 53}));
  // With the query answered and nothing pending, the inbox is closed.
  auto closed = socket->poll_recv_from(cx, buffer);
  ASSERT_TRUE(closed.is_ready());
  EXPECT_EQ(closed.value().error().text, "exit DNS socket inbox closed");
}

TEST(ExitDns, WhatIsNotAnAnswerTakesTheOrdinaryPath) {
  Fixture f;
  const Bytes tcp = testing::udp_packet(kGateway, 53, kLocal, 53210, Bytes(12), 6);
  struct Case {
    const char* name;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"to an ordinary port", testing::udp_packet(kGateway, 53, kLocal, 40000, Bytes(12))},
      {"from another port", testing::udp_packet(kGateway, 5353, kLocal, 53210, Bytes(12))},
      {"one payload byte", testing::udp_packet(kGateway, 53, kLocal, 53210, Bytes(1))},
      {"tcp", tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliver_answer(*f.state, key(2), c.packet, 20).kind, DeliverKind::NotAnAnswer);
  }
}

TEST(ExitDns, SendErrors) {
  Fixture f;
  auto socket = f.socket();
  auto away = socket->send_to(Bytes(12), SocketAddr{IpAddr{Ipv4Addr::from_u32(0x08080808)}, 53});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(away.error().text, "exit DNS socket asked to send away from its exit node: 8.8.8.8:53");
  auto tiny = socket->send_to(Bytes(1), SocketAddr{IpAddr{kGateway}, 53});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().text, "DNS payload too short");
  f.events.reset();  // the datapath is gone
  auto gone = socket->send_to(Bytes(12), SocketAddr{IpAddr{kGateway}, 53});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoError::Kind::NotConnected);
  EXPECT_EQ(gone.error().text, "exit DNS datapath is gone");
  f.rt.block_on([&]() -> runtime::Task<void> {
    auto tcp = co_await f.provider->connect_tcp({}, std::nullopt, std::nullopt);
    EXPECT_FALSE(tcp);
    if (!tcp) {
      EXPECT_EQ(tcp.error().text, "exit-node DNS transport is UDP-only");
    }
  }());
}

TEST(ExitDns, TheLedgerIsBoundedAndUnansweredQueriesAreCounted) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  auto socket = f.socket();
  Bytes query(12);
  for (int i = 0; i < 1024; ++i) {
    query[0] = static_cast<std::uint8_t>(i >> 8);
    query[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(socket->send_to(query, SocketAddr{IpAddr{kGateway}, 53}));
  }
  query[0] = 0xff;
  auto full = socket->send_to(query, SocketAddr{IpAddr{kGateway}, 53});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, IoError::Kind::WouldBlock);
  EXPECT_EQ(full.error().text, "exit DNS query ledger is full");
  // The first outage warns at once; the next ones within a minute are only counted.
  EXPECT_EQ(log.matching("Exit node is not answering DNS queries").size(), 1u);
  EXPECT_EQ(log.matching("timed_out=1").size(), 1u);
  // 30 s later the next send purges all 1024: counted, but within the minute, so silent.
  f.rt.advance(std::chrono::seconds(30));
  ASSERT_TRUE(socket->send_to(query, SocketAddr{IpAddr{kGateway}, 53}));
  EXPECT_EQ(log.matching("Exit node is not answering DNS queries").size(), 1u);
  // Dropping the socket a minute after the warning ends its pending query: it warns with every
  // outage since.
  f.rt.advance(std::chrono::seconds(31));
  socket.reset();
  auto warnings = log.matching("Exit node is not answering DNS queries");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[1].find("timed_out=1025"), std::string::npos) << warnings[1];
  EXPECT_TRUE(f.state->ledger.lock().value()->empty());
}

TEST(ExitDns, PortsComeRoundEvery64Sockets) {
  Fixture f;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 65; ++i) ports.push_back(f.exit_socket()->local_port());
  EXPECT_EQ(ports.front(), 53200);
  EXPECT_EQ(ports[63], 53263);
  EXPECT_EQ(ports[64], 53200);
}

TEST(ExitDns, DroppingASocketEndsOnlyItsOwnQueries) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  auto first = f.exit_socket();
  std::vector<std::unique_ptr<ExitDnsSocket>> between;
  for (int i = 0; i < 63; ++i) between.push_back(f.exit_socket());
  auto second = f.exit_socket();  // the 65th: the first one's port again
  ASSERT_EQ(first->local_port(), second->local_port());
  Bytes query(12);
  query[1] = 1;
  ASSERT_TRUE(first->send_to(query, SocketAddr{IpAddr{kGateway}, 53}));
  query[1] = 2;
  ASSERT_TRUE(second->send_to(query, SocketAddr{IpAddr{kGateway}, 53}));
  first.reset();
  // The second socket's query still waits, and its answer reaches it.
  EXPECT_EQ(f.state->ledger.lock().value()->size(), 1u);
  EXPECT_EQ(deliver_answer(*f.state, key(2), answer_packet(second->local_port(), 2), 20).kind,
            DeliverKind::Delivered);
  EXPECT_EQ(deliver_answer(*f.state, key(2), answer_packet(second->local_port(), 1), 20).kind,
            DeliverKind::Dropped);
  EXPECT_EQ(log.matching("timed_out=1").size(), 1u);
}

}  // namespace exit_forward_test
}  // namespace tavrine_agent::agent::dns
