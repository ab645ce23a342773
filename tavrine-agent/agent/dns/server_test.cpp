/*
 * Checks how the DNS server builds, keeps and replaces its catalog, how the upstream list is
 * filtered, and how shutdown reaches the receiver. The catalog tests turn definition text into a
 * table of networks, pass it to `update_catalog` as node 1 and inspect the snapshot from
 * `catalog()`. A rebuild shows in the returned `CatalogUpdate` or in the snapshot being a
 * different object. An exit sink or upstream list set before the first update takes part in that
 * first build.
 */
#include "tavrine-agent/agent/dns/server.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace server_test {

using testing::key;
using testing::key_hex;
namespace ip = tavrine_controller_api::ip;

// Node 1 is in group `office` and node 2 in none, which decides the zones node 1 can see. `extra`
// lands between the `network` key and the first `[[node]]`, so it can open tables of its own such
// as `[dns]`.
std::string definition(std::string_view extra = "") {
  return fmt::format(R"(network = "10.20.0.0/24"
{}
[[node]]
pk = "{}"
ip = "10.20.0.1"
hostname = "h1"
groups = ["office"]
[[node]]
pk = "{}"
ip = "10.20.0.2"
hostname = "h2"
)",
                     extra, key_hex(1), key_hex(2));
}

// The network routes all IPv4 traffic through node 2.
void select_exit(NetworkState& st) {
  network::EffectiveRouteTable routes;
  for (auto half : {network::Ipv4Net{ip::Ipv4Addr{}, 1},
                    network::Ipv4Net{ip::Ipv4Addr::from_u32(0x80000000u), 1}})
    routes.emplace(
        half, network::EffectiveRoute{{key(2)}, key(2), ip::Ipv4Addr::from_u32(0x0a140002), half});
  st.desired_state.routes.value = std::move(routes);
}

NameServerConfig server_at(std::string_view text) {
  return NameServerConfig{
      *ip::parse_ip(text),
      {{Protocol::Udp, 53, std::nullopt, {}}, {Protocol::Tcp, 53, std::nullopt, {}}},
      true};
}

// What answers at the root: "none", "upstream", "exit" or "forward".
std::string root_of(DnsServer& server) {
  auto catalog = server.catalog();
  const ZoneHandlers* h = catalog->catalog().find(Name::root());
  if (!h || !h->front()->origin().is_root()) return "none";
  auto fwd = std::dynamic_pointer_cast<ForwardZoneHandler>(h->front());
  if (!fwd) return "other";
  if (std::dynamic_pointer_cast<ExitDnsRuntimeProvider>(fwd->runtime())) return "exit";
  if (fwd->servers().size() == 1 && fwd->servers()[0].ip.to_string() == "192.0.2.53")
    return "forward";
  return "upstream";
}

ExitDnsSink sink() {
  // `rx` is dropped on return, so nothing reads the events; the tests only need a sink to be
  // present.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  return ExitDnsSink{std::make_shared<ExitDnsState>(), std::move(tx)};
}

TEST(DnsCatalogBuild, TheRootGoesToTheFirstRuleThatApplies) {
  const std::string root_server = R"([[dns.server]]
addrs = ["192.0.2.53"]
domains = ["."]
)";
  struct Case {
    const char* name;
    bool root_forward, exit, with_sink, upstream;
    std::string root;
    const char* warning;
  };
  // With an exit node selected but no sink, the root stays empty even though an upstream server is
  // set: there is a warning but no fallback. The forward-zone case has every input present, so it
  // shows the precedence.
  const std::vector<Case> cases = {
      {"upstream servers", false, false, false, true, "upstream", nullptr},
      {"no upstream", false, false, false, false, "none", nullptr},
      {"forward zone for the root wins over the exit node", true, true, true, true, "forward",
       nullptr},
      {"exit node without a sink", false, true, false, true, "none", "no exit-DNS sink is wired"},
      {"exit node with a sink", false, true, true, true, "exit", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    DnsServer server({}, std::nullopt);
    if (c.upstream) server.set_upstream_servers({server_at("192.0.2.1")});
    if (c.with_sink) server.set_exit_dns(sink());
    auto st =
        testing::network_from(definition(c.root_forward ? "[dns]\n" + root_server : ""), key(1));
    if (c.exit) select_exit(st);
    auto networks = testing::networks_of({{"file:///a.toml", st}});
    // This checks only that the update succeeded; `Changed` and `Unchanged` would both pass.
    ASSERT_TRUE(server.update_catalog(key(1), networks));
    EXPECT_EQ(root_of(server), c.root);
    if (c.warning) {
      EXPECT_EQ(log.matching(c.warning).size(), 1u);
    }
  }
}

TEST(DnsCatalogBuild, ExitNodeTransitionsAreLoggedOnce) {
  tavrine_p2p_proto::testing::LogCapture log;
  DnsServer server({}, std::nullopt);
  server.set_exit_dns(sink());
  auto st = testing::network_from(definition(), key(1));
  auto plain = testing::networks_of({{"file:///a.toml", st}});
  // `plain` already holds a copy of `st`, so selecting the exit now affects only `exit`.
  select_exit(st);
  auto exit = testing::networks_of({{"file:///a.toml", st}});
  ASSERT_TRUE(server.update_catalog(key(1), exit));
  ASSERT_TRUE(server.update_catalog(key(1), exit));       // unchanged: no rebuild
  server.set_upstream_servers({server_at("192.0.2.9")});  // a rebuild with the same selection
  ASSERT_TRUE(server.update_catalog(key(1), plain));
  // Two catalogs are built with the exit selected, the first one and the one for the new upstream
  // server, but only the transition is logged.
  EXPECT_EQ(log.matching("Exit node active").size(), 1u);
  EXPECT_EQ(log.matching("Exit node deselected").size(), 1u);
  EXPECT_EQ(log.matching("moved to another gateway").size(), 0u);
}

TEST(UpstreamServers, SystemListFallbackAndRebuilds) {
  // A link-local address alone leaves no usable server, so two fallback servers, IPv4 first and
  // then IPv6, take its place.
  auto fallback = upstream_server_list({server_at("fe80::1")});
  EXPECT_TRUE(fallback.fallback);
  ASSERT_EQ(fallback.servers.size(), 2u);
  EXPECT_TRUE(fallback.servers[0].ip.is_v4());
  EXPECT_FALSE(fallback.servers[1].ip.is_v4());
  // With usable servers beside it, the link-local entry is just dropped: three go in, two come
  // out, and the IPv4 one now leads.
  auto kept = upstream_server_list(
      {server_at("fe80::1"), server_at("192.0.2.1"), server_at("2001:db8::1")});
  EXPECT_FALSE(kept.fallback);
  ASSERT_EQ(kept.servers.size(), 2u);
  EXPECT_EQ(kept.servers[0].ip.to_string(), "192.0.2.1");

  DnsServer server({}, std::nullopt);
  // Before the first build the list is only stored.
  server.set_upstream_servers({server_at("192.0.2.1"), server_at("192.0.2.2")});
  EXPECT_EQ(server.catalog()->catalog().size(), 0u);
  auto networks =
      testing::networks_of({{"file:///a.toml", testing::network_from(definition(), key(1))}});
  ASSERT_TRUE(server.update_catalog(key(1), networks));
  // Keeping `built` lets the checks below compare the catalog objects themselves: the same pointer
  // means no rebuild.
  auto built = server.catalog();
  server.set_upstream_servers({server_at("192.0.2.1"), server_at("192.0.2.2")});
  EXPECT_EQ(server.catalog(), built);  // the same list: no rebuild
  server.set_upstream_servers({server_at("192.0.2.2"), server_at("192.0.2.1")});
  EXPECT_NE(server.catalog(), built);  // the same addresses in another order
}

// The rebuild for new upstream servers works from what the server kept of the networks, not from
// the networks themselves: it must serve the same zones and the same exit node.
TEST(UpstreamServers, ARebuildServesWhatTheNetworksGave) {
  DnsServer server({}, std::nullopt);
  server.set_exit_dns(sink());
  auto st = testing::network_from(definition(), key(1));
  select_exit(st);
  auto networks = testing::networks_of({{"file:///a.toml", st}});
  ASSERT_TRUE(server.update_catalog(key(1), networks));
  auto built = server.catalog();
  ASSERT_EQ(root_of(server), "exit");
  // The definition sets no domain, so the node names live under the default one; the trailing dot
  // makes the name fully qualified.
  auto origin = Name::parse(std::string(network_state::kDefaultNodeDomain) + ".");
  ASSERT_TRUE(origin);
  ASSERT_TRUE(built->catalog().find(*origin));
  server.set_upstream_servers({server_at("192.0.2.7")});
  EXPECT_NE(server.catalog(), built);
  EXPECT_EQ(server.catalog()->catalog().size(), built->catalog().size());
  EXPECT_EQ(root_of(server), "exit");
  EXPECT_TRUE(server.catalog()->catalog().find(*origin));
}

TEST(CatalogUpdate, RebuildsOnlyWhenAnInputChanged) {
  DnsServer server({}, std::nullopt);
  Networks empty;
  // Nothing recorded and nothing there: unchanged, and the catalog stays empty.
  EXPECT_EQ(*server.update_catalog(key(1), empty), CatalogUpdate::Unchanged);

  auto networks =
      testing::networks_of({{"file:///a.toml", testing::network_from(definition(), key(1))}});
  EXPECT_EQ(*server.update_catalog(key(1), networks), CatalogUpdate::Changed);
  // The host names now count as applied.
  auto& st = networks.begin()->second;
  EXPECT_EQ(st.applied_state.hostnames, st.desired_state.hostnames);
  EXPECT_EQ(*server.update_catalog(key(1), networks), CatalogUpdate::Unchanged);

  struct Case {
    const char* name;
    std::function<void(NetworkState&)> change;
    CatalogUpdate expected;
  };
  // The cases run in order on the same server and networks, so each starts from what the one
  // before left. Moving a case changes the starting state of those after it.
  const std::vector<Case> cases = {
      {"desired host names",
       [](NetworkState& s) {
         s.desired_state.hostnames.value->erase(s.desired_state.hostnames.value->begin());
       },
       CatalogUpdate::Changed},
      {"host-name text only", [](NetworkState& s) { s.desired_state.hostnames.error = "x"; },
       CatalogUpdate::Changed},
      {"domain", [](NetworkState& s) { s.domain = "corp.example"; }, CatalogUpdate::Changed},
      {"a zone this node cannot see",
       [](NetworkState& s) {
         // The fresh state would lose the domain the previous case set, and that alone would count
         // as a change.
         auto domain = s.domain;
         s = testing::network_from(definition(R"([[dns.zone]]
name = "lab.example"
groups = ["lab"]
)"),
                                   key(1));
         s.domain = domain;
         // The fresh state brings back the host name an earlier case erased and has none applied
         // yet. Marking the desired ones as applied leaves the unseen zone as the difference under
         // test.
         s.applied_state.hostnames = s.desired_state.hostnames;
       },
       CatalogUpdate::Unchanged},
      {"a zone it sees",
       [](NetworkState& s) {
         s = testing::network_from(definition(R"([[dns.zone]]
name = "office.example"
groups = ["office"]
)"),
                                   key(1));
         s.applied_state.hostnames = s.desired_state.hostnames;
       },
       CatalogUpdate::Changed},
      {"exit selection", [](NetworkState& s) { select_exit(s); }, CatalogUpdate::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = networks.begin()->second;
    c.change(s);
    EXPECT_EQ(*server.update_catalog(key(1), networks), c.expected);
    // A second call with the same input must find nothing to do, which shows that the first one
    // recorded what it saw.
    EXPECT_EQ(*server.update_catalog(key(1), networks), CatalogUpdate::Unchanged);
  }
}

TEST(DnsServerHandle, ShutdownSignalsOnceAndClosesTheQueue) {
  DnsServer server({}, std::nullopt);
  auto parts = server.take_receiver();
  ASSERT_TRUE(parts);
  EXPECT_FALSE(server.take_receiver());
  server.shutdown();
  server.shutdown();
  EXPECT_TRUE(parts->shutdown.try_recv());
  // The error is `disconnected`, not an empty queue: the second `shutdown` sent no further signal,
  // and the sending side is gone.
  EXPECT_EQ(parts->shutdown.try_recv().error(), runtime::mpsc::TryRecvError::disconnected);
}

}  // namespace server_test
}  // namespace tavrine_agent::agent::dns
