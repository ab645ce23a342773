/*
 * Runs start_agent on a manual runtime with fake components, then checks the counters, the journal
 * of component calls, the captured log and the shared agent state. Harness supplies the factories
 * and a start that also lets the spawned tasks run; tests adjust its fields first, since start
 * copies the configuration. Most of them go on to stop::shutdown_agent, so the StopTarget wired up
 * by start_agent is exercised too. The UDP sockets are real, which is what lets the port tests see
 * a port taken or released.
 */
#include "tavrine-agent/agent/start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::start {
namespace {

using namespace std::chrono_literals;
using namespace components;

// Keeps the bound socket so that the port stays taken while the endpoint lives.
class SocketEndpoint : public FakePeerEndpoint {
 public:
  // The base is initialised before socket_, so s.port() is read while s still owns the socket;
  // only then is it moved.
  SocketEndpoint(std::shared_ptr<Journal> j, endpoint_bind::BoundUdpSocket s)
      : FakePeerEndpoint(std::move(j), s.port()), socket_(std::move(s)) {}

 private:
  endpoint_bind::BoundUdpSocket socket_;
};

struct Counters {
  int driver_started = 0, driver_ended = 0, dns_started = 0, gateways = 0;
};

// Stands in for both supervised tasks. With a zero duration it waits for cancellation; with 3s it
// ends at the timeout or at cancellation, whichever comes first. ended may be null when nobody
// counts the end. It is a free function taking plain parameters because the factory closures are
// gone once start_agent returns, while this body still runs.
runtime::Task<void> supervised_body(runtime::CancellationToken token, int* started, int* ended,
                                    runtime::Duration end_early) {
  ++*started;
  if (end_early > runtime::Duration::zero()) {
    co_await runtime::timeout(end_early, token.cancelled());
  } else {
    co_await token.cancelled();
  }
  if (ended) ++*ended;
}

struct Harness {
  runtime::ManualRuntime rt;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Counters n;
  bool router_fails = false;
  runtime::Duration driver_ends_after = runtime::Duration::zero();
  // A fresh identity for each harness; with no port configured, the UDP port is derived from its
  // public key.
  config::AgentConfig config{tavrine_p2p_proto::identity::Identity::generate()};

  // The variable belongs to the whole process, so keep one harness alive at a time: the destructor
  // of one would unset it for another.
  Harness() { ::setenv("TAVRINE_UDP_ADDRS", "127.0.0.1", 1); }
  ~Harness() { ::unsetenv("TAVRINE_UDP_ADDRS"); }

  // The closures point back at the harness, which must outlive the agent's tasks. The factories
  // not set here stay empty, so there is no TUN platform and forwarder requests reach the handler
  // that does nothing.
  ComponentFactories factories() {
    ComponentFactories f;
    f.create_endpoint = [this](const tavrine_p2p_proto::node::NodeOpts&,
                               endpoint_bind::BoundUdpSocket s) {
      return std::make_shared<SocketEndpoint>(journal, std::move(s));
    };
    f.create_firewall = [this] { return std::make_shared<FakeFirewall>(journal); };
    // The result type is spelled out because the two returns, an error and a FakeRouter pointer,
    // would not deduce to one type.
    f.create_router = [this]() -> Made<Router> {
      if (router_fails) return std::unexpected("no route backend");
      return std::make_shared<FakeRouter>(journal);
    };
    f.select_gateway = [this](const auto&) -> Made<Gateway> {
      ++n.gateways;
      return std::make_shared<FakeGateway>(journal);
    };
    f.create_dns_server = [this](const DnsServerInputs&) {
      return std::make_shared<FakeDnsServer>(journal);
    };
    f.run_dns_receiver = [this](std::shared_ptr<DnsServerBackend>, runtime::CancellationToken t) {
      return supervised_body(t, &n.dns_started, nullptr, runtime::Duration::zero());
    };
    f.run_driver = [this](AgentHandle, runtime::CancellationToken t) {
      return supervised_body(t, &n.driver_started, &n.driver_ended, driver_ends_after);
    };
    return f;
  }

  // start_agent finishes before the tasks it spawned need have run; running until stalled brings
  // them to their first wait, so the started counters can be checked right after. The path need
  // not exist, as start_agent ignores it.
  std::expected<RunningAgent, error::ContextError> start() {
    auto r = rt.run_until(start_agent(config, "/nonexistent/config.toml", factories()));
    rt.run_until_stalled();
    return r;
  }
};

TEST(StartAgent, StartsTheSupervisedTasksBetweenTheTwoLogLines) {
  tavrine_p2p_proto::testing::LogCapture log("info");
  Harness h;
  auto agent = h.start();
  ASSERT_TRUE(agent) << agent.error().full();
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find("Start agent."), std::string::npos);
  EXPECT_NE(lines.back().find("Agent started."), std::string::npos);
  EXPECT_EQ(h.n.driver_started, 1);
  EXPECT_EQ(h.n.dns_started, 1);
  EXPECT_EQ(h.n.driver_ended, 0);
  EXPECT_EQ(agent->udp_port, tavrine_p2p_proto::identity::derive_udp_port(h.config.identity.pk));
  // The shared state holds the components; the stop takes the endpoint out of it.
  EXPECT_TRUE(agent_node(agent->agent));
  EXPECT_TRUE(lock_state(agent->agent.shared(), "test")->firewall);
  // Takes a handle out under a lock that ends with this statement, so the submit below runs
  // without holding the agent state.
  auto forwarder = lock_state(agent->agent.shared(), "test")->dns_forwarder;
  ASSERT_TRUE(forwarder);
  EXPECT_EQ(forwarder->submit(ForwarderRequest{
                "https://example.com/n", h.config.identity.pk, {}, "db.example", {}, {}}),
            DnsForwarder::Submit::Queued);
  h.rt.run_until_stalled();
  EXPECT_TRUE(forwarder->shares()->snapshot().empty());  // dequeued, answered, given back
  // The stop cancels the token, which ends the driver body; the extra run afterwards lets it count
  // its end.
  h.rt.run_until(stop::shutdown_agent(agent->target));
  h.rt.run_until_stalled();
  EXPECT_EQ(h.n.driver_ended, 1);
  EXPECT_FALSE(agent_node(agent->agent));
}

TEST(StartAgent, DisabledDnsRunsOnlyTheDriver) {
  Harness h;
  // Sets disabled explicitly; a configuration without a DNS section would start the receiver, as
  // the first test shows.
  h.config.dns = config::DnsConfig{true};
  auto agent = h.start();
  ASSERT_TRUE(agent);
  EXPECT_EQ(h.n.dns_started, 0);
  EXPECT_EQ(h.n.driver_started, 1);
  EXPECT_EQ(agent->target->components.dns_server, nullptr);
}

TEST(StartAgent, FailingRouterStartsNothingFurtherAndReleasesThePort) {
  Harness h;
  // Port 0 lets the system choose a free port, which is then closed and configured, so the test
  // knows exactly which port to look for afterwards.
  auto probe = endpoint_bind::bind_udp_port({}, 0, false);
  ASSERT_TRUE(probe);
  h.config.udp_port = probe->port();
  probe->close();
  h.router_fails = true;
  auto agent = h.start();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().to_string(), "Failed to initialize router for this platform");
  EXPECT_EQ(agent.error().full(),
            "Failed to initialize router for this platform: no route backend");
  // The gateway is selected after the router, so a zero count shows that the start ended at the
  // router.
  EXPECT_EQ(h.n.gateways, 0);
  EXPECT_EQ(h.n.driver_started, 0);
  EXPECT_EQ(h.n.dns_started, 0);
  // The endpoint already owned the socket when the router failed; binding the same port again
  // succeeds only if the early return released it.
  auto again = endpoint_bind::bind_udp_port({}, *h.config.udp_port, false);
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST(StartAgent, BusyConfiguredPortFailsTheStart) {
  Harness h;
  // holder stays open until the end of the test, so the start fails at the bind, before any
  // factory for a component is called.
  auto holder = endpoint_bind::bind_udp_port({}, 0, false);
  ASSERT_TRUE(holder);
  h.config.udp_port = holder->port();
  auto agent = h.start();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().to_string(), "failed to bind p2p endpoint");
  EXPECT_EQ(h.n.driver_started, 0);
}

TEST(StartAgent, DriverEndingEarlyCancelsTheAgentAndLeavesTheOneStopToItsOwner) {
  tavrine_p2p_proto::testing::LogCapture log;
  Harness h;
  h.driver_ends_after = 3s;
  auto agent = h.start();
  ASSERT_TRUE(agent);
  // The clock is manual: 5s passes the driver's 3s end without real waiting. The monitor then
  // cancels the token, but no shutdown line may appear until the owner stops the agent.
  h.rt.advance(5s);
  h.rt.run_until_stalled();
  EXPECT_TRUE(agent->target->cancel_token.is_cancelled());
  EXPECT_EQ(log.matching("Task prematurely finished. Cancel token.").size(), 1u);
  EXPECT_TRUE(log.matching("Shutdown agent.").empty());

  // The owner's stop, raced by a second one (StopAgent against the service stop): one teardown.
  h.rt.run_until(stop::shutdown_agent(agent->target));
  h.rt.run_until(stop::shutdown_agent(agent->target));
  EXPECT_EQ(log.matching("Shutdown agent.").size(), 1u);
  EXPECT_EQ(log.matching("Agent shut down.").size(), 1u);
  const auto& calls = h.journal->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "router.apply teardown=true"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "endpoint.close 0 shutting down"), 1);
}

TEST(StartAgent, TeardownPlanClearsDefinitionsAndTheMergeRuns) {
  Harness h;
  h.config.network.emplace(*base::Url::parse("https://example.com/net"),
                           network::Network(*base::Url::parse("https://example.com/net"), {}));
  auto agent = h.start();
  ASSERT_TRUE(agent);
  {
    // This block gives the lock back before the stop, which has to lock the same state to build
    // its plan.
    auto inner = lock_state(agent->agent.shared(), "test");
    auto& state = inner->networks.begin()->second;
    state.status = {NetworkStatus::Kind::Pending, {}};
    // An empty route table still counts as a definition, since the optional is engaged. That gives
    // the stop something to clear on the desired side and something to remove on the applied side.
    state.desired_state.routes.value.emplace();
    state.applied_state.routes.value.emplace();
  }
  h.rt.run_until(stop::shutdown_agent(agent->target));
  auto inner = lock_state(agent->agent.shared(), "test");
  const auto& state = inner->networks.begin()->second;
  EXPECT_TRUE(state.desired_state.empty());
  // The router removed the routes: the merge ran and found the applied state matching the
  // cleared definition.
  EXPECT_FALSE(state.applied_state.routes.value);
  EXPECT_EQ(state.status.kind, NetworkStatus::Kind::Ok);
}

// The interface lifecycle as the stop sees it: each attach records whether any network still
// wanted an address, and releases the addresses when none does.
struct RecordingLifecycle : TunPlatform {
  std::vector<bool> wanted;
  // build_teardown_plan calls this with the agent state locked, so it works on the given inner and
  // must not lock again. The return value ends up in tun_device_missing.
  bool attach(AgentInner& inner) override {
    bool any = false;
    for (auto& [url, st] : inner.networks) {
      any = any || st.desired_state.address.value.has_value();
      if (!st.desired_state.address.value) st.applied_state.address = {};
    }
    wanted.push_back(any);
    return false;
  }
  void detach(AgentInner&) override {}
};

TEST(StartAgent, TheStopReleasesTheTunInterface) {
  Harness h;
  auto u = *base::Url::parse("https://example.com/net");
  h.config.network.emplace(u, network::Network(u, {}));
  auto life = std::make_shared<RecordingLifecycle>();
  auto f = h.factories();
  f.create_tun_platform = [life] { return life; };
  auto agent = h.rt.run_until(start_agent(h.config, "/nonexistent/config.toml", std::move(f)));
  ASSERT_TRUE(agent);
  {
    auto inner = lock_state(agent->agent.shared(), "test");
    EXPECT_EQ(inner->tun_platform, life);
    auto& state = inner->networks.at(u);
    // 0x64400007 is 100.64.0.7. Desired and applied agree, as they would on a running interface,
    // so the release below can come only from the stop.
    state.desired_state.address.value = OverlayAddress{network::Ipv4Addr::from_u32(0x64400007), 10};
    state.applied_state.address = state.desired_state.address;
  }
  h.rt.run_until(stop::shutdown_agent(agent->target));
  // Exactly one attach, and it found no address wanted: had the plan called attach before clearing
  // the definitions, the entry would be true. It also shows that the start itself does not attach.
  EXPECT_EQ(life->wanted, std::vector<bool>{false});
  auto inner = lock_state(agent->agent.shared(), "test");
  EXPECT_TRUE(inner->networks.at(u).applied_state.address.empty());
}

// A clean-up of a left-over rule that fails at the flush: logged, and the start goes on.
TEST(StartAgent, FailedDnsCleanupIsLoggedAndTheStartGoesOn) {
  tavrine_p2p_proto::testing::LogCapture log;
  Harness h;
  int cleanups = 0;
  auto f = h.factories();
  // This closure is itself a coroutine with captures, which works because start_agent awaits it
  // while its copy of the factories and the local counter are still alive.
  f.clean_unclean_dns_state = [&]() -> runtime::Task<std::expected<void, std::string>> {
    ++cleanups;
    co_return std::unexpected(
        std::string("ipconfig /flushdns failed with status exit code: 1: no resolver"));
  };
  auto agent = h.rt.run_until(start_agent(h.config, "/nonexistent/config.toml", f));
  ASSERT_TRUE(agent);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(log.matching("Failed to clean unclean DNS startup state: ipconfig /flushdns failed "
                         "with status exit code: 1: no resolver")
                .size(),
            1u);
  EXPECT_EQ(log.matching("Agent started.").size(), 1u);
  h.rt.run_until(stop::shutdown_agent(agent->target));
}

}  // namespace
}  // namespace tavrine_agent::agent::start
