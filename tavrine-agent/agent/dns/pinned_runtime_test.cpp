/*
 * Checks which sockets get pinned, how the system's name servers are read, and how lookups are
 * forwarded over real loopback sockets. The first two parts call the functions directly on fixed
 * input. The forwarding tests start a LoopbackServer, which answers from two threads of its own,
 * and call forward(), which runs one lookup to its end on a new runtime. They then compare the
 * outcome with the server's query counters, which show the server and the transport that were
 * asked.
 */
#include "tavrine-agent/agent/dns/pinned_runtime.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"

namespace tavrine_agent::agent::dns {
namespace pinned_runtime_test {

namespace ip = tavrine_controller_api::ip;
using namespace std::chrono_literals;

// `text` has to be a valid address literal, because the parse result is dereferenced without a
// check.
IpAddr addr(std::string_view text) {
  return *ip::parse_ip(text);
}

TEST(PinnedRuntime, WhichSocketsArePinned) {
  // Captured by reference, so the copies of `eth` held by the three providers all count here.
  int calls = 0;
  InterfaceNameProvider eth = [&] {
    ++calls;
    return std::optional<std::string>("eth0");
  };
  PinnedRuntimeProvider pinned(eth, {Ipv4Net{Ipv4Addr::from_u32(0x64400000), 10}}, false);
  PinnedRuntimeProvider exit(eth, {}, true);
  PinnedRuntimeProvider everything(eth, {Ipv4Net{Ipv4Addr{}, 0}}, false);
  PinnedRuntimeProvider sourceless(std::nullopt, {}, false);
  struct Case {
    const PinnedRuntimeProvider* provider;
    const char* destination;
    std::optional<std::string> pinned;
  };
  const std::vector<Case> cases = {
      {&pinned, "192.0.2.53", "eth0"},
      {&pinned, "100.64.0.53", std::nullopt},  // inside the overlay prefix
      {&pinned, "127.0.0.53", std::nullopt},
      {&pinned, "0.0.0.0", std::nullopt},
      {&pinned, "::1", std::nullopt},
      {&pinned, "::", std::nullopt},
      {&pinned, "2001:db8::53", "eth0"},
      {&exit, "192.0.2.53", std::nullopt},
      {&everything, "192.0.2.53", std::nullopt},
      {&sourceless, "192.0.2.53", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(c.provider->pin_interface_for(addr(c.destination)), c.pinned);
  }
  // The source ran just for the two "eth0" rows. For an exit node, loopback, unspecified or
  // overlay destinations the decision falls before the interface name is asked for, which spares
  // the lookup.
  EXPECT_EQ(calls, 2);
}

TEST(SystemDnsServers, ReadFromTheResolverConfiguration) {
  auto servers = parse_resolv_conf(
      "# comment\nnameserver 127.0.0.1\nnameserver 10.20.0.254\nsearch example\n"
      "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 192.0.2.1\nnameserver bogus\n");
  auto kept = retain_foreign_name_servers(servers, {Ipv4Addr::from_u32(0x0a1400fe)});
  std::vector<std::string> texts;
  for (const auto& s : kept) texts.push_back(s.ip.to_string());
  // Link-local IPv6 stays here; the upstream list drops it later.
  EXPECT_EQ(texts, (std::vector<std::string>{"fe80::1", "192.0.2.1"}));
  EXPECT_EQ(to_string(kept[1]), "192.0.2.1:53/udp, 192.0.2.1:53/tcp");

  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tv-resolv-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\n";
  // The absent file is skipped and resolv.conf is read, but its one server is a loopback address,
  // so nothing remains.
  EXPECT_TRUE(system_dns_servers_blocking({}, {dir / "absent.conf", dir / "resolv.conf"}).empty());
  std::ofstream(dir / "uplinks.conf") << "nameserver 192.0.2.9\n";
  auto first = system_dns_servers_blocking({}, {dir / "uplinks.conf", dir / "resolv.conf"});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ip.to_string(), "192.0.2.9");
  EXPECT_TRUE(system_dns_servers_blocking({}, {dir / "absent.conf"}).empty());
  std::filesystem::remove_all(dir);
}

// A name server on 127.0.0.1 (UDP and TCP on one port) that answers every A query with 10.0.0.N,
// N counting the queries; `truncate_udp` sets TC on its UDP answers and leaves the record out.
class LoopbackServer {
 public:
  // Returns with both sockets bound and the threads running, so a test can query port() at once. A
  // nonzero `rcode` makes the replies carry that code and no record.
  explicit LoopbackServer(bool truncate_udp, std::uint8_t rcode = 0)
      : truncate_(truncate_udp), rcode_(rcode) {
    // The UDP port the kernel picks may be taken for TCP by another program: pick again.
    bool bound = false;
    // A retry first closes the pair of the attempt before; the -1 defaults make the first round
    // skip that.
    for (int attempt = 0; attempt < 64 && !bound; ++attempt) {
      if (udp_ >= 0) ::close(udp_);
      if (tcp_ >= 0) ::close(tcp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel choose. getsockname then writes the chosen port into `a`, and the
      // TCP bind below reuses the same structure to ask for that very number.
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bound = ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    EXPECT_TRUE(bound) << "no port free for both UDP and TCP";
    ::listen(tcp_, 4);
    // 100 ms. The timeout wakes an idle recvfrom or accept, so that both loops get to look at
    // `stop_`; without it the destructor could wait forever in join.
    timeval tv{0, 100000};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, since the threads use the sockets as soon as they run.
    threads_.emplace_back([this] { serve_udp(); });
    threads_.emplace_back([this] { serve_tcp(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag ends the loops, the joins wait for them, and then the
    // descriptors are closed. Closed earlier, a descriptor number could be reused while a thread
    // still reads from it.
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::uint16_t port() const { return port_; }
  int udp_queries() const { return udp_count_; }
  int tcp_queries() const { return tcp_count_; }

 private:
  // Turns the query itself into the reply, so that the id and question match what the client sent.
  // A query that does not decode gives an empty reply. Both threads call this, hence the atomic
  // `answers_`.
  std::vector<std::uint8_t> reply(std::span<const std::uint8_t> query, bool truncated) {
    auto q = decode_message(query);
    if (!q) return {};
    ldns_pkt* p = q->get();
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rcode(p, rcode_);
    if (truncated) {
      ldns_pkt_set_tc(p, true);
    } else if (rcode_ == 0) {
      // The counter moves just when a record is added: after a truncated UDP reply, the TCP retry
      // still gets the first number, 0x0a000000 + 1 = 10.0.0.1.
      auto question = first_question(p);
      push_answer(
          p, Record::a(question->name, 30,
                       Ipv4Addr::from_u32(0x0a000000u + static_cast<std::uint32_t>(++answers_))));
    }
    std::vector<std::uint8_t> out;
    (void)encode_message(p, 65535, out);
    return out;
  }
  void serve_udp() {
    std::vector<std::uint8_t> buf(4096);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers the receive timeout as well as errors and empty datagrams; the loop condition then
      // checks `stop_` again.
      if (n <= 0) continue;
      // Counted before the reply is sent, so a test that has received its answer already sees the
      // query in udp_queries().
      ++udp_count_;
      auto out = reply({buf.data(), static_cast<std::size_t>(n)}, truncate_);
      ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void serve_tcp() {
    while (!stop_) {
      int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) continue;
      std::uint8_t len[2];
      // DNS over TCP puts a two-byte length, high byte first, before each message: bytes 1 and 44
      // mean 1 * 256 + 44 = 300. MSG_WAITALL waits for the full count, since TCP may deliver a
      // message in pieces.
      if (::recv(c, len, 2, MSG_WAITALL) == 2) {
        std::vector<std::uint8_t> q(static_cast<std::size_t>(len[0] << 8 | len[1]));
        if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
          ++tcp_count_;
          // Never truncated here, whatever `truncate_` says, so the retry over TCP can get the
          // record.
          auto out = reply(q, false);
          std::uint8_t head[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size())};
          ::send(c, head, 2, MSG_NOSIGNAL);
          ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  bool truncate_;
  std::uint8_t rcode_;
  int udp_ = -1, tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_count_{0}, tcp_count_{0}, answers_{0};
  std::vector<std::thread> threads_;
};

// One server with two connections on the same port, UDP listed before TCP, matching the pair of
// sockets a LoopbackServer binds.
NameServerConfig loopback(std::uint16_t port) {
  return NameServerConfig{
      addr("127.0.0.1"),
      {{Protocol::Udp, port, std::nullopt, {}}, {Protocol::Tcp, port, std::nullopt, {}}},
      true};
}

// The provider gets no interface source and no overlay prefixes, so the sockets are pinned to
// nothing. `handler` is declared after `rt` and is therefore destroyed before it.
LookupOutcome forward(std::vector<NameServerConfig> servers, ResolverOptions options = {}) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  auto handler = *ForwardZoneHandler::create(
      Name::root(), std::move(servers), options,
      std::make_shared<PinnedRuntimeProvider>(std::nullopt, std::vector<Ipv4Net>{}, false));
  auto name = *Name::parse("host.example.");
  return rt.block_on(handler->lookup(name, kTypeA, {}));
}

TEST(ForwardZoneHandler, AsksOverUdpAndOverTcpAfterATruncatedAnswer) {
  LoopbackServer plain(false), truncating(true);
  auto a = forward({loopback(plain.port())});
  ASSERT_TRUE(a.records());
  ASSERT_EQ(a.records()->answers.size(), 1u);
  EXPECT_EQ(a.records()->answers[0].text(), "host.example.\t30\tIN\tA\t10.0.0.1");
  EXPECT_EQ(plain.udp_queries(), 1);
  EXPECT_EQ(plain.tcp_queries(), 0);

  // The UDP reply carries TC and no record, so the lookup asks again over TCP: one query on each
  // transport, and the final answer no longer has the mark.
  auto b = forward({loopback(truncating.port())});
  ASSERT_TRUE(b.records());
  EXPECT_EQ(b.records()->answers.size(), 1u);
  EXPECT_FALSE(b.records()->truncated);
  EXPECT_EQ(truncating.udp_queries(), 1);
  EXPECT_EQ(truncating.tcp_queries(), 1);

  // With no connection left to ask, the answer keeps its mark for the client.
  NameServerConfig udp_only{
      addr("127.0.0.1"), {{Protocol::Udp, truncating.port(), std::nullopt, {}}}, true};
  // The server still truncates over UDP, but this configuration lists no TCP connection. The TCP
  // count therefore stays at the 1 left by the lookup before.
  auto c = forward({udp_only});
  ASSERT_TRUE(c.records());
  EXPECT_TRUE(c.records()->truncated);
  EXPECT_TRUE(c.records()->answers.empty());
  EXPECT_EQ(truncating.tcp_queries(), 1);
}

TEST(ForwardZoneHandler, ANegativeAnswerIsFinalAFailureTriesTheNextServer) {
  LoopbackServer nx(false, kRcodeNxDomain), failing(false, kRcodeServFail), good(false);
  // NXDOMAIN says that the name does not exist, which settles the lookup, so the second server
  // must see no query.
  auto negative = forward({loopback(nx.port()), loopback(good.port())});
  ASSERT_TRUE(negative.records());
  EXPECT_EQ(negative.records()->rcode, kRcodeNxDomain);
  EXPECT_EQ(good.udp_queries(), 0);
  // SERVFAIL says nothing about the name, so the lookup moves on. `good` was at 0 queries until
  // now, and the 1 below comes from this lookup alone.
  auto next = forward({loopback(failing.port()), loopback(good.port())});
  ASSERT_TRUE(next.records());
  EXPECT_EQ(next.records()->answers.size(), 1u);
  EXPECT_EQ(good.udp_queries(), 1);
}

TEST(ForwardZoneHandler, ASilentServerFailsTheLookup) {
  // A bound socket that never answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Binding keeps the port occupied, so the query is queued unread. On a closed port the kernel
  // could answer with an ICMP error, and the lookup would not end by timeout.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  NameServerConfig udp_only{
      addr("127.0.0.1"), {{Protocol::Udp, ntohs(a.sin_port), std::nullopt, {}}}, true};
  auto failed = forward({udp_only}, ResolverOptions{200ms, 1});
  // Silence has to surface as an error outcome, distinct from a reply with a failure code, which
  // arrives as records.
  ASSERT_TRUE(failed.error());
  EXPECT_EQ(failed.error()->kind, LookupError::Kind::Failed);
  EXPECT_EQ(failed.error()->text, "DNS exchange timed out");
  ::close(silent);
}

}  // namespace pinned_runtime_test
}  // namespace tavrine_agent::agent::dns
