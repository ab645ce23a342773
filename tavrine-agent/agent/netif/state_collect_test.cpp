/*
 * Checks the state collectors on small hand-built tables: how repeated names collapse, which
 * source wins for node host names, and what a member and an outsider see of a network. Each test
 * builds its own state and calls the collectors directly, with no driver or runtime.
 */
#include "tavrine-agent/agent/netif/state_collect.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/components/datapath_fakes.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using components::test_key;

TEST(StateCollect, HostMapsCollapseRepeatsAndStartEmpty) {
  EXPECT_TRUE(collect_agent_state_map({}).empty());
  EXPECT_TRUE(collect_agent_state_maps({}).empty());
  HostnameTable hosts;
  hosts[Ipv4Addr::from_u32(0x64400001)] = {"alpha", test_key(1)};
  hosts[Ipv4Addr::from_u32(0x64400002)] = {"alpha", test_key(2)};
  hosts[Ipv4Addr::from_u32(0x64400003)] = {"beta", test_key(3)};
  EXPECT_EQ(collect_agent_state_map(hosts),
            (std::set<Ipv4Net>{{Ipv4Addr::from_u32(0x64400001), 32},
                               {Ipv4Addr::from_u32(0x64400002), 32},
                               {Ipv4Addr::from_u32(0x64400003), 32}}));
  auto names = collect_agent_state_maps(hosts);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("beta"), (HostRecord{"beta", Ipv4Addr::from_u32(0x64400003), test_key(3)}));
  // Just the name is checked: which of the two records survives is not part of the contract.
  EXPECT_EQ(names.at("alpha").name, "alpha");
}

TEST(StateCollect, NodeAddressMapComesFromTheDefinitionThenTheFallback) {
  auto config = std::make_shared<network::NetworkConfig>();
  config->nodes[test_key(1)] =
      network::NetworkNode{test_key(1), Ipv4Addr::from_u32(0x64400001), "one", {}};
  config->nodes[test_key(2)] =
      network::NetworkNode{test_key(2), Ipv4Addr::from_u32(0x64400002), "two", {}};
  HostnameTable fallback;
  fallback[Ipv4Addr::from_u32(0x64400009)] = {"old", test_key(9)};

  NetworkState net;
  net.retrieval_result = std::shared_ptr<const network::NetworkConfig>(config);
  EXPECT_EQ(node_address_map_for_key(net, test_key(1)).size(), 2u);
  EXPECT_TRUE(node_address_map_for_key(net, test_key(5)).empty());  // not a member, no fallback
  // The fallback is set after the empty result above, so the same lookup for key 5 now shows the
  // second source.
  net.desired_state.hostnames.value = fallback;
  EXPECT_EQ(node_address_map_for_key(net, test_key(5)), fallback);
  // Key 2 is in the definition, which therefore wins over the fallback that is now present too.
  EXPECT_EQ(node_address_map_for_key(net, test_key(2)).at(Ipv4Addr::from_u32(0x64400001)).first,
            "one");
}

TEST(StateCollect, NetworkPeersExceptSelf) {
  network::NetworkConfig config;
  config.nodes[test_key(1)] =
      network::NetworkNode{test_key(1), Ipv4Addr::from_u32(0x64400001), "one", {}};
  config.super_peers = {*network::SuperPeerUrl::parse("https://sp.example")};
  auto alone = network_peers_except_self(test_key(1), config);
  EXPECT_EQ(alone.super_peers.size(), 1u);
  EXPECT_TRUE(alone.others.empty());
  config.nodes[test_key(2)] =
      network::NetworkNode{test_key(2), Ipv4Addr::from_u32(0x64400002), "two", {}};
  EXPECT_EQ(network_peers_except_self(test_key(1), config).others, std::set{test_key(2)});
  // Key 7 is not a node, so even the super peer configured above is withheld.
  auto outsider = network_peers_except_self(test_key(7), config);
  EXPECT_TRUE(outsider.super_peers.empty());
  EXPECT_TRUE(outsider.others.empty());
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
