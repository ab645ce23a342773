#include "tavrine-agent/agent/dns/domain_list.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::agent::dns {
namespace domain_list_test {

using List = std::vector<std::string>;

TEST(NormalizeDomainList, CanonicalFormAndTheRoot) {
  struct Case {
    const char* name;
    List in;
    std::set<std::string> keep;
    List out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"nothing left", {"  ", "~~", "..", "~.."}, {}, {}},
      {"variants of one name",
       {" Corp.Example. ", "~corp.example", "corp.example..", "CORP.EXAMPLE"},
       {},
       {"corp.example"}},
      {"root spelled several ways", {"~.", " . ", "~~."}, {}, {"."}},
      {"root cuts to the keep-set",
       {"b.example", ".", "a.example"},
       {"a.example"},
       {".", "a.example"}},
      {"keep-set matches exactly", {"b.example", ".", "a.example"}, {"A.example"}, {"."}},
      {"without root the keep-set is not consulted", {"b", "a", "b"}, {"x"}, {"a", "b"}},
      {"byte order",
       {"1x", ".", "*.w", "a-b", "a.b", "ab"},
       {"1x", "*.w", "a-b", "a.b", "ab"},
       {"*.w", ".", "1x", "a-b", "a.b", "ab"}},
      {"only ASCII is lowered",
       {"\xC3\x9C"
        "ber.EXAMPLE"},
       {},
       {"\xC3\x9C"
        "ber.example"}},
      {"blanks uncovered stay", {"~ x", "y ."}, {}, {" x", "y "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_domain_list(c.in, c.keep), c.out);
  }
}

}  // namespace domain_list_test
}  // namespace tavrine_agent::agent::dns
