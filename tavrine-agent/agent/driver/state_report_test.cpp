/*
 * Checks the state report at three levels: the built report's contents, the choice between
 * complete and change reports, and the timing of the driver's status pass. FakeQueue stands in for
 * the session's queue and records each accepted report with its time on the virtual clock. The
 * first two tests call the functions directly, while the last two run the whole driver in a Rig
 * and advance the clock by hand.
 */
#include "tavrine-agent/agent/driver/state_report.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/driver/testing.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace session = tavrine_controller_api::session;
namespace cip = tavrine_controller_api::ip;

// A session queue that takes messages while it has room.
class FakeQueue final : public ControllerReportQueue {
 public:
  // Refuses without recording anything while `full` is set. std::get throws if the message holds
  // something other than a state report, so an unexpected message type fails the test.
  bool try_send(session::AgentMessage message) override {
    if (full) return false;
    sent.push_back(std::get<session::AgentStateReport>(std::move(message.msg)));
    at.push_back(runtime::now());
    return true;
  }
  bool full = false;
  std::vector<session::AgentStateReport> sent;
  std::vector<runtime::Instant> at;
};

// The three errors together use each argument variant that issue_ref handles, and the received
// counter is the largest 64-bit value so that the cap takes effect.
status::StatusParts sample_parts() {
  using K = status::StatusErrorKind;
  status::StatusParts parts;
  parts.errors = {
      {{status::NetworkArgument{"00000000-0000-4000-8000-00000000000a"}},
       {"HTTP 503"},
       K::RetrieveConfig},
      {{status::LocallyManagedArgument{}, status::TextArgument{"ignored"}}, {}, K::SubnetConflict},
      {{status::TextArgument{"https://sp.example/"}}, {}, K::SuperPeerUnreachable},
  };
  parts.ui_version = "ui 3";
  // The same id as in the first error's argument, here as bytes: the report has to turn it back
  // into that text for its networks key.
  firewall::NetworkId id =
      tavrine_controller_api::Uuid::parse("00000000-0000-4000-8000-00000000000a")->bytes;
  parts.networks[id] = {std::numeric_limits<std::uint64_t>::max(), 5, true};
  return parts;
}

// Takes the address as one number with the first octet highest: 0x0a000001 is 10.0.0.1.
cip::IpAddr host_addr(std::uint32_t v) {
  return cip::IpAddr{cip::Ipv4Addr::from_u32(v)};
}

TEST(StateReport, TheCompleteReportCarriesTheStatusPartsAndAddresses) {
  auto record = collect_state_report(sample_parts(),
                                     std::vector{host_addr(0x0a000001), host_addr(0xc0000201)});
  auto report = build_agent_state_report(record);
  EXPECT_TRUE(report.full);
  ASSERT_TRUE(report.local_addresses);
  EXPECT_EQ(report.local_addresses->addresses, (std::vector<std::string>{"10.0.0.1", "192.0.2.1"}));
  EXPECT_EQ(report.field8, "ui 3");
  EXPECT_EQ(report.field11, "");
  // The received counter comes down from 2^64 - 1 to the cap, while the sent counter of 5 is below
  // it and stays.
  std::map<std::string, session::NetworkReport> networks = {
      {"00000000-0000-4000-8000-00000000000a", {session::kMaxReportedCounter, 5, true}}};
  EXPECT_EQ(report.networks, networks);
  using R = session::IssueRef;
  // The kinds are written as plain numbers, so a renumbered StatusErrorKind fails here. Order
  // counts too, both among the errors and among the refs of one error.
  std::vector<session::Issue> issues = {
      {1,
       {R{std::pair{R::Kind::TextA, std::string("00000000-0000-4000-8000-00000000000a")}}},
       {"HTTP 503"}},
      {10,
       {R{session::IssueRefMarker{}}, R{std::pair{R::Kind::TextB, std::string("ignored")}}},
       {}},
      {11, {R{std::pair{R::Kind::TextB, std::string("https://sp.example/")}}}, {}},
  };
  ASSERT_TRUE(report.issues);
  EXPECT_EQ(report.issues->entries, issues);

  // Too many addresses, or none known: the list is left out; so is an empty network map.
  std::vector<cip::IpAddr> many(256, host_addr(1));
  // 256 addresses are one more than the list may hold, and the whole list is dropped rather than
  // cut to 255.
  EXPECT_FALSE(build_agent_state_report(collect_state_report({}, many)).local_addresses);
  auto bare = build_agent_state_report(collect_state_report({}, std::nullopt));
  EXPECT_FALSE(bare.local_addresses);
  EXPECT_TRUE(bare.networks.empty());
  ASSERT_TRUE(bare.issues);
  EXPECT_TRUE(bare.issues->entries.empty());
}

TEST(StateReport, SendsCompleteThenChangesAndKeepsTheReferenceWhenTheQueueRefuses) {
  runtime::ManualRuntime rt;
  // Keeps the runtime current for the whole test, since FakeQueue reads runtime::now() on each
  // accepted message.
  auto entered = rt.handle().enter();
  EXPECT_FALSE(send_state_report(nullptr, {}));
  auto queue = std::make_shared<FakeQueue>();
  // last_report starts empty, which is why the first report goes out complete.
  ControllerSession s{config::SecretString(std::string_view("x")), std::nullopt, nullptr, queue};
  auto first = build_agent_state_report(collect_state_report(sample_parts(), std::nullopt));
  ASSERT_TRUE(send_state_report(&s, first));
  ASSERT_EQ(queue->sent.size(), 1u);
  EXPECT_EQ(queue->sent[0], first);

  auto changed_parts = sample_parts();
  changed_parts.ui_version = "ui 4";
  auto second = build_agent_state_report(collect_state_report(changed_parts, std::nullopt));
  queue->full = true;
  EXPECT_FALSE(send_state_report(&s, second));
  // The refused report must not become the reference, or its "ui 4" change would be missing from
  // the next message.
  EXPECT_EQ(s.last_report, first);
  queue->full = false;
  ASSERT_TRUE(send_state_report(&s, second));
  ASSERT_EQ(queue->sent.size(), 2u);
  EXPECT_FALSE(queue->sent[1].full);
  EXPECT_EQ(queue->sent[1].field8, "ui 4");
  EXPECT_FALSE(queue->sent[1].issues);  // unchanged
  // The reference is the complete second report, not the smaller change message that was queued.
  EXPECT_EQ(s.last_report, second);
}

config::AgentConfig registered_config() {
  auto cfg = agent::testing::test_config();
  cfg.controller.emplace();
  cfg.controller->shared_secret = config::SecretString(std::string_view("hmac-secret-value"));
  return cfg;
}

TEST(StateReport, TheDriverReportsEveryTenSecondsWhileRegistered) {
  // Created before the rig so that it also takes lines logged while the agent is being set up.
  CapturedLog log;
  Rig rig(registered_config());
  auto queue = std::make_shared<FakeQueue>();
  // Replaces the rig's own hook, whose sessions come without a report queue.
  rig.hooks->spawn_controller_session = [&](ControllerSessionStart) {
    return ControllerSessionHandle{std::make_shared<int>(0), queue};
  };
  rig.with([](AgentInner& s) {
    network::Network n(url("controller://00000000-0000-4000-8000-00000000000a"), std::nullopt);
    s.insert_network(std::move(n));
  });
  auto start = rig.rt.now();
  auto driver = rig.start();
  // Runs the first pass at time zero. The clock then stands at 9 s with still one report, at 10 s
  // with two and at 20 s with three.
  rig.rt.run_until_stalled();
  rig.rt.advance(9s);
  ASSERT_EQ(queue->at.size(), 1u);
  rig.rt.advance(1s);
  rig.rt.advance(10s);
  ASSERT_EQ(queue->at.size(), 3u);
  EXPECT_EQ(queue->at, (std::vector<runtime::Instant>{start, start + 10s, start + 20s}));
  EXPECT_TRUE(queue->sent[0].full);
  EXPECT_FALSE(queue->sent[1].full);

  // Without the secret the session goes and no report is built.
  rig.with([](AgentInner& s) { s.config.controller->shared_secret.reset(); });
  // Long enough for three more passes, so an unchanged count shows that reporting stopped.
  rig.rt.advance(30s);
  EXPECT_EQ(queue->at.size(), 3u);
  rig.token.cancel();
  rig.rt.run_until(std::move(driver));
  // Stopped only after the driver has finished, so lines logged during shutdown are searched for
  // the secret as well.
  log.stop();
  EXPECT_EQ(log.count("hmac-secret-value"), 0);
}

TEST(StateReport, WithoutASessionQueueTheReportIsDropped) {
  Rig rig(registered_config());
  auto driver = rig.start();
  rig.rt.run_until_stalled();
  rig.rt.advance(20s);
  // The default rig session takes no reports: the pass built one and let it go.
  rig.with([](AgentInner& s) {
    ASSERT_TRUE(s.controller_session);
    // An empty last_report shows that nothing was taken: send_state_report returns before setting
    // it when the session has no queue.
    EXPECT_FALSE(s.controller_session->last_report);
  });
  rig.token.cancel();
  rig.rt.run_until(std::move(driver));
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
