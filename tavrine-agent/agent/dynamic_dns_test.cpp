/*
 * Exercises the tables of dynamic forwardings and client routes: replacing one subject's hosts,
 * keeping insertion order, counting generations and evicting at a cap. Small builders make keys,
 * hosts and subjects from numbers and text; the table tests feed them through an update call, then
 * look at both its outcome and the table. Fixed cases pin single rules, and a random run compares
 * each step with Model, which states the rules over a plain list. The last test covers
 * is_special_use.
 */
#include "tavrine-agent/agent/dynamic_dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dynamic_dns {
namespace {

namespace ip = tavrine_controller_api::ip;
using tavrine_controller_api::policy::InitiatingPolicyRule;
using tavrine_controller_api::policy::PolicyProtocol;

PubKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PubKey(bytes);
}
Ipv4Net host(std::uint32_t v) {
  return Ipv4Net{Ipv4Addr::from_u32(v), 32};
}
Ipv4Net net(std::string_view s) {
  return *ip::parse_ipv4_net(s);
}

// The peer number sets both the key and the address, so subjects differ only by url, peer or
// domain, the parts the tests vary.
ForwardingSubject subject(std::string url, std::uint8_t peer, std::string domain = "a.svc") {
  return ForwardingSubject{std::move(url),    "*.svc",   1,
                           std::move(domain), key(peer), Ipv4Addr::from_u32(peer)};
}

DynamicValue rules(PolicyProtocol p) {
  return std::vector<InitiatingPolicyRule>{{{}, p, {}}};
}

TEST(DynamicForwardings, ReplacesASubjectsHostsAndReports) {
  DynamicForwardings t;
  auto s = subject("https://n/", 1);
  auto o = replace_dynamic_forwardings(t, std::nullopt,
                                       {host(10), host(11), host(10), net("10.0.0.0/8")}, s, {});
  // Four destinations give two entries: the second 10 is a duplicate, and the /8 is not a single
  // host, so it is reported and not stored.
  EXPECT_EQ(o.added, 2u);
  EXPECT_EQ(o.ignored, std::vector<Ipv4Net>{net("10.0.0.0/8")});
  EXPECT_FALSE(o.unchanged);
  EXPECT_EQ(t.generation(), 1u);

  // Host order in an update does not matter: the same two reversed leave the generation alone.
  o = replace_dynamic_forwardings(t, std::nullopt, {host(11), host(10)}, s, {});
  EXPECT_TRUE(o.unchanged);
  EXPECT_EQ(t.generation(), 1u);

  // Same hosts with a new value: the three counts stay 0, so `unchanged` is what shows that the
  // update did something.
  o = replace_dynamic_forwardings(t, rules(PolicyProtocol::Udp), {host(10), host(11)}, s, {});
  EXPECT_FALSE(o.unchanged);
  EXPECT_EQ(o.added + o.removed + o.evicted, 0u);
  EXPECT_EQ(t.insertion_order().front().destination, Ipv4Addr::from_u32(10));  // kept its place

  o = replace_dynamic_forwardings(t, std::nullopt, {net("192.0.2.0/24")}, s, {});
  EXPECT_EQ(o.removed, 2u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(DynamicForwardings, CapEvictsOnlyThePeersOldestEvictableEntry) {
  tavrine_p2p_proto::testing::LogCapture log;
  DynamicForwardings t;
  replace_dynamic_forwardings(t, std::nullopt, {host(1)}, subject("https://n/", 2), {});
  replace_dynamic_forwardings(t, std::nullopt, {host(1)}, subject("https://m/", 1), {});
  replace_dynamic_forwardings(t, std::nullopt, {host(900)}, subject("https://n/", 1, "busy.svc"),
                              {});
  // busy.svc and these 255 domains bring the peer to exactly 256 entries, so nothing is evicted
  // yet; two entries lie outside its scope.
  for (std::uint32_t i = 0; i < 255; ++i)
    replace_dynamic_forwardings(t, std::nullopt, {host(1000 + i)},
                                subject("https://n/", 1, "d" + std::to_string(i)), {});
  EXPECT_EQ(t.size(), 258u);
  auto o = replace_dynamic_forwardings(t, std::nullopt, {host(5000)},
                                       subject("https://n/", 1, "new"), {"busy.svc"});
  EXPECT_EQ(o.evicted, 1u);
  // busy.svc is exempt, so the entry of d0 went; other peers and networks are untouched.
  EXPECT_FALSE(t.entries().contains({subject("https://n/", 1, "d0"), Ipv4Addr::from_u32(1000)}));
  EXPECT_TRUE(
      t.entries().contains({subject("https://n/", 1, "busy.svc"), Ipv4Addr::from_u32(900)}));
  EXPECT_TRUE(t.entries().contains({subject("https://n/", 2), Ipv4Addr::from_u32(1)}));
  EXPECT_TRUE(t.entries().contains({subject("https://m/", 1), Ipv4Addr::from_u32(1)}));
  auto warn = log.matching("Evicting the oldest domain-resource forwarding at the cap");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("256"), std::string::npos);
}

TEST(DynamicForwardings, AllExemptLeavesTheTableAboveTheCap) {
  DynamicForwardings t;
  std::vector<Ipv4Net> many;
  for (std::uint32_t i = 0; i < 300; ++i) many.push_back(host(i + 1));
  // The hosts all belong to the update being applied, which does not evict its own, so even with
  // an empty exempt set the table ends 44 over the cap of 256.
  auto o = replace_dynamic_forwardings(t, std::nullopt, many, subject("https://n/", 1), {});
  EXPECT_EQ(o.added, 300u);
  EXPECT_EQ(o.evicted, 0u);
  EXPECT_EQ(t.size(), 300u);
}

TEST(DynamicClientRoutes, GlobalCapEvictsFirstInFirstOut) {
  DynamicClientRoutes t;
  std::vector<Ipv4Net> many;
  for (std::uint32_t i = 0; i < 5; ++i) many.push_back(host(i + 1));
  ClientRouteSubject s{"https://n/",         "*.svc", 1, "a.svc", key(1), Ipv4Addr::from_u32(1),
                       Ipv4Addr::from_u32(2)};
  // Unlike forwardings, an update's own hosts are not spared here: with a cap of 3, hosts 1 to 5
  // go in and 1 and 2 go out.
  auto o = apply_dynamic_client_routes(t, std::nullopt, many, s, 3);
  EXPECT_EQ(o.added, 5u);
  EXPECT_EQ(o.evicted, 2u);  // the first of its own new entries
  EXPECT_EQ(t.insertion_order().front().destination, Ipv4Addr::from_u32(3));
}

// A plain reference: a list in insertion order, searched linearly.
struct Model {
  struct Entry {
    DynamicForwardingKey key;
    DynamicValue value;
  };
  std::vector<Entry> entries;
  std::uint64_t generation = 0;

  // Drops hosts no longer named, adds or revalues the rest, then evicts. Removal comes before the
  // cap check so that hosts leaving with this update free their places first.
  DynamicUpdateOutcome update(const ForwardingSubject& s, const DynamicValue& v,
                              const std::vector<Ipv4Net>& dests,
                              const std::set<std::string>& exempt, std::size_t cap) {
    DynamicUpdateOutcome out;
    std::vector<Ipv4Addr> hosts;
    for (auto& d : dests) {
      if (d.prefix != 32) {
        out.ignored.push_back(d);
      } else if (std::find(hosts.begin(), hosts.end(), d.addr) == hosts.end()) {
        hosts.push_back(d.addr);
      }
    }
    auto before = entries.size();
    std::erase_if(entries, [&](const Entry& e) {
      return e.key.subject == s &&
             std::find(hosts.begin(), hosts.end(), e.key.destination) == hosts.end();
    });
    out.removed = before - entries.size();
    bool replaced = false;
    for (auto h : hosts) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.key == DynamicForwardingKey{s, h};
      });
      if (it == entries.end()) {
        entries.push_back({{s, h}, v});
        ++out.added;
      } else if (it->value != v) {
        // Written in place, so the entry keeps its age; erasing and appending would make it the
        // youngest and shift later evictions.
        it->value = v;
        replaced = true;
      }
    }
    auto scoped = [&](const Entry& e) {
      return e.key.subject.network_url == s.network_url && e.key.subject.peer == s.peer;
    };
    // The cap counts one peer on one network across all domains. Searching from the front finds
    // the oldest entry that is neither named by this update nor exempt; when none qualifies the
    // loop must stop, leaving the peer above the cap.
    while (std::count_if(entries.begin(), entries.end(), scoped) > static_cast<long>(cap)) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return scoped(e) &&
               !(e.key.subject == s &&
                 std::find(hosts.begin(), hosts.end(), e.key.destination) != hosts.end()) &&
               !exempt.contains(e.key.subject.domain);
      });
      if (it == entries.end()) break;
      entries.erase(it);
      ++out.evicted;
    }
    // Evictions count on their own: an earlier exemption can leave the peer above the cap, and a
    // later update without it then evicts though it adds, removes and revalues nothing.
    out.unchanged = !(out.added || out.removed || replaced) && out.evicted == 0;
    if (!out.unchanged) ++generation;
    return out;
  }
};

TEST(DynamicForwardings, RandomSequencesAgreeWithAReferenceModel) {
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::size_t cap = 6;
  DynamicForwardings table;
  Model model;
  const std::string urls[] = {"https://n/", "https://m/"};
  const std::string domains[] = {"a.svc", "b.svc", "c.svc", "d.svc"};
  for (int step = 0; step < 4000; ++step) {
    auto s = subject(urls[pick(2)], static_cast<std::uint8_t>(1 + pick(2)), domains[pick(4)]);
    std::vector<Ipv4Net> dests;
    // Up to five draws from nine hosts, with about one /8 in eight, so duplicates, ignored
    // networks and empty lists can all occur.
    for (int i = pick(6); i > 0; --i)
      dests.push_back(pick(8) == 0 ? net("10.0.0.0/8")
                                   : host(static_cast<std::uint32_t>(1 + pick(9))));
    DynamicValue v = pick(3) == 0 ? rules(PolicyProtocol::Udp) : std::nullopt;
    std::set<std::string> exempt;
    if (pick(4) == 0) exempt.insert(domains[pick(4)]);
    auto got = replace_dynamic_forwardings(table, v, dests, s, exempt, cap);
    auto want = model.update(s, v, dests, exempt, cap);
    ASSERT_EQ(got.added, want.added) << "step " << step;
    ASSERT_EQ(got.removed, want.removed) << "step " << step;
    ASSERT_EQ(got.evicted, want.evicted) << "step " << step;
    ASSERT_EQ(got.unchanged, want.unchanged) << "step " << step;
    ASSERT_EQ(got.ignored, want.ignored) << "step " << step;
    ASSERT_EQ(table.generation(), model.generation);
    auto order = table.insertion_order();
    // Sizes must match before the loop, which indexes the model by the table's positions.
    // Positions are compared, not just contents, because order decides the next eviction.
    ASSERT_EQ(order.size(), model.entries.size()) << "step " << step;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(order[i] == model.entries[i].key) << "step " << step << " at " << i;
      ASSERT_EQ(table.entries().at(order[i]), model.entries[i].value);
    }
  }
}

TEST(SpecialUse, Ranges) {
  for (auto [text, special] : std::vector<std::pair<const char*, bool>>{{"0.1.2.3", true},
                                                                        {"127.0.0.1", true},
                                                                        {"169.254.1.1", true},
                                                                        {"169.253.1.1", false},
                                                                        {"224.0.0.1", true},
                                                                        {"255.255.255.255", true},
                                                                        {"223.255.255.255", false},
                                                                        {"10.0.0.1", false}}) {
    EXPECT_EQ(is_special_use(*ip::parse_ipv4(text)), special) << text;
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::dynamic_dns
