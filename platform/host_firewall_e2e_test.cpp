#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/host_firewall.hpp"
#include "platform/testing.hpp"

namespace platform::host_firewall {
namespace {

const std::string kNft = "/usr/sbin/nft";

InboundRule rule(std::uint8_t last) {
  base::Ipv4Addr a{{100, 64, 0, last}};
  std::string dotted = "100.64.0." + std::to_string(last);
  return {"Tavrine (" + dotted + ")", "Allow inbound traffic", "Tavrine", a};
}

// The set's elements (address -> comment) and the number of rules in the input chain, as nft
// itself reports them.
struct Listing {
  std::map<std::string, std::string> elements;
  int chain_rules = 0;
};

Listing list(const testing::NetnsScope& ns) {
  Listing out;
  auto [rc, text] = ns.exec({kNft, "-j", "list", "table", "inet", "tavrine"});
  EXPECT_EQ(rc, 0) << text;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  for (const auto& item : doc.value("nftables", nlohmann::json::array())) {
    if (item.contains("rule")) ++out.chain_rules;
    if (!item.contains("set")) continue;
    for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
      if (e.is_string())
        out.elements[e.get<std::string>()] = "";
      else
        out.elements[e["elem"]["val"].get<std::string>()] = e["elem"].value("comment", "");
    }
  }
  return out;
}

TEST(HostFirewallNetns, RulesAreSetElementsNamedByComment) {
  testing::NetnsScope ns("fw");
  ASSERT_EQ(ns.error(), "");
  {
    auto rules = open_rules();
    ASSERT_TRUE(rules) << rules.error().to_string();
    ASSERT_TRUE((*rules)->add(rule(7)));
    ASSERT_TRUE((*rules)->add(rule(8)));
    ASSERT_TRUE((*rules)->add(rule(7)));  // replaced, not duplicated
  }
  auto l = list(ns);
  EXPECT_EQ(l.elements,
            (std::map<std::string, std::string>{{"100.64.0.7", "Tavrine (100.64.0.7)"},
                                                {"100.64.0.8", "Tavrine (100.64.0.8)"}}));
  EXPECT_EQ(l.chain_rules, 1);

  // A second opening finds everything in place; removal goes by name, an absent one is fine.
  auto rules = open_rules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.7)"));
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.9)"));
  l = list(ns);
  EXPECT_EQ(l.elements,
            (std::map<std::string, std::string>{{"100.64.0.8", "Tavrine (100.64.0.8)"}}));
  EXPECT_EQ(l.chain_rules, 1);

  // A name that would break out of its quotes is refused before it reaches nftables.
  auto bad = rule(9);
  bad.name = "x\" }; flush ruleset; #";
  auto r = (*rules)->add(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().hresult, kEInvalidArg);
  EXPECT_EQ(list(ns).elements.size(), 1u);
}

}  // namespace
}  // namespace platform::host_firewall
