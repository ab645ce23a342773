#include "tavrine-agent/agent/driver/last_known.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrine-agent/agent/driver/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::driver {
namespace last_known_test {

using namespace testing;

std::string definition_text(const network::PubKey& me) {
  return fmt::format(
      "network = \"10.7.0.0/24\"\nname = \"lab\"\nnode = [\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n]\n",
      me.to_string());
}

LastKnownRecord record(std::string_view text) {
  auto r = known_networks::record_from_toml(text);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

// A restart whose definition file is gone: the network runs on the kept definition, and a
// failed fetch afterwards does not take it away. The entry of a network no longer configured is
// dropped and the file rewritten without it.
TEST(SeedLastKnownConfigs, ConfiguredNetworksStartFromTheKeptDefinition) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  auto u = url("file:///gone/n.toml");
  rig.with([&](AgentInner& s) {
    s.insert_network(network::Network(u, std::nullopt));
    rig.last_known->saved = {
        {"file:///gone/n.toml", record(definition_text(rig.me))},
        {"file:///dropped.toml", record(definition_text(rig.me))},
    };
    seed_last_known_configs(s);
    auto& st = s.networks[u];
    EXPECT_TRUE(st.from_last_known);
    ASSERT_TRUE(st.desired_state.address.value);
    EXPECT_EQ(s.last_known_networks.size(), 1u);
    EXPECT_EQ(rig.last_known->saves, 1);
    EXPECT_FALSE(rig.last_known->saved.contains("file:///dropped.toml"));

    auto desired = st.desired_state;
    handle_network_fetched(
        s, *rig.hooks,
        {std::make_unique<NetworkFetchOutcome>(std::unexpected(
             AgentError::wrapped("failed to read network config file '/gone/n.toml'"))),
         u});
    EXPECT_TRUE(network_settings_eq(s.networks[u].desired_state, desired));
    EXPECT_TRUE(s.networks[u].from_last_known);
  });
  EXPECT_EQ(log.matching("Starting from the last-known config of this network").size(), 1u);
  EXPECT_EQ(
      log.matching("Dropping the last-known config of a network this node no longer has").size(),
      1u);
}

// A kept definition this reader no longer takes is reported, not applied, and stays kept: it is
// neither dropped from the map nor rewritten away on disk.
TEST(SeedLastKnownConfigs, AnUnusableDefinitionIsReportedAndKept) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  auto u = url("file:///n.toml");
  rig.with([&](AgentInner& s) {
    s.insert_network(network::Network(u, std::nullopt));
    rig.last_known->saved = {{"file:///n.toml", record("network = 'not a subnet'\n")}};
    seed_last_known_configs(s);
    EXPECT_FALSE(s.networks[u].from_last_known);
    EXPECT_FALSE(s.networks[u].desired_state.address.value);
    EXPECT_EQ(s.last_known_networks.size(), 1u);
    EXPECT_EQ(rig.last_known->saves, 0);
  });
  EXPECT_EQ(log.matching("Ignoring unusable last-known network config").size(), 1u);
}

}  // namespace last_known_test
}  // namespace tavrine_agent::agent::driver
