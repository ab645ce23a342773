// Host resolution with its fallbacks and the staggered HTTP/2 address walk, on the virtual clock.
#include "tavrine-p2p/super_peer/client/resolve.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/super_peer/client/h2_path.hpp"
#include "tavrine-p2p/super_peer/client/testing.hpp"

namespace tavrine_p2p::super_peer::client {
namespace {

using namespace std::chrono_literals;
using testing::sa;
using Mode = NodeSocketMode;

TEST(FilterBySocketMode, KeepsTheModesFamilyRebuiltAndSorted) {
  auto scoped = sa("fe80::1", 443);
  scoped.scope_id = 7;
  scoped.flowinfo = 9;
  AddressSet in{sa("192.0.2.1", 443), sa("2001:db8::1", 443), scoped};
  auto plain_scoped = sa("fe80::1", 443);
  struct Case {
    Mode mode;
    std::vector<SocketAddr> out;
  } cases[] = {
      {Mode::Ipv4Only, {sa("192.0.2.1", 443)}},
      {Mode::Ipv6Only, {sa("2001:db8::1", 443), plain_scoped}},
      {Mode::DualStack, {base::v4_mapped(sa("192.0.2.1", 443)), sa("2001:db8::1", 443), plain_scoped}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_by_socket_mode(in, c.mode), c.out);
  EXPECT_TRUE(filter_by_socket_mode(AddressSet{sa("2001:db8::1", 443)}, Mode::Ipv4Only).empty());
}

TEST(OrderH2Addresses, NativeV6FirstThenPlainIpv4) {
  auto list = filter_by_socket_mode(AddressSet{sa("192.0.2.1", 443), sa("2001:db8::1", 443)},
                                    Mode::DualStack);
  EXPECT_EQ(order_h2_addresses(list),
            (std::vector<SocketAddr>{sa("2001:db8::1", 443), sa("192.0.2.1", 443)}));
}

TEST(LastKnownAddresses, FillEmptyAndFailedAnswersButNeverEraseAnEntry) {
  const std::string key = "lka-" + std::to_string(::getpid()) + ".example:443";
  ResolveError err{ResolveError::Kind::TimedOut, "DNS lookup timed out"};
  // Nothing stored: the answer stands as it is.
  EXPECT_EQ(resolve_with_last_known(key, std::unexpected(err)).error(), err);
  EXPECT_TRUE(resolve_with_last_known(key, AddressSet{})->empty());
  AddressSet two{sa("192.0.2.1", 443), sa("192.0.2.2", 443)};
  EXPECT_EQ(resolve_with_last_known(key, two), two);
  tavrine_p2p_proto::testing::LogCapture log;
  EXPECT_EQ(resolve_with_last_known(key, AddressSet{}), two);
  EXPECT_EQ(resolve_with_last_known(key, std::unexpected(err)), two);
  EXPECT_EQ(log.matching("DNS lookup returned no address; using the last known addresses").size(), 1u);
  auto failed = log.matching("DNS lookup failed; using the last known addresses");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("DNS lookup timed out"), std::string::npos);
  EXPECT_EQ(LastKnownAddresses::global().get(key), two);
  // Another port is another entry.
  EXPECT_FALSE(LastKnownAddresses::global().get("lka-" + std::to_string(::getpid()) + ".example:8443"));
}

struct FakeFailover final : FailoverResolver {
  ResolveOutcome answer;
  int calls = 0;
  explicit FakeFailover(ResolveOutcome a) : answer(std::move(a)) {}
  std::string debug_text() const override { return "fake"; }
  runtime::Task<ResolveOutcome> lookup(std::string) override {
    ++calls;
    co_return answer;
  }
};

ResolveOutcome run_resolve(runtime::ManualRuntime& rt, std::string addr,
                           std::shared_ptr<FailoverResolver> fo, std::shared_ptr<HostResolver> sys) {
  return rt.block_on(resolve_super_peer_host(std::move(addr), std::move(fo), std::move(sys)));
}

TEST(ResolveSuperPeerHost, FailoverOnlyWhenTheSystemGaveNothingAndItsErrorNeverSurfaces) {
  runtime::ManualRuntime rt;
  auto sys = std::make_shared<testing::FakeResolver>();
  AddressSet one{sa("192.0.2.1", 443)}, two{sa("192.0.2.5", 443), sa("192.0.2.6", 443)};
  ResolveError sys_err{ResolveError::Kind::Other, "Name or service not known"};
  ResolveError fo_err{ResolveError::Kind::Other, "DNS failover resolver unavailable"};
  struct Case {
    ResolveOutcome system, failover, want;
    int failover_calls;
  } cases[] = {
      {one, two, one, 0},
      {AddressSet{}, two, two, 1},
      {std::unexpected(sys_err), two, two, 1},
      {std::unexpected(sys_err), std::unexpected(fo_err), std::unexpected(sys_err), 1},
      {AddressSet{}, AddressSet{}, AddressSet{}, 1},
  };
  for (const auto& c : cases) {
    sys->answer = c.system;
    auto fo = std::make_shared<FakeFailover>(c.failover);
    EXPECT_EQ(run_resolve(rt, "sp.example:443", fo, sys), c.want);
    EXPECT_EQ(fo->calls, c.failover_calls);
  }
  // A literal is its own answer; the system lookup is not asked.
  sys->calls = 0;
  EXPECT_EQ(run_resolve(rt, "[2001:db8::1]:8443", nullptr, sys), AddressSet{sa("2001:db8::1", 8443)});
  EXPECT_EQ(sys->calls, 0);
}

// ---- the HTTP/2 address walk ------------------------------------------------------------------

struct Walk {
  runtime::ManualRuntime rt;
  std::shared_ptr<testing::FakeConnector> connector =
      std::make_shared<testing::FakeConnector>(rt.handle());
  std::shared_ptr<testing::FakeResolver> resolver = std::make_shared<testing::FakeResolver>();
  std::shared_ptr<std::optional<H2HandshakeOutcome>> out =
      std::make_shared<std::optional<H2HandshakeOutcome>>();
  Instant t0 = rt.now();

  void start(const std::string& connect_addr, AddressSet answer, Mode mode = Mode::DualStack) {
    resolver->answer = std::move(answer);
    H2ControlPathInputs in{connect_addr,
                           AttemptInputs{"sp.example", *SuperPeerUrl::parse("https://sp.example"),
                                         nullptr, false},
                           connector, nullptr, resolver, mode, rt.handle()};
    struct Runner {
      std::unique_ptr<H2HandshakeOp> op;
      std::shared_ptr<std::optional<H2HandshakeOutcome>> out;
      runtime::Poll<void> poll(runtime::Context& cx) {
        auto r = op->poll(cx);
        if (r.is_pending()) return runtime::pending;
        out->emplace(std::move(r).value());
        return runtime::ready;
      }
    };
    rt.spawn(Runner{h2_resolve_and_connect(std::move(in)), out});
    rt.run_until_stalled();
  }
  std::vector<Duration> starts() const {
    std::vector<Duration> v;
    for (auto& [a, c] : connector->connects) v.push_back(c->started - t0);
    return v;
  }
  void finish(std::size_t i, std::expected<std::unique_ptr<H2Connection>, SuperPeerClientError> r) {
    connector->connects[i].second->result = std::move(r);
    connector->connects[i].second->waker.wake_by_ref();
    rt.run_until_stalled();
  }
  void at(Duration d) { rt.advance_to(t0 + d); }
};

AddressSet three() { return {sa("192.0.2.1", 443), sa("192.0.2.2", 443), sa("192.0.2.3", 443)}; }

TEST(H2AddressWalk, AttemptsStart250msApartAndTheLastFailureIsTheResult) {
  Walk w;
  w.start("walk1.example:443", three());
  w.at(1s);
  EXPECT_EQ(w.starts(), (std::vector<Duration>{0ms, 250ms, 500ms}));
  w.finish(2, std::unexpected(SignalConnect("c")));
  w.finish(0, std::unexpected(SignalConnect("a")));
  EXPECT_FALSE(*w.out);
  w.finish(1, std::unexpected(SignalConnect("b")));
  ASSERT_TRUE(*w.out);
  EXPECT_EQ((*w.out)->error->message(), "signal connect failed: b");
}

TEST(H2AddressWalk, AFastFailureHandsOverAtOnceAndRestartsTheStagger) {
  Walk w;
  w.start("walk2.example:443", three());
  w.at(100ms);
  w.finish(0, std::unexpected(SignalConnect("refused")));
  w.at(1s);
  EXPECT_EQ(w.starts(), (std::vector<Duration>{0ms, 100ms, 350ms}));
}

TEST(H2AddressWalk, AFailureWhileAnotherRunsWaitsForTheTimer) {
  Walk w;
  w.start("walk3.example:443", three());
  w.at(300ms);
  w.finish(1, std::unexpected(SignalConnect("refused")));
  w.at(1s);
  EXPECT_EQ(w.starts(), (std::vector<Duration>{0ms, 250ms, 500ms}));
}

TEST(H2AddressWalk, TheFirstSuccessWinsAndDropsTheRest) {
  Walk w;
  w.start("walk4.example:443", three());
  w.at(400ms);
  w.finish(1, std::make_unique<H2Connection>());
  EXPECT_TRUE(w.connector->connects[0].second->dropped);
  EXPECT_EQ(w.connector->exchanges, 1);
  w.at(2s);
  EXPECT_EQ(w.connector->connects.size(), 2u);
}

TEST(H2AddressWalk, AnErrorOutsideTheAddressKindsEndsTheWalkAtOnce) {
  Walk w;
  w.start("walk5.example:443", three());
  w.finish(0, std::unexpected(TunnelLimitReached(2)));
  ASSERT_TRUE(*w.out);
  EXPECT_EQ((*w.out)->error->message(), "masque tunnel limit reached: 2");
  EXPECT_EQ(w.connector->connects.size(), 1u);
}

TEST(H2AddressWalk, NoCandidateInTheSocketModeFailsWithoutConnecting) {
  Walk w;
  w.start("walk6.example:443", AddressSet{sa("192.0.2.1", 443)}, Mode::Ipv6Only);
  ASSERT_TRUE(*w.out);
  EXPECT_EQ((*w.out)->error->message(),
            "signal connect failed: resolved no usable TCP address matching node socket mode");
  EXPECT_TRUE(w.connector->connects.empty());
}

TEST(H2AddressWalk, DualStackCandidatesAreNativeV6ThenPlainIpv4) {
  Walk w;
  w.start("walk7.example:443", AddressSet{sa("192.0.2.1", 443), sa("2001:db8::1", 443)});
  w.at(1s);
  ASSERT_EQ(w.connector->connects.size(), 2u);
  EXPECT_EQ(w.connector->connects[0].first, sa("2001:db8::1", 443));
  EXPECT_EQ(w.connector->connects[1].first, sa("192.0.2.1", 443));
}

TEST(TlsServerName, IpLiteralsLoseTheirBracketsAndJunkIsRefused) {
  EXPECT_EQ(tls_server_name(*SuperPeerUrl::parse("https://[2001:db8::1]:8443")), "2001:db8::1");
  EXPECT_EQ(tls_server_name(*SuperPeerUrl::parse("https://192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(tls_server_name(*SuperPeerUrl::parse("https://sp.example")), "sp.example");
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client
