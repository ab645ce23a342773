#include "tavrine-agent/agent/status/agent_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/dynamic_dns.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"

namespace tavrine_agent::agent::status {
namespace {

namespace ip = tavrine_controller_api::ip;

NodePeerConnectionInfo conn(std::uint16_t port, bool preferred) {
  NodePeerConnectionInfo c;
  c.remote_addr.port = port;
  c.preferred = preferred;
  return c;
}

TEST(AgentStatusModel, ConnectionChoiceAndCandidateLists) {
  NodePeerInfo none;
  none.set_connections({});
  EXPECT_FALSE(none.connection);
  NodePeerInfo unflagged;
  unflagged.set_connections({conn(1, false), conn(2, false)});
  EXPECT_EQ(unflagged.connection->remote_addr.port, 1);
  EXPECT_EQ(unflagged.connections.size(), 2u);
  NodePeerInfo two;
  two.set_connections({conn(1, false), conn(2, true), conn(3, true)});
  EXPECT_EQ(two.connection->remote_addr.port, 2);

  auto a = *ip::parse_socket_addr("10.0.0.1:5");
  auto b = *ip::parse_socket_addr("[::1]:5");
  auto c = *ip::parse_socket_addr("10.0.0.1:4");
  NodePeerInfo n;
  n.set_signal_offer_candidates({b, a, b, c}, {});
  EXPECT_EQ(n.signal_offer_tx_candidate_addresses, (std::vector<SocketAddr>{c, a, b}));

  for (auto [dirty, want] : {std::pair{"true", "abc-dirty"}, {"TRUE", "abc"}, {"false", "abc"}}) {
    BuildInfo info;
    info.git_commit = "abc";
    info.git_dirty = dirty;
    EXPECT_EQ(info.commit_text(), want);
  }
}

TEST(StatusFromConfig, EnvironmentAndDefaults) {
  config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
  struct Case {
    const char* port;
    std::optional<std::uint16_t> want;
  } ports[] = {{"+51820", 51820},
               {" 51820", std::nullopt},
               {"-1", std::nullopt},
               {"70000", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : ports) {
    ::setenv("TAVRINE_UDP_PORT", c.port, 1);
    EXPECT_EQ(status_from_config(cfg, "p").opts.udp_port, c.want) << c.port;
  }
  ::unsetenv("TAVRINE_UDP_PORT");
  ::setenv("TAVRINE_UDP_ADDRS", "10.0.0.1 fd00::1", 1);
  EXPECT_EQ(status_from_config(cfg, "p").opts.udp_addrs.size(), 2u);
  ::setenv("TAVRINE_UDP_ADDRS", "10.0.0.1 nope", 1);
  EXPECT_TRUE(status_from_config(cfg, "p").opts.udp_addrs.empty());
  ::unsetenv("TAVRINE_UDP_ADDRS");

  auto s = status_from_config(cfg, "/etc/config.toml");
  EXPECT_EQ(s.opts.portmapping, (std::vector<std::uint8_t>{1, 2, 0}));
  EXPECT_EQ(s.controller.url, config::kDefaultControllerUrl);
  EXPECT_EQ(s.controller.auth_url, config::kDefaultAuthUrl);
  EXPECT_EQ(s.controller.connection_status.kind, ControllerConnectionState::Kind::LoggedOut);
  EXPECT_EQ(s.agent_status, ConnectionState::Disconnected);
  EXPECT_EQ(s.config_path, "/etc/config.toml");
  EXPECT_TRUE(s.ui_notifications_enabled);
  EXPECT_FALSE(s.bound_udp_port);
  EXPECT_FALSE(s.login_status);
  EXPECT_TRUE(s.networks.empty());

  cfg.controller.emplace().shared_secret = config::SecretString(std::string_view("s"));
  EXPECT_EQ(status_from_config(cfg, "p").controller.connection_status.kind,
            ControllerConnectionState::Kind::Initializing);
}

// The node names of a network's status come from the definition this node is in, whatever was
// applied; without such a definition from the names last wanted; else the table is empty.
TEST(StatusFromAgent, NodeHostnamesFollowTheDefinitionThisNodeIsIn) {
  config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
  const network::PubKey me = cfg.identity.pk;
  const network::PubKey other = *network::PubKey::from_str(std::string(64, 'f'));
  auto definition = [&](const network::PubKey& first) {
    auto text = fmt::format(
        "network = \"10.7.0.0/24\"\nnode = [\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n"
        "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"gw\" }},\n]\n",
        first.to_string(), other.to_string());
    auto c = network::network_config_from_toml(text);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::make_shared<const network::NetworkConfig>(std::move(*c));
  };
  auto addr = [](const char* t) { return *ip::parse_ipv4(t); };
  const HostnameTable stale = {{addr("10.7.0.5"), {"old", other}}};
  const HostnameTable wanted = {{addr("10.7.0.6"), {"wanted", other}}};
  const HostnameMap from_definition = {{addr("10.7.0.1"), {"me", me}},
                                       {addr("10.7.0.9"), {"gw", other}}};
  const HostnameMap from_wanted = {{addr("10.7.0.6"), {"wanted", other}}};
  auto stranger = *network::PubKey::from_str(std::string(64, '1'));
  struct Case {
    const char* what;
    RetrievalResult retrieved;
    std::optional<HostnameTable> desired;
    HostnameMap want;
  } cases[] = {
      {"definition lists this node", definition(me), wanted, from_definition},
      {"definition without this node", definition(stranger), wanted, from_wanted},
      {"fetch failed", std::make_shared<const AgentError>(AgentError::wrapped("gone")), wanted,
       from_wanted},
      {"nothing yet", std::monostate{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto agent = AgentHandle::create(cfg, runtime::CancellationToken());
    auto u = *base::Url::parse("file:///n.toml");
    {
      auto g = lock_state(agent.shared(), "test");
      g->node = std::make_shared<components::BoundEndpoint>();
      agent::NetworkState st;
      st.retrieval_result = c.retrieved;
      st.desired_state.hostnames.value = c.desired;
      st.applied_state.hostnames.value = stale;
      g->insert_network(network::Network(u, std::nullopt), std::move(st));
    }
    // The snapshot reads the runtime's clock.
    runtime::ManualRuntime rt;
    auto s = rt.run_until(
        [&]() -> runtime::Task<AgentStatus> { co_return status_from_agent(agent, "p"); }());
    ASSERT_TRUE(s.networks.contains(std::string(u.href())));
    const auto& n = s.networks.at(std::string(u.href()));
    ASSERT_TRUE(n.node_hostnames);
    EXPECT_EQ(*n.node_hostnames, c.want);
  }
}

// The policies that concern this node, the domain resources it reaches and the destinations it
// never dials come from the definition, those it serves from the DNS forwarder, ordered; a
// disabled network shows none.
TEST(StatusFromAgent, PoliciesAndDomainRoutesComeFromTheDefinition) {
  config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
  const network::PubKey me = cfg.identity.pk;
  const network::PubKey gw = *network::PubKey::from_str(std::string(64, 'f'));
  auto text = fmt::format(
      "network = \"10.7.0.0/24\"\ndomain = \"lab.example\"\nnode = [\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\", groups = [\"dev\"] }},\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"gw\", groups = [\"lan\"] }},\n]\n"
      "[[resource]]\ndest = \"*.corp.example\"\ngw = \"{}\"\ngroups = [\"lan\"]\n"
      "[[resource]]\ndest = \"wiki.home.example\"\ngw = \"{}\"\ngroups = [\"wiki\"]\n"
      "[[policy]]\nsource_groups = [\"ops\", \"dev\"]\ndestination_groups = [\"lan\"]\n"
      "rule = [{{ protocol = \"tcp\", ports = \"22\" }}]\n"
      "[[policy]]\nsource_groups = [\"lan\"]\ndestination_groups = [\"lan\"]\n"
      "[[policy]]\nsource_groups = [\"lan\"]\ndestination_groups = [\"wiki\"]\n"
      "[[p2p.exclusion]]\ndestinations = [\"10.9.0.0/16\", \"fd00::/8\"]\n"
      "[[p2p.exclusion]]\ndestinations = [\"10.8.0.0/16\", \"10.9.0.0/16\"]\n"
      "[[p2p.exclusion]]\ndestinations = [\"172.16.0.0/12\"]\ngroups = [\"ops\"]\n",
      me.to_string(), gw.to_string(), gw.to_string(), me.to_string());
  auto parsed = network::network_config_from_toml(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  auto definition = std::make_shared<const network::NetworkConfig>(std::move(*parsed));
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    auto agent = AgentHandle::create(cfg, runtime::CancellationToken());
    auto u = *base::Url::parse("file:///n.toml");
    {
      auto g = lock_state(agent.shared(), "test");
      g->node = std::make_shared<components::BoundEndpoint>();
      agent::NetworkState st;
      st.retrieval_result = definition;
      st.domain = "lab.example";
      network::Network net(u, std::nullopt);
      net.disabled = disabled;
      g->insert_network(std::move(net), std::move(st));
      // What the DNS forwarder serves, here and in another network.
      auto forwarding = std::make_shared<components::ForwardingSnapshot>();
      forwarding->entries.push_back({std::string(u.href()), "wiki.home.example", {}});
      forwarding->entries.push_back({"file:///other.toml", "other.example", {}});
      g->forwarding_snapshot = std::move(forwarding);
    }
    runtime::ManualRuntime rt;
    auto s = rt.run_until(
        [&]() -> runtime::Task<AgentStatus> { co_return status_from_agent(agent, "p"); }());
    const auto& n = s.networks.at(std::string(u.href()));
    if (disabled) {
      EXPECT_TRUE(n.policies.empty());
      EXPECT_TRUE(n.domain_routes.empty());
      EXPECT_TRUE(n.ignored_destinations.empty());
      continue;
    }
    // The lan-to-lan policy does not concern this node.
    ASSERT_EQ(n.policies.size(), 2u);
    EXPECT_EQ(n.policies[0].source_groups, "dev,ops");
    EXPECT_EQ(n.policies[0].destination_groups, "lan");
    EXPECT_EQ(n.policies[0].rules, "tcp ports 22 (both ways)");
    EXPECT_EQ(n.policies[1].destination_groups, "wiki");
    EXPECT_EQ(n.policies[1].rules, "All protocols");
    // The resource this node serves itself has its own address as the gateway.
    const std::vector<DomainRouteInfo> routes = {
        {"*.corp.example", *ip::parse_ipv4("10.7.0.9"), gw, "gw.lab.example"},
        {"wiki.home.example", *ip::parse_ipv4("10.7.0.1"), me, "me.lab.example"},
    };
    EXPECT_EQ(n.domain_routes, routes);
    std::vector<std::string> ignored;
    for (const auto& d : n.ignored_destinations) ignored.push_back(d.to_string());
    EXPECT_EQ(ignored, (std::vector<std::string>{"10.8.0.0/16", "10.9.0.0/16", "fd00::/8"}));
  }
}

// The routes learned from domain-resource answers are part of what a network wants, so that
// once the router has them its current and desired routes agree; another network shows none.
TEST(StatusFromAgent, LearnedDomainResourceRoutesAreWanted) {
  config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
  const network::PubKey gw = *network::PubKey::from_str(std::string(64, 'f'));
  const auto u = *base::Url::parse("file:///n.toml"), other = *base::Url::parse("file:///m.toml");
  const auto gw_ip = *ip::parse_ipv4("10.7.0.9");
  const network::Ipv4Net lan{*ip::parse_ipv4("10.9.0.0"), 16};
  const network::Ipv4Net learned{*ip::parse_ipv4("192.0.2.20"), 32};
  auto agent = AgentHandle::create(cfg, runtime::CancellationToken());
  {
    auto g = lock_state(agent.shared(), "test");
    g->node = std::make_shared<components::BoundEndpoint>();
    for (const auto& url : {u, other}) {
      agent::NetworkState st;
      st.desired_state.routes.value.emplace();
      st.desired_state.routes.value->emplace(lan, network::EffectiveRoute{{gw}, gw, gw_ip, lan});
      st.applied_state.routes = st.desired_state.routes;
      if (url == u)
        st.applied_state.routes.value->emplace(learned,
                                               network::EffectiveRoute{{gw}, gw, gw_ip, learned});
      g->insert_network(network::Network(url, std::nullopt), std::move(st));
    }
    dynamic_dns::apply_dynamic_client_routes(
        g->client_routes, std::nullopt, {learned},
        {std::string(u.href()), "corp.example", 1, "www.corp.example", gw, gw_ip,
         *ip::parse_ipv4("10.7.0.1")});
  }
  runtime::ManualRuntime rt;
  auto s = rt.run_until(
      [&]() -> runtime::Task<AgentStatus> { co_return status_from_agent(agent, "p"); }());
  const auto& n = s.networks.at(std::string(u.href()));
  const auto destinations = [](const AppliedStatus<network::EffectiveRouteTable>& routes) {
    std::vector<std::string> out;
    if (routes.applied)
      for (const auto& [dest, r] : *routes.applied)
        out.push_back(fmt::format("{} via {}", dest.to_string(), r.gw.to_string()));
    return out;
  };
  const std::vector<std::string> both = {"10.9.0.0/16 via 10.7.0.9", "192.0.2.20/32 via 10.7.0.9"};
  EXPECT_EQ(destinations(n.desired_state.routes), both);
  EXPECT_EQ(destinations(n.current_state.routes), both);
  EXPECT_EQ(n.desired_state.routes.applied->at(learned).gw_pk, gw);
  EXPECT_EQ(destinations(s.networks.at(std::string(other.href())).desired_state.routes),
            std::vector<std::string>{"10.9.0.0/16 via 10.7.0.9"});
}

}  // namespace
}  // namespace tavrine_agent::agent::status
