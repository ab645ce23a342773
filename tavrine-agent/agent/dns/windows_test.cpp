#include "tavrine-agent/agent/dns/windows.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace windows_test {

namespace pol = platform::dns_policy;
namespace reg = platform::registry;
using Journal = std::vector<std::string>;

std::vector<std::string> name_entries(pol::MemoryPolicyTable& t) {
  auto v = t.query_rule_value("Name");
  return v ? pol::multi_string_entries(*v).value_or(std::vector<std::string>{"not a multi-string"})
           : std::vector<std::string>{"missing"};
}

TEST(PolicyRule, WritesTheSevenValuesInOrder) {
  pol::MemoryPolicyTable t;
  ASSERT_TRUE(add_nrpt_rule(t, Ipv4Addr::from_u32(0x0a1400fe),
                            {"corp.example", ".", " a.b.. ", "..", " "}));
  EXPECT_EQ(t.journal(), (Journal{"create", "set Version", "set Name", "set GenericDNSServers",
                                  "set ConfigOptions", "set Comment", "set DisplayName",
                                  "set IPSECCARestriction"}));
  t.clear_journal();
  EXPECT_EQ(name_entries(t), (std::vector<std::string>{".corp.example", ".", ".a.b"}));
  EXPECT_EQ(pol::string_entry(*t.query_rule_value("GenericDNSServers")), "10.20.0.254");
  EXPECT_EQ(t.query_rule_value("Version")->data, reg::dword_value(2).data);
  EXPECT_EQ(t.query_rule_value("ConfigOptions")->data, reg::dword_value(8).data);
  EXPECT_EQ(pol::string_entry(*t.query_rule_value("Comment")), "Managed by Tavrine");
  auto read = get_dns_domains(t);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->routing, (std::vector<std::string>{"corp.example", ".", "a.b"}));
  EXPECT_EQ(*get_dns_server_ip(t), Ipv4Addr::from_u32(0x0a1400fe));
  // Only empty names: the multi-string is a single NUL.
  ASSERT_TRUE(add_nrpt_rule(t, Ipv4Addr::from_u32(1), {"..", "  "}));
  EXPECT_EQ(t.query_rule_value("Name")->data, (std::vector<std::uint8_t>{0, 0}));
}

TEST(PolicyRule, FailuresOfTheWrite) {
  pol::MemoryPolicyTable t;
  t.fail_next("create", platform::kErrorAccessDenied);
  auto denied = add_nrpt_rule(t, Ipv4Addr::from_u32(1), {"a"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Failed to create registry key: Access is denied. (0x80070005)");
  EXPECT_FALSE(t.has_rule());
  // A value that fails leaves the ones before it written and the ones after it not.
  t.fail_next("set GenericDNSServers", platform::kErrorAccessDenied);
  auto partial = add_nrpt_rule(t, Ipv4Addr::from_u32(1), {"a"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Failed to set GenericDNSServers: Access is denied. (0x80070005)");
  EXPECT_TRUE(t.query_rule_value("Name"));
  EXPECT_FALSE(t.query_rule_value("GenericDNSServers"));
  EXPECT_FALSE(t.query_rule_value("Comment"));
  // Reading that rule back fails, and says the rule is the agent's own and stale.
  auto read = get_dns_server_ip(t);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().stale_rule);
  EXPECT_EQ(read.error().text,
            "Failed to read GenericDNSServers from registry: The system cannot find the file "
            "specified. (0x80070002)");
}

TEST(PolicyRule, ReadingBack) {
  tavrine_p2p_proto::testing::LogCapture log;
  pol::MemoryPolicyTable t;
  // No rule: none and empty lists, each with its trace line; removing finds nothing.
  EXPECT_EQ(*get_dns_server_ip(t), std::nullopt);
  EXPECT_TRUE(get_dns_domains(t)->routing.empty());
  EXPECT_EQ(log.matching("DNS configuration does not exist").size(), 1u);
  EXPECT_EQ(log.matching("DNS routing domain configuration does not exist").size(), 1u);
  t.clear_journal();
  EXPECT_EQ(*remove_nrpt_rule(t), false);
  EXPECT_EQ(t.journal(), Journal{"open"});

  t.registry().create_key(pol::MemoryPolicyTable::kRulePath);
  auto text = [](std::u16string s) {
    reg::Value v{reg::kRegSz, {}};
    for (char16_t c : s) {
      v.data.push_back(static_cast<std::uint8_t>(c));
      v.data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return v;
  };
  struct Case {
    const char* name;
    reg::Value server;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"extra NULs", text(std::u16string(u"10.1.2.3\0\0\0", 11)), "10.1.2.3"},
      {"a list of someone else's", text(u"10.1.2.3,10.1.2.4"),
       "Failed to parse DNS server IP '10.1.2.3,10.1.2.4': invalid IPv4 address syntax"},
      {"not text", reg::dword_value(5),
       "Failed to read GenericDNSServers from registry: The data is invalid. (0x8007000D)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        t.registry().set_value(pol::MemoryPolicyTable::kRulePath, "GenericDNSServers", c.server));
    auto r = get_dns_server_ip(t);
    EXPECT_EQ(r ? (*r)->to_string() : r.error().text, c.result);
  }
  ASSERT_TRUE(
      t.registry().set_value(pol::MemoryPolicyTable::kRulePath, "Name", reg::string_value(".a")));
  auto domains = get_dns_domains(t);
  ASSERT_FALSE(domains);
  EXPECT_TRUE(domains.error().text.starts_with("Failed to read Name from registry: "));
  t.fail_next("open", platform::kErrorAccessDenied);
  auto opened = get_dns_server_ip(t);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().stale_rule);
  EXPECT_EQ(opened.error().text, "Failed to open registry key: Access is denied. (0x80070005)");
}

TEST(PolicyRefreshAndFlush, TheirTexts) {
  runtime::ManualRuntime rt;
  auto t = std::make_shared<pol::MemoryPolicyTable>();
  t->fail_next("refresh", platform::kErrorAccessDenied);
  EXPECT_EQ(rt.block_on(refresh_dns_policies(t)).error(),
            "DNS policy refresh failed: Access is denied. (0x80070005)");
  EXPECT_TRUE(rt.block_on(refresh_dns_policies(t)));
  struct Case {
    std::expected<pol::FlushOutput, std::string> flush;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {pol::FlushOutput{0, ""}, std::nullopt},
      {pol::FlushOutput{1, ""}, "ipconfig /flushdns failed with status exit code: 1: "},
      {pol::FlushOutput{-1, "bad \xff byte"},
       "ipconfig /flushdns failed with status exit code: 0xffffffff: bad \xEF\xBF\xBD byte"},
      {std::unexpected(std::string("No such file or directory")),
       "Failed to spawn ipconfig: No such file or directory"},
  };
  for (const auto& c : cases) {
    t->set_flush_result(c.flush);
    auto r = rt.block_on(flush_dns_caches(t));
    EXPECT_EQ(r ? std::optional<std::string>() : std::optional<std::string>(r.error()), c.error);
  }
}

TEST(UncleanStateCleanup, ActsOnlyOnALeftOverRule) {
  runtime::ManualRuntime rt;
  auto t = std::make_shared<pol::MemoryPolicyTable>();
  ASSERT_TRUE(rt.block_on(clean_unclean_dns_state(t)));
  EXPECT_EQ(t->journal(), Journal{"open"});  // no rule: no refresh, no flush

  ASSERT_TRUE(add_nrpt_rule(*t, Ipv4Addr::from_u32(1), {"a"}));
  t->clear_journal();
  ASSERT_TRUE(rt.block_on(clean_unclean_dns_state(t)));
  EXPECT_EQ(t->journal(), (Journal{"open", "open parent", "delete", "refresh", "flush"}));
  EXPECT_FALSE(t->has_rule());

  ASSERT_TRUE(add_nrpt_rule(*t, Ipv4Addr::from_u32(1), {"a"}));
  t->clear_journal();
  t->fail_next("refresh", platform::kErrorAccessDenied);
  auto failed = rt.block_on(clean_unclean_dns_state(t));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DNS policy refresh failed: Access is denied. (0x80070005)");
  EXPECT_EQ(t->journal(), (Journal{"open", "open parent", "delete", "refresh"}));
}

}  // namespace windows_test
}  // namespace tavrine_agent::agent::dns
