#include "tavrine-agent/agent/status/report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tavrine-agent/agent/status/verbose_report.hpp"

namespace tavrine_agent::agent::status::report {
namespace {

namespace ip = tavrine_controller_api::ip;

std::filesystem::path golden_dir() {
  return std::filesystem::path(TAVRINE_TEST_DATA_DIR) / "agent" / "status" / "testdata";
}

// Compares with the golden file; TAVRINE_UPDATE_FIXTURES=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& text) {
  auto path = golden_dir() / name;
  const char* update = std::getenv("TAVRINE_UPDATE_FIXTURES");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(text, ss.str()) << name;
}

PubKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return PubKey(b);
}

ip::Ipv4Addr v4(const char* text) {
  return *ip::parse_ipv4(text);
}

ip::SocketAddr sock(const char* text) {
  return *ip::parse_socket_addr(text);
}

AgentStatus fresh_node() {
  AgentStatus s;
  s.version_info = {"1.0.0-rc.5", "0123456789ab", "false", "2026-12-17T09:00:00Z", "false", ""};
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  s.opts.id = tavrine_p2p_proto::identity::Identity::from_keypair(
      tavrine_p2p_proto::identity::keypair_from_seed(seed));
  s.controller = {"https://controller.tavrine.net/api",
                  "https://login.tavrine.net/",
                  std::nullopt,
                  std::nullopt,
                  {ControllerConnectionState::Kind::LoggedOut, ""}};
  s.config_path = "/var/lib/Tavrine/config.toml";
  s.agent_status = ConnectionState::Disconnected;
  return s;
}

NodePeerConnectionInfo connected(const char* remote, std::uint64_t rtt, bool via_masque = false) {
  NodePeerConnectionInfo c;
  c.remote_addr = sock(remote);
  c.state = NodePeerConnectionState::Connected;
  c.preferred = true;
  ConnectionPathInfo p;
  p.id = 1;
  p.remote_addr = c.remote_addr;
  p.via_masque = via_masque;
  p.stats.rtt_ms = rtt;
  c.paths = std::vector<ConnectionPathInfo>{p};
  return c;
}

AgentStatus two_networks() {
  AgentStatus s = fresh_node();
  s.agent_status = ConnectionState::Connected;
  s.ui_version = "0.9.1";
  s.version_info.git_dirty = "true";
  s.controller.display_login_email = "ada@example.com";
  s.controller.connection_status = {ControllerConnectionState::Kind::Ok, ""};
  s.bound_udp_port = 51820;

  SuperPeerInfo sp;
  sp.relay_public_addresses = {sock("198.51.100.9:443")};
  sp.active_masque_transport = SuperPeerTransportKind::Http3;
  s.super_peers["https://eu1.superpeer.tavrine.net/"] = sp;

  // b: direct; c: relayed through the super peer; d: wanted, connecting; e: idle.
  NodePeerInfo b;
  b.set_connections({connected("192.0.2.10:7000", 12)});
  s.node_peers[key(0xbb)] = b;
  NodePeerInfo c;
  c.set_connections({connected("198.51.100.9:443", 48, true)});
  s.node_peers[key(0xcc)] = c;
  NodePeerInfo d;
  d.wanted = true;
  s.node_peers[key(0xdd)] = d;

  NetworkInfo home;
  home.name = "home";
  home.domain = "home.example";
  home.status = {NetworkState::Kind::Ok, ""};
  home.current_state.ip.applied = ip::Ipv4Net{v4("10.20.0.5"), 16};
  HostnameMap hosts;
  hosts[v4("10.20.0.5")] = {"ada", s.opts.id.pk};
  hosts[v4("10.20.0.10")] = {"bob", key(0xbb)};
  hosts[v4("10.20.0.11")] = {"carol-laptop", key(0xcc)};
  hosts[v4("10.20.0.12")] = {"dave", key(0xdd)};
  hosts[v4("10.20.0.13")] = {"eve", key(0xee)};
  home.current_state.hostnames.applied = hosts;
  home.peer_activity[key(0xbb)] = {1500, 250};
  home.peer_activity[key(0xcc)] = {120000, 4000000};
  s.networks["controller://3f9a1c2e-0000-4000-8000-000000000001"] = home;

  NetworkInfo lab;
  lab.status = {NetworkState::Kind::Pending, ""};
  lab.running_from_last_known_config = true;
  lab.dns_disabled_reason =
      network::DnsDisabledReason{network::DnsDisabledReason::Kind::Group, "ops"};
  lab.current_state.ip.applied = ip::Ipv4Net{v4("172.16.1.2"), 24};
  network::EffectiveAccessRule rule;
  rule.direction = network::AccessDirection::In;
  rule.source = ip::Ipv4Net{v4("172.16.1.7"), 32};
  rule.dest = ip::Ipv4Net{v4("172.16.1.2"), 32};
  rule.public_key = key(0xbb);
  rule.action.kind = network::AccessAction::Kind::AllowAll;
  rule.gateway_pool = {key(0xbb)};
  lab.current_state.access_rules.applied =
      network::AccessRuleTable{{{rule.direction, rule.source, rule.dest}, rule}};
  s.networks["https://lab.example/net.toml"] = lab;

  NetworkInfo off;
  off.name = "archive";
  off.disabled = true;
  off.status = {NetworkState::Kind::Ok, ""};
  s.networks["https://old.example/net.toml"] = off;
  return s;
}

AgentStatus error_state() {
  AgentStatus s = fresh_node();
  s.agent_status = ConnectionState::Connected;
  s.controller.shared_secret = "secret";
  s.controller.connection_status = {ControllerConnectionState::Kind::Err,
                                    "controller unreachable: timed out"};
  s.wintun_dll_missing_error =
      "Failed to load C:\\Tavrine\\wintun.dll. Check that the file exists.";
  SuperPeerInfo sp;
  sp.h2.transport.last_connect_error = "connection refused";
  s.super_peers["https://user:pw@sp.example/"] = sp;

  NetworkInfo a;
  a.name = "alpha";
  a.status = {NetworkState::Kind::Pending, ""};
  a.current_state.routes.error = "route exists";
  a.desired_state.ip.applied = ip::Ipv4Net{v4("10.0.0.0"), 16};
  s.networks["controller://00000000-0000-4000-8000-00000000000a"] = a;
  NetworkInfo b;
  b.name = "beta";
  b.status = {NetworkState::Kind::RetrieveConfigError, "HTTP 503"};
  b.desired_state.ip.applied = ip::Ipv4Net{v4("10.0.128.0"), 24};
  s.networks["controller://00000000-0000-4000-8000-00000000000b"] = b;
  NetworkInfo c;
  c.name = "gamma";
  c.status = {NetworkState::Kind::NotAMemberError, ""};
  s.networks["controller://00000000-0000-4000-8000-00000000000c"] = c;
  return s;
}

TEST(StatusReport, DefaultGoldenFiles) {
  expect_golden("default-fresh.txt", render_status(fresh_node()));
  expect_golden("default-two-networks.txt", render_status(two_networks()));
  expect_golden("default-errors.txt", render_status(error_state()));
}

// The two-network snapshot with the verbose parts filled: a super peer with transports and a
// QUIC path, connection details, applied state that differs from the desired one.
AgentStatus detailed() {
  AgentStatus s = two_networks();
  s.update_version = "1.1.0";
  s.tun_device_name = "tavrine";
  s.system_dns_server_ip = v4("10.20.255.254");
  s.portmapping =
      PortmappingState{PortmappingState::Kind::Active, "", sock("203.0.113.50:40000"), 0};
  s.opts.portmapping = {2, 0};
  s.opts.housekeeping_interval = 90500;
  s.controller.shared_secret = "hmac-secret";
  auto& sp = s.super_peers["https://eu1.superpeer.tavrine.net/"];
  sp.h2.transport.signal_stream_ready = true;
  sp.h2.transport.last_connect_error = "signal stream read error: Connection error: timed out";
  sp.h3.transport.last_connect_error = "h3 refused: reason: \"no route\"";
  SuperPeerInfo other;
  other.h2.transport.connect_attempt_in_progress = true;
  other.tunnel_connection.emplace();
  other.tunnel_connection->local_nat_traversal_addresses =
      std::vector<SocketAddr>{sock("192.0.2.1:1")};
  ConnectionPathInfo tp;
  tp.id = 2;
  tp.remote_addr = sock("198.51.100.20:443");
  tp.stats.rtt_ms = 30;
  other.tunnel_connection->paths.push_back(tp);
  s.super_peers["https://user:pw@sp2.example:8443/"] = other;
  auto& c = s.node_peers[key(0xcc)];
  c.relay_candidate_addresses = {sock("198.51.100.9:443")};
  c.set_signal_offer_candidates({sock("192.0.2.44:7000"), sock("198.51.100.9:443")}, {});
  c.next_signal_offer = NextSignalOfferInfo{SignalOfferCadence::Rediscovery, 25000};
  c.connections[0].stable_id = 0xbeef;
  c.connections[0].side = Side::Client;
  c.connections[0].udp_tx = UdpStats{10, 2000, 5};
  NodePeerConnectionInfo closed;
  closed.remote_addr = sock("192.0.2.99:7000");
  closed.state = NodePeerConnectionState::Closed;
  closed.close_reason = ConnectionCloseReason{ConnectionCloseReason::Kind::IdleTimeout, 0, "", ""};
  c.connections.push_back(closed);
  auto& home = s.networks["controller://3f9a1c2e-0000-4000-8000-000000000001"];
  home.desired_state = home.current_state;
  home.desired_state.ip.applied = ip::Ipv4Net{v4("10.20.0.6"), 16};
  network::EffectiveRoute route;
  route.dest = ip::Ipv4Net{v4("192.168.50.0"), 24};
  route.gw = v4("10.20.0.10");
  route.gw_pk = key(0xbb);
  route.pool = {key(0xbb)};
  home.current_state.routes.applied.emplace()[route.dest] = route;
  home.desired_state.routes = home.current_state.routes;
  home.current_state.forwardings.applied.emplace();
  home.desired_state.forwardings = home.current_state.forwardings;
  home.policies.push_back({"admins", "servers,workstations", "tcp/22", "always"});
  home.domain_routes.push_back(
      {"*.corp.example", v4("10.20.0.11"), key(0xcc), "carol-laptop.home.example"});
  home.ignored_destinations = {ip::IpNet{ip::Ipv4Net{v4("10.20.9.0"), 24}}};
  return s;
}

TEST(StatusReport, VerboseGoldenFiles) {
  expect_golden("verbose-fresh.txt", render_verbose_status(fresh_node(), false));
  expect_golden("verbose-two-networks.txt", render_verbose_status(detailed(), false));
  expect_golden("verbose-errors.txt", render_verbose_status(error_state(), false));
}

TEST(StatusReport, VerboseShowsSecretsOnlyWhenAsked) {
  AgentStatus s = detailed();
  std::string hidden = render_verbose_status(s, false);
  std::string shown = render_verbose_status(s, true);
  for (const std::string& secret :
       {s.opts.id.sk.to_hex(), std::string("hmac-secret"), std::string("user:pw")}) {
    EXPECT_EQ(hidden.find(secret), std::string::npos) << secret;
    EXPECT_NE(shown.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(hidden.find("https://****:****@sp2.example:8443/"), std::string::npos);
}

TEST(StatusReport, VerboseValueTexts) {
  EXPECT_EQ(format_duration_ms(0), "0s");
  EXPECT_EQ(format_duration_ms(30000), "30s");
  EXPECT_EQ(format_duration_ms(90500), "1m 30s 500ms");
  EXPECT_EQ(format_duration_ms(86400000), "1day");
  EXPECT_EQ(format_duration_ms(172800000), "2days");
  EXPECT_EQ(simplify_connect_error("signal stream read error: Connection error: timed out"),
            "timed out");
  EXPECT_EQ(simplify_connect_error("closed: reason: \"peer gone\" (code 3)"), "peer gone");
  EXPECT_EQ(format_address_list({}), "\u2014");
}

TEST(StatusReport, ErrorLinesFollowTheAgentState) {
  AgentStatus s = error_state();
  s.agent_status = ConnectionState::Disconnected;
  auto errors = report_errors(s);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front(), "controller unreachable: timed out");
  s.agent_status = ConnectionState::Connected;
  EXPECT_EQ(report_errors(s).front(), "controller unreachable: timed out");
  AgentStatus one = fresh_node();
  one.wintun_dll_missing_error = "missing";
  EXPECT_NE(render_status(one).find("  Errors: missing\n"), std::string::npos);
}

TEST(StatusReport, ValueTexts) {
  const std::string dash = "\u2014";
  struct Case {
    std::optional<std::uint64_t> ms;
    const char* ago;
  } cases[] = {{std::nullopt, "\u2014"}, {99999, "99999 ms"}, {100000, "100 s"},
               {3599999, "3599 s"},      {3600000, "60 min"}, {86399999, "1439 min"},
               {86400000, "1 d"}};
  for (const auto& c : cases) EXPECT_EQ(format_ago(c.ms), c.ago);
  EXPECT_EQ(format_until(0), "due");
  EXPECT_EQ(format_until(5000), "in 5000 ms");
  EXPECT_EQ(format_until(std::nullopt), dash);
  EXPECT_EQ(format_endpoint(sock("[::ffff:10.0.0.1]:7000")), "10.0.0.1:7000");
  EXPECT_EQ(format_endpoint(sock("[2001:db8::1]:7000")), "[2001:db8::1]:7000");
  EXPECT_EQ(super_peer_short_name("https://eu1.superpeer.tavrine.net/"), "eu1");
  EXPECT_EQ(super_peer_short_name("https://sp.example:8443/"), "sp.example");
  EXPECT_EQ(super_peer_short_name("not a url"), "not a url");
}

TEST(StatusReport, ActivePathAndPeerKinds) {
  NodePeerConnectionInfo c = connected("192.0.2.1:1", 5);
  ConnectionPathInfo abandoned;
  abandoned.id = 0;
  abandoned.local_status = PathStatus::Available;
  abandoned.last_abandon_reason = "gone";
  ConnectionPathInfo backup;
  backup.id = 9;
  backup.local_status = PathStatus::Backup;
  c.paths = std::vector<ConnectionPathInfo>{abandoned, backup};
  EXPECT_EQ(select_active_path(c)->id, 9u);

  PeerIndex index;
  NodePeerInfo closed;
  NodePeerConnectionInfo cc;
  cc.state = NodePeerConnectionState::Closed;
  closed.set_connections({cc});
  EXPECT_EQ(summarize_node_peer(closed, index).kind, PeerLinkKind::Idle);
  closed.wanted = true;
  EXPECT_EQ(summarize_node_peer(closed, index).kind, PeerLinkKind::Connecting);
  NodePeerInfo pending;
  NodePeerConnectionInfo pc;
  pc.state = NodePeerConnectionState::Connected;
  pc.remote_addr = sock("192.0.2.8:9");
  pending.set_connections({pc});
  auto row = format_path_summary("", "", ip::Ipv4Addr{}, {}, &pending, index);
  EXPECT_EQ(row.kind, "Pending");
  EXPECT_EQ(row.rtt, "\u2014");
  EXPECT_EQ(row.path, "192.0.2.8:9");
  // A relay candidate met under its IPv4-mapped form counts as tunneled.
  NodePeerInfo mapped;
  mapped.relay_candidate_addresses = {sock("203.0.113.4:1")};
  mapped.set_connections({connected("[::ffff:203.0.113.4]:5", 3)});
  auto s = summarize_node_peer(mapped, index);
  EXPECT_EQ(s.kind, PeerLinkKind::Relayed);
  // A path through this node's own tunnel face shows the peer's address behind the face and the
  // super peer of that face, also when the status knows no super peer by that address.
  NodePeerInfo tunneled;
  auto tc = connected("203.0.113.1:40002", 7, true);
  (*tc.paths)[0].masque_proxy = "https://sp1.test/";
  tunneled.set_connections({tc});
  auto trow = format_path_summary("", "", ip::Ipv4Addr{}, {}, &tunneled, index);
  EXPECT_EQ(trow.kind, "Relayed");
  EXPECT_EQ(trow.path, "203.0.113.1:40002 via sp1.test");
}

}  // namespace
}  // namespace tavrine_agent::agent::status::report
