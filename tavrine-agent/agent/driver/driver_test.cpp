#include "tavrine-agent/agent/driver/driver.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/driver/testing.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Waits for the reply, running the runtime until it comes.
CommandResult wait(Rig& rig, ReplyReceiver rx) {
  auto r = rig.rt.run_until(std::move(rx));
  if (!r) return std::unexpected(driver_reply_channel_closed_error());
  return std::move(*r);
}

std::optional<CommandResult> try_reply(ReplyReceiver& rx) {
  auto r = rx.try_recv();
  if (r) return std::move(*r);
  if (r.error() == runtime::oneshot::TryRecvError::closed)
    return CommandResult(std::unexpected(driver_reply_channel_closed_error()));
  return std::nullopt;
}

template <typename C, typename... A>
ReplyReceiver send(Rig& rig, A&&... args) {
  auto rx = rig.send<C>(std::forward<A>(args)...);
  EXPECT_TRUE(rx);
  return std::move(*rx);
}

void add_manual(AgentInner& s, const base::Url& u) {
  s.insert_network(network::Network(u, std::nullopt));
}

// Starts the driver of `rig` with the manually managed network `u` in its table, and lets it
// settle.
runtime::JoinHandle<void> start_with_manual(Rig& rig, const base::Url& u) {
  rig.with([&](AgentInner& s) { add_manual(s, u); });
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  return driver;
}

// The answer to what `post` sends, as the driver gives it in the same pass; none when parked.
std::optional<CommandResult> answer_at_once(Rig& rig,
                                            const std::function<ReplyReceiver(Rig&)>& post) {
  auto rx = post(rig);
  rig.rt.run_until_stalled();
  return try_reply(rx);
}

void finish(Rig& rig, runtime::JoinHandle<void> driver) {
  rig.token.cancel();
  rig.rt.run_until(std::move(driver));
}

OverlayAddress addr(std::uint32_t ip) {
  return OverlayAddress{base::Ipv4Addr::from_u32(ip), 24};
}

// ---- the loop --------------------------------------------------------------------------------

TEST(AgentDriverLoop, IdleAgentFetchesEveryTenSeconds) {
  Rig rig;
  auto start = rig.rt.now();
  auto driver = rig.start();
  auto next_cycle = [&] { return rig.with([](AgentInner& s) { return s.fetch_cycle_at; }); };
  rig.rt.run_until_stalled();
  EXPECT_EQ(next_cycle(), start + 10s);  // the cycle at 0 s ran
  rig.rt.advance(9999ms);
  EXPECT_EQ(next_cycle(), start + 10s);
  rig.rt.advance(1ms);
  EXPECT_EQ(next_cycle(), start + 20s);  // the cycle at 10 s ran
  rig.rt.advance(10s);
  EXPECT_EQ(next_cycle(), start + 30s);  // and at 20 s
  finish(rig, std::move(driver));
}

// Every peer of a mesh is announced at once; the queue does not keep the room of that burst.
TEST(AgentDriverLoop, ABurstOfEventsLeavesTheQueueItsEverydayRoom) {
  Rig rig;
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  AgentNotifier notifier(rig.with([](AgentInner& s) { return *s.event_tx; }));
  for (int i = 0; i < 100; ++i)
    notifier.node_peer(rig.me, NodePeerEvent(components::OutgoingCommunication{}));
  auto capacity = [&] {
    return rig.with([](AgentInner& s) { return s.event_rx->queue_capacity(); });
  };
  EXPECT_GE(capacity(), 100u);
  rig.rt.run_until_stalled();
  EXPECT_EQ(capacity(), 16u);
  finish(rig, std::move(driver));
}

TEST(AgentDriverApply, TheApplyRunMarksTheAgentsTrackerSoTheStopWaitsForIt) {
  Rig rig;
  rig.hooks->spawn_apply = nullptr;
  auto journal = std::make_shared<components::Journal>();
  auto router = std::make_shared<components::FakeRouter>(journal);
  router->gate->held = true;
  auto tracker = std::make_shared<ApplyTracker>();
  rig.with([&](AgentInner& s) {
    s.firewall = std::make_shared<components::FakeFirewall>(journal);
    s.router = router;
    s.gateway = std::make_shared<components::FakeGateway>(journal);
    s.apply_tracker = tracker;
    EXPECT_TRUE(request_apply(s, *rig.hooks));
  });
  rig.rt.run_until_stalled();
  EXPECT_TRUE(tracker->in_flight());
  router->gate->release();
  rig.rt.run_until_stalled();
  EXPECT_FALSE(tracker->in_flight());
}

TEST(AgentDriverLoop, TunRetryBacksOffToTenSeconds) {
  Rig rig;
  rig.apply->tun_missing = true;
  auto start = rig.rt.now();
  auto driver = rig.start();
  rig.post(event::TunDeviceFailed{"device gone"});
  rig.rt.run_until_stalled();
  rig.rt.advance(40s);
  auto& t = rig.apply->plan_times;
  ASSERT_GE(t.size(), 7u);
  EXPECT_EQ(t[0], start);
  std::vector<runtime::Duration> gaps;
  for (std::size_t i = 1; i < 7; ++i) gaps.push_back(t[i] - t[i - 1]);
  EXPECT_EQ(gaps, (std::vector<runtime::Duration>{1s, 2s, 4s, 8s, 10s, 10s}));

  // An apply that gets the device resets the back-off and clears the retry.
  rig.apply->tun_missing = false;
  rig.rt.advance(10s);
  rig.with([&](AgentInner& s) {
    EXPECT_FALSE(s.tun_retry_at);
    EXPECT_EQ(s.tun_retry_backoff, 1s);
  });
  finish(rig, std::move(driver));
}

TEST(AgentDriverLoop, ThreeRequestsStartOneApply) {
  Rig rig;
  rig.apply->hold = true;
  rig.with([&](AgentInner& s) {
    EXPECT_TRUE(request_apply(s, *rig.hooks));
    EXPECT_FALSE(request_apply(s, *rig.hooks));
    EXPECT_FALSE(request_apply(s, *rig.hooks));
    EXPECT_TRUE(s.apply_rerun_requested);
  });
  rig.rt.run_until_stalled();
  EXPECT_EQ(rig.apply->spawned, 1);
}

TEST(AgentDriverLoop, CancelledTokenFinishesAndAnswersEveryWaiter) {
  Rig rig;
  rig.apply->hold = true;
  auto u = url("file:///etc/tavrine/n.toml");
  rig.with([&](AgentInner& s) { add_manual(s, u); });
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  // Parked until the (held) apply completes.
  auto parked = send<command::DisableNetwork>(rig, u);
  rig.rt.run_until_stalled();
  EXPECT_FALSE(try_reply(parked));
  // Queued behind the cancellation: never handled.
  rig.token.cancel();
  auto queued = send<command::Logout>(rig);
  rig.rt.run_until(std::move(driver));

  for (auto* rx : {&parked, &queued}) {
    auto r = try_reply(*rx);
    ASSERT_TRUE(r) << "a waiter was left hanging";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "Configuration parse error: Agent driver is not running");
  }
  // A later command fails at once instead of waiting for ever.
  auto late = rig.send<command::RemoveNetwork>(u);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kDriverNotRunning);
}

TEST(AgentDriverLoop, LastHandleReleasedFinishes) {
  Rig rig;
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  EXPECT_FALSE(driver.is_finished());
  rig.api.drop();
  rig.rt.run_until(std::move(driver));
}

// ---- apply completion ----------------------------------------------------------------------

TEST(ApplyCompletion, ParkedRepliesGetTheRealOutcome) {
  struct Case {
    const char* name;
    bool fail;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"applied", false, std::nullopt},
      {"apply failed", true, "the apply run did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.apply->fail = c.fail;
    auto u = url("file:///n.toml");
    rig.with([&](AgentInner& s) { add_manual(s, u); });
    auto driver = rig.start();
    auto r = wait(rig, send<command::DisableNetwork>(rig, u));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    finish(rig, std::move(driver));
  }
}

TEST(ApplyCompletion, RerunDefersParkedRepliesToTheLastApply) {
  Rig rig;
  rig.apply->hold = true;
  auto u = url("file:///n.toml");
  rig.with([&](AgentInner& s) { add_manual(s, u); });
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  auto first = send<command::DisableNetwork>(rig, u);
  rig.rt.run_until_stalled();
  rig.with([&](AgentInner& s) {
    EXPECT_TRUE(s.apply_in_flight);
    request_apply(s, *rig.hooks);
    EXPECT_TRUE(s.apply_rerun_requested);
  });
  // The first run completes; the rerun it starts is held.
  rig.apply->release_run(0);
  rig.rt.run_until_stalled();
  EXPECT_EQ(rig.apply->spawned, 2);
  EXPECT_FALSE(try_reply(first));  // waits for the rerun
  rig.apply->unhold();
  rig.rt.run_until_stalled();
  auto r = try_reply(first);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  finish(rig, std::move(driver));
}

TEST(ApplyCompletion, FailedSaveAfterRemovalSaysTheRemovalStands) {
  Rig rig;
  auto u = url("file:///n.toml");
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    s.networks[u].applied_state.address.value = addr(0x0a070001);
  });
  rig.apply->hold = true;
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  auto rx = send<command::RemoveNetwork>(rig, u);
  rig.rt.run_until_stalled();
  EXPECT_FALSE(try_reply(rx));
  rig.store->fail = true;  // the save at the apply's completion fails
  rig.apply->unhold();
  auto r = wait(rig, std::move(rx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the network was removed, but saving the configuration failed: disk full");
  rig.with([&](AgentInner& s) { EXPECT_FALSE(s.config.network.contains(u)); });
  finish(rig, std::move(driver));
}

// ---- commands ------------------------------------------------------------------------------

TEST(DriverCommands, RefusalsAndImmediateAnswers) {
  auto ctl = url("controller://4a1c0d2e-6f33-4a7e-8c55-0d4b8c1e9f10");
  auto manual = url("file:///n.toml");
  auto missing = url("file:///missing.toml");
  std::string ctl_refused =
      "Controller-managed networks cannot be added or removed manually: " + std::string(ctl.href());
  struct Case {
    const char* name;
    std::function<ReplyReceiver(Rig&)> post;
    std::optional<std::string> error;  // absent: success at once
  };
  const Case cases[] = {
      {"add controller-managed",
       [&](Rig& r) { return send<command::AddNetwork>(r, ctl, std::nullopt); }, ctl_refused},
      {"add existing", [&](Rig& r) { return send<command::AddNetwork>(r, manual, std::nullopt); },
       "Network already exists: file:///n.toml"},
      {"remove controller-managed", [&](Rig& r) { return send<command::RemoveNetwork>(r, ctl); },
       ctl_refused},
      {"remove missing", [&](Rig& r) { return send<command::RemoveNetwork>(r, missing); },
       "Network not found: file:///missing.toml"},
      {"disable missing", [&](Rig& r) { return send<command::DisableNetwork>(r, missing); },
       "Network not found: file:///missing.toml"},
      {"enable missing", [&](Rig& r) { return send<command::EnableNetwork>(r, missing); },
       "Network not found: file:///missing.toml"},
      {"enable without a definition",
       [&](Rig& r) { return send<command::EnableNetwork>(r, manual); }, std::nullopt},
      {"secret for another controller",
       [&](Rig& r) {
         return send<command::SetSharedSecret>(r, std::string("https://elsewhere.example/api"),
                                               config::SecretString(std::string_view("s")),
                                               std::nullopt);
       },
       "Controller login target changed before credentials were saved"},
      {"secret for the default controller",
       [&](Rig& r) {
         return send<command::SetSharedSecret>(r, std::string(config::kDefaultControllerUrl),
                                               config::SecretString(std::string_view("s")),
                                               std::optional<std::string>("me@example.net"));
       },
       std::nullopt},
      {"login target equal to the defaults",
       [&](Rig& r) {
         config::LoginTarget t;
         t.controller_url = std::string(config::kDefaultControllerUrl);
         return send<command::SetLoginTarget>(r, t);
       },
       std::nullopt},
      {"logout without controller networks", [&](Rig& r) { return send<command::Logout>(r); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto driver = start_with_manual(rig, manual);
    auto r = answer_at_once(rig, c.post);
    ASSERT_TRUE(r) << "not answered at once";
    if (c.error) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(*r) << r->error().to_string();
    }
    finish(rig, std::move(driver));
  }
}

TEST(DriverCommands, SavedSecretStartsTheSessionWithTheNextGeneration) {
  Rig rig;
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  ASSERT_TRUE(wait(rig, send<command::SetSharedSecret>(
                            rig, std::string(config::kDefaultControllerUrl),
                            config::SecretString(std::string_view("s1")), std::nullopt)));
  ASSERT_EQ(rig.session_starts.size(), 1u);
  // One bump for the saved credentials, one for the session start.
  EXPECT_EQ(rig.session_starts[0].generation, 2u);
  EXPECT_EQ(rig.session_starts[0].endpoint, "https://controller.tavrine.net");
  ASSERT_TRUE(wait(rig, send<command::Logout>(rig)));
  rig.rt.advance(10s);  // the next cycle's check ends the session
  EXPECT_EQ(*rig.sessions_alive, 0);
  finish(rig, std::move(driver));
}

TEST(DriverCommands, ExitNodeNeedsTheUnderlayPin) {
  Rig rig;
  rig.pinned = false;
  auto driver = rig.start();
  ExitNodeSelection sel{"gw", key_of('f'), base::Ipv4Addr::from_u32(0x0a070009)};
  auto r = wait(rig, send<command::SelectExitNode>(rig, sel));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentError::Kind::ExitNodeUnderlayNotPinned);
  rig.pinned = true;
  EXPECT_TRUE(wait(rig, send<command::SelectExitNode>(rig, sel)));  // after the next apply
  rig.with([&](AgentInner& s) { EXPECT_EQ(s.exit_node, sel); });
  EXPECT_TRUE(wait(rig, send<command::UnselectExitNode>(rig)));
  rig.with([&](AgentInner& s) { EXPECT_FALSE(s.exit_node); });
  finish(rig, std::move(driver));
}

TEST(DriverCommands, LogoutWaitsUntilControllerNetworksAreGone) {
  Rig rig;
  auto ctl = url("controller://4a1c0d2e-6f33-4a7e-8c55-0d4b8c1e9f10");
  rig.with([&](AgentInner& s) {
    config::ControllerConfig c;
    c.shared_secret = config::SecretString(std::string_view("s"));
    s.config.controller = c;
    s.insert_network(network::Network(ctl, std::nullopt));
    s.networks[ctl].applied_state.address.value = addr(0x0a070001);
  });
  rig.apply->hold = true;
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  auto rx = send<command::Logout>(rig);
  rig.rt.run_until_stalled();
  EXPECT_FALSE(try_reply(rx));
  rig.with([&](AgentInner& s) {
    EXPECT_FALSE(s.config.controller->shared_secret);
    EXPECT_TRUE(s.networks_pending_removal.contains(std::string(ctl.href())));
  });
  rig.apply->unhold();
  EXPECT_TRUE(wait(rig, std::move(rx)));
  rig.with([&](AgentInner& s) { EXPECT_FALSE(s.config.network.contains(ctl)); });
  finish(rig, std::move(driver));
}

TEST(DriverCommands, AddedNetworkIsFetchedInTheSamePass) {
  Rig rig;
  rig.fetcher->held.insert("file:///srv/n.toml");
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  auto u = url("file:///srv/n.toml");
  auto rx = send<command::AddNetwork>(rig, u, std::nullopt);
  rig.rt.run_until_stalled();
  auto r = try_reply(rx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(rig.store->last_networks, std::vector<std::string>{"file:///srv/n.toml"});
  EXPECT_EQ(rig.fetcher->calls, std::vector<std::string>{"file:///srv/n.toml"});
  rig.with([&](AgentInner& s) { EXPECT_TRUE(s.in_flight_fetches.contains("file:///srv/n.toml")); });
  finish(rig, std::move(driver));
}

TEST(DriverCommands, WithoutAConfigurationStoreAChangeIsNotAcknowledgedAsSaved) {
  Rig rig;
  rig.with([&](AgentInner& s) { s.config_store.reset(); });
  auto driver = rig.start();
  auto u = url("file:///srv/n.toml");
  auto r = wait(rig, send<command::AddNetwork>(rig, u, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the network was added, but saving the configuration failed: no configuration store "
            "is installed");
  finish(rig, std::move(driver));
}

// A change whose save failed stands in the running agent, so the work it needs starts as for a
// saved one: the answer is the only difference.
TEST(DriverCommands, AFailedSaveIsAnsweredAtOnceAndTheChangeStillTakesEffect) {
  auto manual = url("file:///n.toml");
  auto added = url("file:///srv/n.toml");
  const std::string not_saved = ", but saving the configuration failed: disk full";
  struct Case {
    const char* name;
    std::function<ReplyReceiver(Rig&)> post;
    std::string change;
    std::function<void(Rig&, int applies_before)> check;
  };
  const Case cases[] = {
      {"add", [&](Rig& r) { return send<command::AddNetwork>(r, added, std::nullopt); },
       "the network was added",
       [&](Rig& r, int) {
         r.with([&](AgentInner& s) { EXPECT_TRUE(s.config.network.contains(added)); });
         EXPECT_EQ(r.fetcher->calls.back(), "file:///srv/n.toml");
       }},
      {"remove", [&](Rig& r) { return send<command::RemoveNetwork>(r, manual); },
       "the network is being removed",
       [&](Rig& r, int before) {
         EXPECT_GT(r.apply->spawned, before);
         r.with([&](AgentInner& s) { EXPECT_FALSE(s.config.network.contains(manual)); });
       }},
      {"disable", [&](Rig& r) { return send<command::DisableNetwork>(r, manual); },
       "the network was disabled",
       [&](Rig& r, int before) { EXPECT_GT(r.apply->spawned, before); }},
      {"secret",
       [&](Rig& r) {
         return send<command::SetSharedSecret>(r, std::string(config::kDefaultControllerUrl),
                                               config::SecretString(std::string_view("s")),
                                               std::nullopt);
       },
       "the credentials were stored", [&](Rig& r, int) { EXPECT_EQ(r.session_starts.size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto driver = start_with_manual(rig, manual);
    const int before = rig.apply->spawned;
    rig.store->fail = true;
    auto r = answer_at_once(rig, c.post);
    ASSERT_TRUE(r) << "not answered at once";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), c.change + not_saved);
    c.check(rig, before);
    finish(rig, std::move(driver));
  }
}

// ---- fetch results ---------------------------------------------------------------------------

event::ControllerFetched fetched(std::uint64_t generation, ControllerFetchResult r) {
  return {generation, std::move(r)};
}
template <typename T>
ControllerFetchResult outcome(T v) {
  return ControllerFetchResult(std::in_place, std::move(v));
}

TEST(ControllerFetched, ConnectionLostWarnsOncePerOutage) {
  CapturedLog log;
  Rig rig;
  rig.with([&](AgentInner& s) {
    auto lost = [&] {
      handle_controller_fetched(s, *rig.hooks,
                                fetched(0, outcome(controller_fetch::ConnectionLost{})));
    };
    lost();
    ASSERT_TRUE(s.config.controller);  // created
    EXPECT_EQ(s.config.controller->status.error, "Controller not reachable");
    lost();
    handle_controller_fetched(s, *rig.hooks,
                              fetched(0, outcome(controller_fetch::ControllerError{"bad push"})));
    lost();
    EXPECT_EQ(log.count("Controller not reachable; preserving existing"), 2);
  });
}

TEST(ControllerFetched, ListMergeSchedulesRemovalsAndKeepsNetworksOnErrors) {
  Rig rig;
  auto a = url("controller://00000000-0000-4000-8000-00000000000a");
  auto b = url("controller://00000000-0000-4000-8000-00000000000b");
  auto manual = url("file:///n.toml");
  auto def = definition(rig.me, "10.7.0.1");
  ASSERT_TRUE(def);
  auto list = [&](bool with_b) {
    controller_fetch::Networks n;
    n.networks[std::string(a.href())] = def;
    if (with_b) n.networks[std::string(b.href())] = def;
    return outcome(std::move(n));
  };
  auto pending = [](AgentInner& s, const base::Url& u) {
    return s.networks_pending_removal.contains(std::string(u.href()));
  };
  rig.with([&](AgentInner& s) {
    auto& h = *rig.hooks;
    add_manual(s, manual);
    handle_controller_fetched(s, h, fetched(0, list(true)));
    EXPECT_EQ(rig.store->saves, 1);
    EXPECT_TRUE(s.config.network.contains(a) && s.config.network.contains(b));
    EXPECT_TRUE(s.networks[a].desired_state.address.value);
    EXPECT_EQ(s.config.network.at(a).name, "corp");

    // Same list again, names unchanged: no save.
    handle_controller_fetched(s, h, fetched(0, list(true)));
    EXPECT_EQ(rig.store->saves, 1);

    // A failure or a lost connection keeps both networks running as they are.
    handle_controller_fetched(s, h, fetched(0, std::unexpected(AgentError::wrapped("timeout"))));
    handle_controller_fetched(s, h, fetched(0, outcome(controller_fetch::ConnectionLost{})));
    EXPECT_TRUE(s.networks_pending_removal.empty());
    EXPECT_TRUE(s.networks[b].desired_state.address.value);

    // A list without `b` schedules its removal; it keeps its entry and definition.
    handle_controller_fetched(s, h, fetched(0, list(false)));
    EXPECT_TRUE(pending(s, b));
    EXPECT_TRUE(s.config.network.contains(b));
    EXPECT_TRUE(s.networks[b].desired_state.empty());
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const network::NetworkConfig>>(
        s.networks[b].retrieval_result));

    // Listed again: off the schedule.
    handle_controller_fetched(s, h, fetched(0, list(true)));
    EXPECT_FALSE(pending(s, b));

    // Rejected authentication: every controller network goes, the manual one stays.
    handle_controller_fetched(
        s, h, fetched(0, outcome(controller_fetch::AuthenticationRejected{"rejected"})));
    EXPECT_TRUE(pending(s, a) && pending(s, b));
    EXPECT_FALSE(pending(s, manual));

    // A result of another session changes nothing.
    s.networks_pending_removal.clear();
    s.controller_generation = 5;
    handle_controller_fetched(
        s, h, fetched(4, outcome(controller_fetch::AuthenticationRejected{"rejected"})));
    EXPECT_FALSE(pending(s, a));
  });
}

TEST(ControllerFetched, PushedDefinitionsAreSavedOnlyWhenChanged) {
  Rig rig;
  rig.with([&](AgentInner& s) {
    s.last_known_networks = {{"file:///n.toml", LastKnownRecord{"manual = true\n"}}};
    controller_fetch::Networks n;
    n.pushed = {{"controller://x", LastKnownRecord{"pushed = true\n"}}};
    handle_controller_fetched(s, *rig.hooks, fetched(0, outcome(n)));
    EXPECT_EQ(rig.last_known->saves, 1);
    EXPECT_EQ(rig.last_known->saved.size(), 2u);
    handle_controller_fetched(s, *rig.hooks, fetched(0, outcome(n)));
    EXPECT_EQ(rig.last_known->saves, 1);
  });
}

event::NetworkFetched network_fetched(const base::Url& u, NetworkFetchOutcome o) {
  return {std::make_unique<NetworkFetchOutcome>(std::move(o)), u};
}

TEST(NetworkFetched, FailureKeepsTheLastDefinitionRunning) {
  Rig rig;
  auto u = url("file:///n.toml");
  auto def = definition(rig.me, "10.7.0.1");
  ASSERT_TRUE(def);
  NetworkFetchSuccess ok{def, LastKnownRecord{"name = \"corp\"\n"}};
  rig.with([&](AgentInner& s) {
    auto& h = *rig.hooks;
    add_manual(s, u);
    s.in_flight_fetches.emplace(u.href());
    handle_network_fetched(s, h, network_fetched(u, ok));
    EXPECT_FALSE(s.in_flight_fetches.contains(std::string(u.href())));
    EXPECT_EQ(rig.last_known->saves, 1);
    auto desired = s.networks[u].desired_state;
    EXPECT_TRUE(desired.address.value);
    s.networks[u].from_last_known = true;

    handle_network_fetched(s, h,
                           network_fetched(u, std::unexpected(AgentError::wrapped("refused"))));
    EXPECT_EQ(s.networks[u].status,
              (NetworkStatus{NetworkStatus::Kind::RetrieveConfigError, "refused"}));
    EXPECT_TRUE(network_settings_eq(s.networks[u].desired_state, desired));
    EXPECT_TRUE(s.networks[u].from_last_known);

    // The same definition again does not rewrite the known-networks file.
    handle_network_fetched(s, h, network_fetched(u, ok));
    EXPECT_EQ(rig.last_known->saves, 1);

    // A result for a network that is gone still frees its URL.
    auto gone = url("file:///gone.toml");
    s.in_flight_fetches.emplace(gone.href());
    handle_network_fetched(s, h, network_fetched(gone, ok));
    EXPECT_FALSE(s.in_flight_fetches.contains(std::string(gone.href())));
  });
}

// The fetcher hands back the definition it gave before for an unchanged document: that changes
// nothing and reconciles nothing, while an equal definition of a new parse is handled in full.
TEST(NetworkFetched, TheDefinitionAlreadyHeldReconcilesNothing) {
  Rig rig;
  auto u = url("file:///n.toml");
  auto def = definition(rig.me, "10.7.0.1");
  ASSERT_TRUE(def);
  rig.apply->hold = true;
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    handle_network_fetched(s, *rig.hooks, network_fetched(u, NetworkFetchSuccess{def, {}}));
    ASSERT_EQ(rig.apply->spawned, 1);
    ASSERT_TRUE(s.apply_in_flight);
    // The apply in flight has not programmed the definition: any reconciliation would ask again.
    handle_network_fetched(s, *rig.hooks, network_fetched(u, NetworkFetchSuccess{def, {}}));
    EXPECT_FALSE(s.apply_rerun_requested);
    auto copy = std::make_shared<const network::NetworkConfig>(*def);
    handle_network_fetched(s, *rig.hooks, network_fetched(u, NetworkFetchSuccess{copy, {}}));
    EXPECT_TRUE(s.apply_rerun_requested);
    EXPECT_EQ(rig.apply->spawned, 1);

    // Held as the last-known definition, the same one fetched clears that mark.
    s.apply_rerun_requested = false;
    s.networks[u].from_last_known = true;
    handle_network_fetched(s, *rig.hooks, network_fetched(u, NetworkFetchSuccess{copy, {}}));
    EXPECT_FALSE(s.networks[u].from_last_known);
    EXPECT_TRUE(s.apply_rerun_requested);
  });
}

// A definition whose policy cannot be evaluated is the network's error, not a wait; the next
// definition that evaluates clears it. Why DNS is off for this node is taken from the definition.
TEST(RefreshDesiredStates, PolicyFailureAndDnsReasonReachTheNetworkStatus) {
  Rig rig;
  auto u = url("file:///n.toml");
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    auto broken = std::make_shared<network::NetworkConfig>(*definition(rig.me, "10.7.0.1"));
    broken->policies.begin()->second.condition_records.push_back({"source.os", "nope", "x", {}});
    broken->dns_enabled = false;
    s.networks[u].retrieval_result = std::shared_ptr<const network::NetworkConfig>(broken);
    refresh_desired_states(s);
    EXPECT_EQ(s.networks[u].status.kind, NetworkStatus::Kind::InvalidConfigError);
    EXPECT_FALSE(s.networks[u].status.text.empty());
    ASSERT_TRUE(s.config.network.at(u).dns_disabled_reason);
    EXPECT_EQ(s.config.network.at(u).dns_disabled_reason->kind,
              network::DnsDisabledReason::Kind::Controller);

    s.networks[u].retrieval_result = definition(rig.me, "10.7.0.1");  // no DNS switch: on
    refresh_desired_states(s);
    EXPECT_EQ(s.networks[u].status.kind, NetworkStatus::Kind::Pending);
    EXPECT_FALSE(s.config.network.at(u).dns_disabled_reason);
  });
}

TEST(NetworkFetched, TheDefinitionNamesTheNetworkAndTheChangeIsSaved) {
  Rig rig;
  auto u = url("file:///n.toml");
  auto named = [&](std::optional<std::string> name) {
    auto def = std::make_shared<network::NetworkConfig>(*definition(rig.me, "10.7.0.1"));
    def->name = std::move(name);
    return NetworkFetchSuccess{def, std::nullopt};
  };
  struct Step {
    const char* what;
    std::optional<std::string> name;
    bool saved;
  };
  const Step steps[] = {
      {"first definition", "e2e", true},
      {"same name again", "e2e", false},
      {"renamed", "lab", true},
      {"name dropped", std::nullopt, true},
  };
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      int before = rig.store->saves;
      handle_network_fetched(s, *rig.hooks, network_fetched(u, named(step.name)));
      EXPECT_EQ(s.config.network.at(u).name, step.name);
      EXPECT_EQ(rig.store->saves - before, step.saved ? 1 : 0);
    }
  });
}

TEST(NetworkFetched, TheDefinitionsDomainIsKeptForTheNodeHostnames) {
  Rig rig;
  auto u = url("file:///n.toml");
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> kept;
  } cases[] = {
      {" Corp.Example. ", "corp.example"},
      {std::nullopt, std::nullopt},
      {"...", std::nullopt},
  };
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in.value_or("(none)"));
      auto def = std::make_shared<network::NetworkConfig>(*definition(rig.me, "10.7.0.1"));
      def->domain = c.in;
      handle_network_fetched(s, *rig.hooks, network_fetched(u, NetworkFetchSuccess{def, {}}));
      EXPECT_EQ(s.networks[u].domain, c.kept);
    }
  });
}

// The network's peers (its super peers, the other members) follow the definition while this
// node is in it; a failed fetch keeps them, a definition without this node or a removal drops them.
TEST(NetworkFetched, PeersAreTheOtherMembersWhileThisNodeIsOne) {
  Rig rig;
  auto u = url("file:///n.toml");
  const network::PubKey gw = key_of('f');
  auto with_super_peer = [&](const network::PubKey& member) {
    std::string text = fmt::format(
        "network = \"10.7.0.0/24\"\nsuper_peers = [\"https://sp.example:4433\"]\nnode = [\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"gw\" }},\n]\n",
        member.to_string(), gw.to_string());
    auto c = network::network_config_from_toml(text);
    EXPECT_TRUE(c) << c.error().to_string();
    return network_fetched(
        u, NetworkFetchSuccess{std::make_shared<const network::NetworkConfig>(std::move(*c)), {}});
  };
  network::PubKey stranger = key_of('1');
  struct Step {
    const char* what;
    std::optional<network::PubKey> member;  // none: the fetch fails
    bool pending_removal;
    bool peers;
  };
  const Step steps[] = {
      {"this node listed", rig.me, false, true},
      {"fetch failed", std::nullopt, false, true},
      {"this node no longer listed", stranger, false, false},
      {"listed again", rig.me, false, true},
      {"removal pending", rig.me, true, false},
  };
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.pending_removal) s.networks_pending_removal.emplace(u.href());
      handle_network_fetched(
          s, *rig.hooks,
          step.member ? with_super_peer(*step.member)
                      : network_fetched(u, std::unexpected(AgentError::wrapped("refused"))));
      const auto& st = s.networks[u];
      if (step.peers) {
        ASSERT_EQ(st.super_peer_urls.size(), 1u);
        EXPECT_EQ(st.super_peer_urls[0].href(), "https://sp.example:4433/");
        EXPECT_EQ(st.super_peer_keys, std::set<network::PubKey>{gw});
      } else {
        EXPECT_TRUE(st.super_peer_urls.empty());
        EXPECT_TRUE(st.super_peer_keys.empty());
      }
    }
  });
}

// ---- DNS resolution events -------------------------------------------------------------------

network::Ipv4Net net(const char* t) {
  return *tavrine_controller_api::ip::parse_ipv4_net(t);
}

TEST(LearnedDestinations, RefusedRanges) {
  OwnRanges own{{net("10.7.0.0/24")}, {network::Ipv4Addr::from_u32(0xc0a80105)}};
  struct Case {
    const char* dest;
    std::optional<std::string_view> why;
  };
  const Case cases[] = {
      {"0.0.0.0/32", "special-use"},
      {"127.0.0.1/32", "special-use"},
      {"169.254.1.1/32", "special-use"},
      {"224.0.0.1/32", "special-use"},
      {"255.255.255.255/32", "special-use"},
      {"10.7.0.9/32", "overlay"},
      {"10.0.0.0/8", "overlay"},
      {"192.168.1.5/32", "own address"},
      {"10.1.2.3/32", std::nullopt},
      {"8.8.8.8/32", std::nullopt},
      {"169.253.1.1/32", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(refuse_learned_destination(net(c.dest), own), c.why);
  }
}

// What the peer endpoint never dials: the exclusions of every enabled network that lists this
// node and that apply to its groups.
TEST(IgnoredRoutes, CollectTheExclusionsOfEnabledNetworksThatApplyToThisNode) {
  Rig rig;
  auto with = [&](std::string_view ip, std::string_view exclusions) {
    std::string text = fmt::format(
        "network = \"10.7.0.0/24\"\nnode = [\n"
        "  {{ pk = \"{}\", ip = \"{}\", hostname = \"me\", groups = [\"ops\"] }},\n]\n{}",
        rig.me.to_string(), ip, exclusions);
    auto cfg = network::network_config_from_toml(text);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().to_string());
    return std::make_shared<const network::NetworkConfig>(*cfg);
  };
  rig.with([&](AgentInner& s) {
    auto a = url("file:///a.toml"), b = url("file:///b.toml"), c = url("file:///c.toml");
    add_manual(s, a);
    add_manual(s, b);
    add_manual(s, c);
    s.networks[a].retrieval_result =
        with("10.7.0.1",
             "[[p2p.exclusion]]\ndestinations = [\"10.9.0.0/16\", \"fd00::/8\"]\n"
             "[[p2p.exclusion]]\ndestinations = [\"172.16.0.0/12\"]\ngroups = [\"laptops\"]\n"
             "[[p2p.exclusion]]\ndestinations = [\"192.168.0.0/16\"]\nlocal_ips = "
             "[\"100.64.0.0/10\"]\n");
    s.networks[b].retrieval_result = with(
        "10.7.0.1", "[[p2p.exclusion]]\ndestinations = [\"10.20.0.0/16\"]\ngroups = [\"ops\"]\n");
    s.networks[c].retrieval_result =
        with("10.7.0.1", "[[p2p.exclusion]]\ndestinations = [\"10.30.0.0/16\"]\n");
    s.config.network.at(c).disabled = true;
    std::set<std::string> got;
    for (const auto& r : collect_ignored_routes(s, std::nullopt)) got.insert(r.to_string());
    EXPECT_EQ(got, (std::set<std::string>{"10.9.0.0/16", "10.20.0.0/16", "fd00::/8"}));
    // On the carrier-grade NAT network the third exclusion applies too.
    got.clear();
    for (const auto& r : collect_ignored_routes(
             s, std::vector{*tavrine_controller_api::ip::parse_ip("100.64.3.3")}))
      got.insert(r.to_string());
    EXPECT_TRUE(got.contains("192.168.0.0/16"));
  });
}

TEST(DomainResourceResolved, GatewayKeepsOnlyUsableHostDestinations) {
  Rig rig;
  auto u = url("file:///n.toml");
  auto peer = key_of('f');
  rig.with([&](AgentInner& s) {
    auto& h = *rig.hooks;
    add_manual(s, u);
    // This node is the gateway of *.corp.example here.
    std::string text = fmt::format(
        "network = \"10.7.0.0/24\"\nnode = [\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"gw\" }},\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"c\" }},\n]\n"
        "[[resource]]\ndest = \"*.corp.example\"\ngw = \"{}\"\ngroups = [\"lan\"]\n"
        "[[policy]]\nsource_groups = [\"ALL\"]\ndestination_groups = [\"lan\"]\n",
        rig.me.to_string(), peer.to_string(), rig.me.to_string());
    auto cfg = network::network_config_from_toml(text);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    s.networks[u].retrieval_result = std::make_shared<const network::NetworkConfig>(*cfg);
    refresh_desired_states(s);
    auto pattern = *tavrine_controller_api::DomainPattern::parse("*.corp.example");
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    handle_domain_resource_resolved(s, h,
                                    {u,
                                     pattern,
                                     "db.corp.example",
                                     {net("127.0.0.1/32"), net("10.7.0.1/32"), net("10.7.0.5/32"),
                                      net("10.1.2.3/32"), net("10.2.0.0/24"), net("8.8.8.8/32")},
                                     peer,
                                     network::Ipv4Addr::from_u32(0x0a070009),
                                     std::move(tx)});
    EXPECT_EQ(s.dynamic_forwardings.size(), 2u);  // 10.1.2.3 and 8.8.8.8
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_EQ(s.pending_replies.size(), 1u);

    // The peer's address in the definition is another one: stale.
    auto [tx2, rx2] = runtime::oneshot::channel<CommandResult>();
    handle_domain_resource_resolved(s, h,
                                    {u,
                                     pattern,
                                     "db.corp.example",
                                     {net("10.1.2.4/32")},
                                     peer,
                                     network::Ipv4Addr::from_u32(0x0a07000a),
                                     std::move(tx2)});
    auto r = rx2.try_recv();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(),
              "Configuration parse error: stale domain-resource forwarding update");
  });
}

TEST(ClientDnsResolved, RoutesThroughTheServingGatewayOnly) {
  Rig rig;
  auto u = url("file:///n.toml");
  auto gw = key_of('f');
  auto pattern = *tavrine_controller_api::DomainPattern::parse("*.corp.example");
  struct Case {
    const char* name;
    network::PubKey gateway;
    network::Ipv4Addr gateway_ip, client_ip;
    bool accepted;
  };
  const Case cases[] = {
      {"serving gateway", gw, base::Ipv4Addr::from_u32(0x0a070009),
       base::Ipv4Addr::from_u32(0x0a070001), true},
      {"another gateway", key_of('e'), base::Ipv4Addr::from_u32(0x0a070009),
       base::Ipv4Addr::from_u32(0x0a070001), false},
      {"gateway address changed", gw, base::Ipv4Addr::from_u32(0x0a070008),
       base::Ipv4Addr::from_u32(0x0a070001), false},
      {"not this node's address", gw, base::Ipv4Addr::from_u32(0x0a070009),
       base::Ipv4Addr::from_u32(0x0a070002), false},
  };
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    s.networks[u].retrieval_result = definition(rig.me, "10.7.0.1");
    refresh_desired_states(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      s.client_routes.clear();
      auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
      handle_client_dns_resolved(
          s, *rig.hooks,
          {u,
           pattern,
           "db.corp.example",
           {net("8.8.8.8/32"), net("10.7.0.3/32"), net("127.0.0.1/32"), net("10.2.0.0/24")},
           c.gateway,
           c.gateway_ip,
           c.client_ip,
           std::move(tx)});
      if (c.accepted) {
        EXPECT_EQ(s.client_routes.size(), 1u);  // only 8.8.8.8
      } else {
        EXPECT_EQ(s.client_routes.size(), 0u);
        auto r = rx.try_recv();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().to_string(),
                  "Configuration parse error: stale client DNS route update");
      }
    }
    // A network whose desired state has no address is stale too.
    s.networks[u].desired_state.address = {};
    s.client_routes.clear();
    handle_client_dns_resolved(s, *rig.hooks,
                               {u,
                                pattern,
                                "db.corp.example",
                                {net("8.8.4.4/32")},
                                gw,
                                base::Ipv4Addr::from_u32(0x0a070009),
                                base::Ipv4Addr::from_u32(0x0a070001),
                                std::nullopt});
    EXPECT_EQ(s.client_routes.size(), 0u);
  });
}

// ---- worker and controller events ------------------------------------------------------------

TEST(NodePeerEvents, RegistrationGetsTheFiveStateCommandsInOrder) {
  Rig rig;
  auto peer = key_of('c');
  rig.with([&](AgentInner& s) {
    auto [first_tx, first_rx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    handle_driver_event(s, *rig.hooks,
                        event::NodePeer{peer, node_peer_event::RegisterCommandSender{first_tx}});
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    handle_driver_event(s, *rig.hooks,
                        event::NodePeer{peer, node_peer_event::RegisterCommandSender{tx}});
    std::vector<std::size_t> got;
    while (auto c = rx.try_recv()) got.push_back(c->index());
    // Absent snapshots are sent too, as empty values.
    EXPECT_EQ(got, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.node_peer_command_senders.size(), 1u);
  });
}

TEST(NodePeerEvents, DropOfAReplacedWorkerChangesNothing) {
  Rig rig;
  auto peer = key_of('c');
  rig.with([&](AgentInner& s) {
    s.node_peer_handles[peer] = std::make_shared<components::FakeNodePeer>(peer, 7, nullptr);
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
    s.node_peer_senders.emplace(peer, tx);
    handle_driver_event(s, *rig.hooks, event::NodePeer{peer, node_peer_event::Dropped{6}});
    EXPECT_EQ(s.node_peer_handles.size(), 1u);
    EXPECT_EQ(s.node_peer_senders.size(), 1u);
    // Updates for a known peer reach its worker, the network one as its network's outgoing
    // activity.
    handle_driver_event(
        s, *rig.hooks,
        event::NodePeer{peer, components::OutgoingNetworkCommunication{false, 1, 2, 3}});
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<2>(*got), (components::NetworkActivity{nullptr, true, 1}));
    handle_driver_event(s, *rig.hooks, event::NodePeer{peer, node_peer_event::Dropped{7}});
    EXPECT_TRUE(s.node_peer_handles.empty());
    EXPECT_TRUE(s.node_peer_senders.empty());
  });
}

TEST(UpdateOffered, OnlyTheCurrentGenerationCounts) {
  Rig rig;
  rig.with([&](AgentInner& s) {
    s.controller_generation = 3;
    update::AgentUpdateOffer offer;
    offer.target = update::UpdateArtifact{"https://u/t", "99.0.0", "", ""};
    for (std::uint64_t g : {2u, 4u}) {
      handle_driver_event(
          s, *rig.hooks,
          event::UpdateOffered{g, std::make_unique<update::AgentUpdateOffer>(offer)});
      EXPECT_FALSE(s.update_offer) << g;
    }
    handle_driver_event(s, *rig.hooks,
                        event::UpdateOffered{3, std::make_unique<update::AgentUpdateOffer>(offer)});
    EXPECT_TRUE(s.update_offer);
    EXPECT_EQ(s.update_notice, "99.0.0");
  });
}

// The plan carries what the steps applied last, never the wish itself: a gateway that serves
// no forwarding leaves the network pending, a DNS server that records the names lets it be Ok.
TEST(ApplyPlanBuild, AppliedPartsComeFromTheStepsThatApplyThem) {
  struct Gateway : components::Gateway {
    bool serves = false;
    runtime::Task<void> apply(components::ApplyPlan& plan) override {
      for (auto& [u, st] : plan.network_table)
        if (serves) st.applied_state.forwardings = st.desired_state.forwardings;
      co_return;
    }
    void stop() override {}
  };
  for (bool serves : {false, true}) {
    SCOPED_TRACE(serves ? "the gateway serves" : "the gateway serves nothing");
    Rig rig;
    auto u = url("file:///n.toml");
    auto journal = std::make_shared<components::Journal>();
    auto gateway = std::make_shared<Gateway>();
    gateway->serves = serves;
    components::Components parts{std::make_shared<components::FakeFirewall>(journal),
                                 std::make_shared<components::FakeRouter>(journal), gateway,
                                 std::make_shared<components::FakeDnsServer>(journal)};
    auto plan = rig.with([&](AgentInner& s) {
      add_manual(s, u);
      auto& st = s.networks[u];
      st.status = {NetworkStatus::Kind::Pending, {}};
      st.desired_state.address.value = addr(0x0a070001);
      st.desired_state.forwardings.value = std::set<network::Ipv4Net>{net("10.9.0.0/16")};
      st.desired_state.hostnames.value.emplace();
      auto built = build_apply_plan(s, *rig.hooks);
      const auto& planned = built.network_table.at(u).applied_state;
      EXPECT_FALSE(planned.forwardings.value);
      EXPECT_FALSE(planned.hostnames.value);
      return built;
    });
    auto result = rig.rt.run_until(components::apply_plan(std::move(plan), parts));
    rig.with([&](AgentInner& s) {
      merge_apply_result(s, std::move(result));
      EXPECT_EQ(s.networks[u].status.kind,
                serves ? NetworkStatus::Kind::Ok : NetworkStatus::Kind::Pending);
      EXPECT_TRUE(s.networks[u].applied_state.hostnames.value);
    });
  }
}

TEST(TunDeviceFailed, ClearsTheAppliedRoutesAndAsksForAnApply) {
  Rig rig;
  auto u = url("file:///n.toml");
  rig.apply->hold = true;
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    s.config.network.at(u).disabled = true;
    auto& applied = s.networks[u].applied_state;
    applied.address.value = addr(0x0a070001);
    applied.forwardings.value = std::set<network::Ipv4Net>{net("10.9.0.0/16")};
    applied.ipv6_blackhole.value = true;
    s.apply_in_flight = true;  // a run is going: only a rerun is noted
    handle_driver_event(s, *rig.hooks, event::TunDeviceFailed{"gone"});
    EXPECT_FALSE(applied.forwardings.value);
    EXPECT_FALSE(applied.ipv6_blackhole.value);
    EXPECT_TRUE(applied.address.value);  // kept
    EXPECT_TRUE(s.apply_rerun_requested);
  });
}

TEST(TunDeviceFailed, TheInterfaceLifecycleOwnsTheAddressesAndTheRelease) {
  struct Lifecycle : components::TunPlatform {
    int attaches = 0, detaches = 0;
    bool attach(AgentInner& s) override {
      ++attaches;
      for (auto& [u, st] : s.networks) st.applied_state.address.error = "Failed to add address: x";
      return true;
    }
    void detach(AgentInner&) override { ++detaches; }
  };
  Rig rig;
  auto u = url("file:///n.toml");
  rig.apply->hold = true;
  rig.with([&](AgentInner& s) {
    add_manual(s, u);
    s.networks[u].desired_state.address.value = addr(0x0a070001);
    auto life = std::make_shared<Lifecycle>();
    s.tun_platform = life;
    auto plan = build_apply_plan(s, *rig.hooks);
    EXPECT_EQ(life->attaches, 1);
    EXPECT_TRUE(s.tun_device_missing);  // the lifecycle's answer, not the hook's
    // What the lifecycle left, not the desired address.
    EXPECT_FALSE(s.networks[u].applied_state.address.value);
    EXPECT_FALSE(plan.network_table.at(u).applied_state.address.value);
    s.apply_in_flight = true;
    handle_driver_event(s, *rig.hooks, event::TunDeviceFailed{"gone"});
    EXPECT_EQ(life->detaches, 1);
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
