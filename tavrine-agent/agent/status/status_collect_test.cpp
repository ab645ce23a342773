#include "tavrine-agent/agent/status/status_collect.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/status/snapshot.hpp"
#include "tavrine-agent/agent/status/status_errors.hpp"

namespace tavrine_agent::agent::status {
namespace {

using namespace std::chrono_literals;
config::AgentConfig test_config() {
  return config::AgentConfig(tavrine_p2p_proto::identity::Identity::from_keypair({}));
}

base::Url url(std::string_view text) {
  return *base::Url::parse(text);
}

constexpr std::string_view kIdA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kIdB = "00000000-0000-4000-8000-00000000000b";

runtime::Instant start_time() {
  return runtime::Instant{} + 1000s;
}

StatusErrorEntry err(std::string key, std::vector<std::string> details = {}) {
  return {std::move(key),
          {TextArgument{"sp"}},
          std::move(details),
          StatusErrorKind::SuperPeerUnreachable,
          std::nullopt};
}

std::vector<std::string> details_of(const std::vector<StatusError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors)
    for (const auto& d : e.details) out.push_back(d);
  return out;
}

TEST(TrackedErrors, ReportedOnceFoundFor180SecondsAndWhileItPersists) {
  FirstSeenMap seen;
  struct Step {
    runtime::Duration at;
    std::vector<StatusErrorEntry> entries;
    std::vector<std::string> reported;  // the details of the reported errors
  } steps[] = {
      {0s, {err("a", {"one"})}, {}},
      {170s, {err("a", {"one"})}, {}},
      {179s, {err("a", {"one"})}, {}},
      {180s, {err("a", {"one"})}, {"one"}},
      // The texts follow the error; the first sighting stays.
      {190s, {err("a", {"two"}), err("b", {"new"})}, {"two"}},
      // Gone for one pass: forgotten, and it waits anew when it comes back.
      {200s, {err("b", {"new"})}, {}},
      {210s, {err("a", {"back"}), err("b", {"new"})}, {}},
      {370s, {err("a", {"back"}), err("b", {"new"})}, {"new"}},
      {390s, {err("a", {"back"}), err("b", {"new"})}, {"back", "new"}},
  };
  for (auto& s : steps) {
    auto out = tracked_errors(seen, std::move(s.entries), start_time() + s.at);
    EXPECT_EQ(details_of(out), s.reported)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count() << " s";
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(tracked_errors(seen, {}, start_time() + 400s), std::vector<StatusError>{});
  EXPECT_TRUE(seen.empty());
}

TEST(TrackedErrors, AKeyMetTwiceInOnePassCountsOnceAsItsFirstEntry) {
  FirstSeenMap seen;
  tracked_errors(seen, {err("k", {"first"}), err("k", {"second"})}, start_time());
  auto out = tracked_errors(seen, {err("k", {"first"}), err("k", {"second"})}, start_time() + 180s);
  EXPECT_EQ(details_of(out), std::vector<std::string>{"first"});
  EXPECT_EQ(seen.size(), 1u);
}

TEST(TrackedErrors, AtMost64ErrorsWithBoundedDetails) {
  auto due = [](std::vector<StatusErrorEntry> entries) {
    FirstSeenMap seen;
    tracked_errors(seen, entries, start_time());
    return tracked_errors(seen, std::move(entries), start_time() + 180s);
  };
  std::vector<StatusErrorEntry> many;
  for (int i = 0; i < 65; ++i) many.push_back(err("e" + std::to_string(i)));
  auto kept = due(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back().arguments, many[63].arguments);

  // Eight 2000-byte texts use up the 8192 bytes; what follows is sent empty.
  std::vector<StatusErrorEntry> long_texts;
  for (int i = 0; i < 9; ++i)
    long_texts.push_back(err("l" + std::to_string(i), {std::string(2000, 'x')}));
  auto cut = details_of(due(long_texts));
  ASSERT_EQ(cut.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cut[i], std::string(1024, 'x')) << i;
  EXPECT_EQ(cut[8], "");

  // Cuts fall on character boundaries: 1024 bytes of three-byte characters keep 1023; with two
  // bytes of budget left a three-byte character does not fit, but a shorter text still does.
  const std::string euro = "\u20ac";
  std::string euros;
  for (int i = 0; i < 400; ++i) euros += euro;
  std::vector<StatusErrorEntry> mixed;
  mixed.push_back(err("m0", {euros}));  // 1023 kept
  for (int i = 1; i < 7; ++i)
    mixed.push_back(err("m" + std::to_string(i), {std::string(1024, 'y')}));
  mixed.push_back(err("m7", {std::string(1023, 'z'), euro + euro, "ab", "c"}));
  auto m = details_of(due(mixed));
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m[0].size(), 1023u);
  EXPECT_EQ(m[0], euros.substr(0, 1023));
  EXPECT_EQ(m[7].size(), 1023u);  // 1023 + 6 * 1024 + 1023 = 8190
  EXPECT_EQ(m[8], "");
  EXPECT_EQ(m[9], "ab");
  EXPECT_EQ(m[10], "");
}

// An endpoint that reports a fixed super-peer table.
class SuperPeerTable final : public components::PeerEndpoint, public EndpointStatusSource {
 public:
  void close(std::uint32_t, std::string_view) override {}
  runtime::Task<void> shutdown() override { co_return; }
  std::uint16_t local_port() const override { return 0; }
  NodeOpts status_snapshot() const override { return status_from_config(test_config(), "").opts; }
  PortmappingState port_mapping_status(runtime::Instant) const override { return {}; }
  std::vector<std::pair<std::string, SuperPeerInfo>> super_peer_snapshot() const override {
    return table;
  }
  std::vector<std::pair<std::string, SuperPeerInfo>> table;
};

struct LiveAgent {
  AgentInner inner{test_config()};

  LiveAgent() {
    inner.config.controller.emplace();
    inner.config.controller->shared_secret = config::SecretString(std::string_view("hmac-secret"));
  }

  agent::NetworkState& add(std::string_view u, std::optional<std::string> name = std::nullopt,
                           bool disabled = false) {
    network::Network n(url(u), std::nullopt);
    n.name = std::move(name);
    n.disabled = disabled;
    inner.insert_network(std::move(n));
    return inner.networks[url(u)];
  }
};

std::string controller_url(std::string_view id) {
  return "controller://" + std::string(id);
}

TEST(CollectStatusErrors, NothingWithoutAControllerRegistration) {
  LiveAgent agent;
  agent.add(controller_url(kIdA)).status = {NetworkStatus::Kind::NotAMemberError, {}};
  auto now = start_time();
  ASSERT_TRUE(collect_status_errors(agent.inner, now));
  EXPECT_EQ(agent.inner.status_first_seen.size(), 1u);

  agent.inner.config.controller->shared_secret.reset();
  EXPECT_FALSE(collect_status_errors(agent.inner, now + 180s));
  agent.inner.config.controller.reset();
  EXPECT_FALSE(collect_status_errors(agent.inner, now + 190s));
  // No pass ran, so the error found at first keeps its first sighting.
  agent.inner.config.controller.emplace();
  agent.inner.config.controller->shared_secret =
      config::SecretString(std::string_view("hmac-secret"));
  auto parts = collect_status_errors(agent.inner, now + 200s);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->errors.size(), 1u);
}

TEST(CollectStatusErrors, TheAgentsNetworkAndSuperPeerErrorsInReportOrder) {
  LiveAgent agent;
  agent.inner.ui_version = "ui 2.1";
  agent.add(controller_url(kIdA), "alpha").status = {NetworkStatus::Kind::Pending, {}};
  agent.inner.networks[url(controller_url(kIdA))].applied_state.routes.error = "route exists";
  agent.add(controller_url(kIdB), "beta").status = {NetworkStatus::Kind::RetrieveConfigError,
                                                    "HTTP 503"};
  // Enabled networks' desired ranges meet the overlap rule whatever their state.
  agent.inner.networks[url(controller_url(kIdA))].desired_state.address.value =
      OverlayAddress{base::Ipv4Addr::from_u32(0x0a000001), 16};
  agent.inner.networks[url(controller_url(kIdB))].desired_state.address.value =
      OverlayAddress{base::Ipv4Addr::from_u32(0x0a008001), 24};
  agent.add("controller://lab", "lab").status = {NetworkStatus::Kind::NotAMemberError, {}};
  // Other schemes never report.
  agent.add("https://defs.example/net.toml").status = {NetworkStatus::Kind::NotAMemberError, {}};
  auto endpoint = std::make_shared<SuperPeerTable>();
  SuperPeerInfo down;
  down.h3.transport.last_connect_error = "refused";
  SuperPeerInfo up = down;
  up.h2.transport.signal_stream_ready = true;
  endpoint->table = {{"https://user:pw@sp.example/", down}, {"https://up.example/", up}};
  agent.inner.node = endpoint;

  auto first = collect_status_errors(agent.inner, start_time());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_EQ(first->ui_version, "ui 2.1");
  EXPECT_EQ(first->text, "");

  auto parts = collect_status_errors(agent.inner, start_time() + 180s);
  ASSERT_TRUE(parts);
  using K = StatusErrorKind;
  std::vector<StatusError> expected = {
      {{LocallyManagedArgument{}}, {}, K::NotAMember},
      {{NetworkArgument{std::string(kIdB)}}, {"HTTP 503"}, K::RetrieveConfig},
      {{NetworkArgument{std::string(kIdA)}, NetworkArgument{std::string(kIdB)}},
       {"10.0.0.1/16", "10.0.128.1/24"},
       K::SubnetConflict},
      {{NetworkArgument{std::string(kIdA)}}, {"Routes: route exists"}, K::RoutesNotApplied},
      {{TextArgument{"https://****:****@sp.example/"}}, {}, K::SuperPeerUnreachable},
  };
  EXPECT_EQ(parts->errors, expected);
  for (const auto& [key, record] : agent.inner.status_first_seen) {
    EXPECT_EQ(key.find("user:pw"), std::string::npos);
  }
}

TEST(NetworkReports, ControllerNetworksWithIdAndDefinition) {
  LiveAgent agent;
  auto definition = std::make_shared<const network::NetworkConfig>();
  agent.add(controller_url(kIdB)).retrieval_result = definition;
  agent.add(controller_url(kIdA), std::nullopt, true).retrieval_result = definition;
  agent.add("controller://lab").retrieval_result = definition;     // no id
  agent.add("controller://00000000-0000-4000-8000-00000000000c");  // no definition
  auto counters = std::make_shared<firewall::NetworkTrafficCounters>();
  counters->rx_bytes = 7;
  counters->tx_bytes = 9;
  auto id_b = *tavrine_controller_api::Uuid::parse(kIdB);
  auto id_a = *tavrine_controller_api::Uuid::parse(kIdA);
  agent.inner.network_traffic[id_b.bytes] = counters;

  auto reports = network_reports(agent.inner);
  std::map<firewall::NetworkId, NetworkReportEntry> expected = {
      {id_a.bytes, {0, 0, false}},
      {id_b.bytes, {7, 9, true}},
  };
  EXPECT_EQ(reports, expected);
  // Only looked up: no record is made for an id without one.
  EXPECT_FALSE(agent.inner.network_traffic.contains(id_a.bytes));

  // Two networks with one id: the later in URL order gives the entry.
  agent.add(controller_url(kIdB) + "/second", std::nullopt, true).retrieval_result = definition;
  EXPECT_EQ(network_reports(agent.inner).at(id_b.bytes), (NetworkReportEntry{7, 9, false}));
}

}  // namespace
}  // namespace tavrine_agent::agent::status
