/*
 * Checks reconcile_network_config with small TOML definitions that are parsed by the real parser.
 * One test walks a table of starting statuses and retrieval results and compares the outcome; the
 * other feeds results back into the inputs to follow name, domain and DNS over several runs. Both
 * see the agent as the node with key kMe.
 */
#include "tavrine-agent/agent/reconcile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::reconcile {
namespace {

using K = NetworkStatus::Kind;
constexpr std::string_view kMe = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr std::string_view kOther =
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

// The text must be a valid key, as the parse result is dereferenced unchecked.
network::PubKey key(std::string_view hex) {
  return *network::PubKey::from_str(hex);
}

// Leaving out this node's entry gives a definition that is valid but makes the agent a non-member.
std::shared_ptr<const network::NetworkConfig> definition(std::string_view extra = {},
                                                         bool with_me = true) {
  std::string text = "network = \"10.7.0.0/24\"\nname = \"lab\"\n";
  // Has to go in before the node tables: in TOML, a key written after a table header belongs to
  // that table.
  text += extra;
  if (with_me)
    text += fmt::format("[[node]]\npk = \"{}\"\nip = \"10.7.0.1\"\nhostname = \"me\"\n", kMe);
  text += fmt::format("[[node]]\npk = \"{}\"\nip = \"10.7.0.2\"\nhostname = \"peer\"\n", kOther);
  auto cfg = network::network_config_from_toml(text);
  EXPECT_TRUE(cfg) << cfg.error().to_string();
  return std::make_shared<const network::NetworkConfig>(std::move(*cfg));
}

base::Url url() {
  return *base::Url::parse("https://c.example/n.toml");
}

NetworkSettings running() {
  NetworkSettings s;
  s.address.value = OverlayAddress{network::Ipv4Addr::from_u32(0x0a070001), 24};
  return s;
}

// The status transitions, and what each outcome does to the desired state and the peers.
TEST(ReconcileNetworkConfig, StatusAndDesiredStateByOutcome) {
  struct Case {
    std::string name;
    bool disabled = false;
    bool removal = false;
    K before = K::Initializing;
    RetrievalResult result;
    K after;
    // Checked only when true; false does not assert that the settings differ.
    bool keeps_running;  // the desired state stays the running one
    // True both for settings that were kept and for settings rebuilt from a definition; false
    // means they were emptied.
    bool has_address;
  };
  auto failed = std::make_shared<const AgentError>(AgentError::wrapped("unreachable"));
  // The rows cover each kind of retrieval result. In "good after an error" the status goes from
  // RetrieveConfigError to Pending, while "good after not a member" keeps its error although the
  // node is listed.
  const Case cases[] = {
      {"nothing yet", false, false, K::Pending, std::monostate{}, K::Pending, true, true},
      {"enabled again", false, false, K::Disabled, std::monostate{}, K::Initializing, true, true},
      {"retrieval error", false, false, K::Ok, failed, K::RetrieveConfigError, true, true},
      {"error while disabled", true, false, K::Ok, failed, K::Disabled, false, false},
      {"good after an error", false, false, K::RetrieveConfigError, definition(), K::Pending, false,
       true},
      {"good after not a member", false, false, K::NotAMemberError, definition(),
       K::NotAMemberError, false, true},
      {"good stays ok", false, false, K::Ok, definition(), K::Ok, false, true},
      {"not a member", false, false, K::Ok, definition({}, false), K::NotAMemberError, false,
       false},
      {"marked for removal", false, true, K::Ok, definition(), K::Ok, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::Network net(url(), std::nullopt);
    net.disabled = c.disabled;
    // Same name as in the definition, so these rows involve no rename.
    net.name = "lab";
    NetworkState st;
    st.status = {c.before, {}};
    st.desired_state = running();
    // A key to start with, so that clearing the set can be observed.
    st.super_peer_keys = {key(kOther)};
    st.retrieval_result = c.result;
    ReconcileInputs in;
    in.node = key(kMe);
    in.marked_for_removal = c.removal;
    auto r = reconcile_network_config(net, st, in);
    EXPECT_EQ(r.status.kind, c.after) << r.status.text;
    EXPECT_EQ(r.desired_state.address.value.has_value(), c.has_address);
    if (c.keeps_running) {
      EXPECT_TRUE(network_settings_eq(r.desired_state, running()));
    }
    if (c.after == K::Disabled || c.removal) {
      EXPECT_TRUE(r.super_peer_keys.empty());
    }
    // Selected by the row's name, so renaming that row would silently drop these checks. The one
    // key left shows that a failed retrieval keeps the peers.
    if (c.name == "retrieval error") {
      EXPECT_EQ(r.status.text, "unreachable");
      EXPECT_EQ(r.super_peer_keys.size(), 1u);
    }
  }
}

// The log capture spans the whole test, so the counts below include messages from every earlier
// run.
TEST(ReconcileNetworkConfig, NameDomainAndDns) {
  tavrine_p2p_proto::testing::LogCapture log;
  network::Network net(url(), std::nullopt);
  NetworkState st;
  // The spaces, capitals and final dot are there to be normalised: the result must be
  // "corp.example".
  st.retrieval_result = definition("domain = \"  Corp.Example. \"\n");
  ReconcileInputs in;
  in.node = key(kMe);
  auto r = reconcile_network_config(net, st, in);
  EXPECT_TRUE(r.name_changed);
  EXPECT_EQ(r.name, "lab");
  EXPECT_EQ(r.domain, "corp.example");
  EXPECT_TRUE(r.desired_state.hostnames.value);
  EXPECT_EQ(log.matching("Network name changed from 'None' to 'Some(\"lab\")'").size(), 1u);

  // Renamed once: the next run with the new name reports nothing.
  net.name = r.name;
  // Feeds the first result back, as if it had been stored, so name and domain now equal what the
  // definition gives.
  st.domain = r.domain;
  EXPECT_FALSE(reconcile_network_config(net, st, in).name_changed);

  // DNS off in the agent: no host names, reason local.
  in.dns = DnsDecision::Off;
  auto off = reconcile_network_config(net, st, in);
  EXPECT_FALSE(off.desired_state.hostnames.value);
  ASSERT_TRUE(off.dns_disabled_reason);
  EXPECT_EQ(off.dns_disabled_reason->kind, network::DnsDisabledReason::Kind::Local);

  // Nothing but dots leaves no usable domain, so the result has none and the warning appears. It
  // is counted once because the earlier definition had a usable domain.
  st.retrieval_result = definition("domain = \"...\"\n");
  in.dns = DnsDecision::PerNetwork;
  auto dots = reconcile_network_config(net, st, in);
  EXPECT_FALSE(dots.domain);
  EXPECT_EQ(log.matching("Network domain cannot carry node hostnames").size(), 1u);
}

}  // namespace
}  // namespace tavrine_agent::agent::reconcile
