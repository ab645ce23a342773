// The host firewall's rules in a network namespace of their own, on a host whose ruleset drops by
// default: one table of its own (nftables) and one that iptables-nft made. Needs root.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/descriptors.hpp"
#include "platform/host_firewall.hpp"
#include "platform/testing.hpp"

namespace platform::host_firewall {
namespace {

const std::string kNft = "/usr/sbin/nft";

InboundRule rule(std::uint8_t last, std::string interface_name = "tvfw0") {
  base::Ipv4Addr a{{100, 64, 0, last}};
  std::string dotted = "100.64.0." + std::to_string(last);
  return {"Tavrine (" + dotted + ")", "Allow inbound traffic", "Tavrine", a,
          std::move(interface_name)};
}

// A host that lets nothing in unasked, as a firewall set up by hand or by a tool leaves it.
constexpr std::string_view kHostRuleset = R"(
table inet filter {
  chain input {
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iif "lo" accept
  }
}
table ip filter {
  chain INPUT {
    type filter hook input priority filter; policy drop;
  }
  chain FORWARD {
    type filter hook forward priority filter; policy drop;
  }
}
table ip nat {
  chain INPUT {
    type nat hook input priority 100; policy accept;
  }
}
)";

class HostFirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ns_.error(), "");
    auto [rc, out] =
        ns_.exec({"/bin/sh", "-c", "echo '" + std::string(kHostRuleset) + "' | " + kNft + " -f -"});
    ASSERT_EQ(rc, 0) << out;
    before_ = ruleset();
  }
  std::string ruleset() const {
    auto [rc, text] = ns_.exec({kNft, "-j", "list", "ruleset"});
    EXPECT_EQ(rc, 0) << text;
    return text;
  }
  // "family table chain: comment" of every rule with a comment, sorted.
  std::vector<std::string> commented_rules() const {
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(ruleset(), nullptr, false);
    for (const auto& item : doc.value("nftables", nlohmann::json::array())) {
      if (!item.contains("rule") || !item["rule"].contains("comment")) continue;
      const auto& r = item["rule"];
      out.push_back(r["family"].get<std::string>() + " " + r["table"].get<std::string>() + " " +
                    r["chain"].get<std::string>() + ": " + r["comment"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Loads `text` into the namespace's ruleset through a file (the command line would be too long).
  void load(const std::string& text) const {
    const auto file = std::filesystem::temp_directory_path() / (ns_.name() + "-load.nft");
    std::ofstream(file) << text;
    auto [rc, out] = ns_.exec({kNft, "-f", file.string()});
    std::filesystem::remove(file);
    ASSERT_EQ(rc, 0) << out;
  }
  // A field of this process's /proc/self/status, in KiB.
  static long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);)
      if (l.starts_with(field)) return std::stol(l.substr(field.size()));
    return 0L;
  }

  testing::NetnsScope ns_{"fw"};
  std::string before_;
};

TEST_F(HostFirewallNetns, EachRuleOpensEveryHostInputChainAndLeavesNothingWhenGone) {
  auto rules = open_rules();
  ASSERT_TRUE(rules) << rules.error().to_string();
  EXPECT_EQ(ruleset(), before_) << "opening changes nothing";
  ASSERT_TRUE((*rules)->add(rule(7)));
  ASSERT_TRUE((*rules)->add(rule(8)));
  ASSERT_TRUE((*rules)->add(rule(7)));  // replaced, not duplicated
  // At the head of each input chain, the forward and nat chains untouched.
  EXPECT_EQ(commented_rules(), (std::vector<std::string>{
                                   "inet filter input: Tavrine (100.64.0.7)",
                                   "inet filter input: Tavrine (100.64.0.8)",
                                   "ip filter INPUT: Tavrine (100.64.0.7)",
                                   "ip filter INPUT: Tavrine (100.64.0.8)",
                               }));
  auto [rc, chain] = ns_.exec({kNft, "list", "chain", "inet", "filter", "input"});
  EXPECT_NE(chain.find("policy drop;\n\t\tiifname \"tvfw0\" ip daddr 100.64.0.7 accept comment "
                       "\"Tavrine (100.64.0.7)\""),
            std::string::npos)
      << chain;

  // Removal goes by name; an absent one is fine. The last one takes everything of ours along.
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.7)"));
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.9)"));
  EXPECT_EQ(commented_rules(), (std::vector<std::string>{
                                   "inet filter input: Tavrine (100.64.0.8)",
                                   "ip filter INPUT: Tavrine (100.64.0.8)",
                               }));
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.8)"));
  EXPECT_EQ(ruleset(), before_);
}

// A run that ended without its stop left its rules behind: the next one clears them, its own
// store and the accepts in the host's chains alike.
TEST_F(HostFirewallNetns, AnotherRunClearsWhatAKilledOneLeftBehind) {
  {
    auto killed = open_rules();
    ASSERT_TRUE(killed);
    ASSERT_TRUE((*killed)->add(rule(7)));
    ASSERT_TRUE((*killed)->add(rule(8, "tvfw1")));
  }
  ASSERT_NE(ruleset(), before_);
  auto next = open_rules();
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->clear());
  EXPECT_EQ(ruleset(), before_);
  EXPECT_TRUE((*next)->clear()) << "nothing to clear is no failure";
}

TEST_F(HostFirewallNetns, TextsThatWouldBreakOutAreRefused) {
  auto rules = open_rules();
  ASSERT_TRUE(rules);
  auto bad_name = rule(9);
  bad_name.name = "Tavrine (x\" }; flush ruleset; #)";
  auto bad_interface = rule(9, "tv fw/0");
  for (const auto& bad : {bad_name, bad_interface}) {
    auto r = (*rules)->add(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().hresult, kEInvalidArg);
  }
  EXPECT_EQ(ruleset(), before_);
}

// A host whose firewall lives in the legacy iptables tables: nftables rules do not open those,
// so each rule opens legacy INPUT too, and goes from it with its removal or a clear.
TEST_F(HostFirewallNetns, RulesOpenTheLegacyIptablesInputChainToo) {
  const std::string legacy = "/usr/sbin/iptables-legacy";
  if (::access(legacy.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << legacy;
  auto [rc, out] = ns_.exec({legacy, "-w", "-P", "INPUT", "DROP"});
  if (rc != 0) GTEST_SKIP() << "no legacy iptables tables here: " << out;
  auto input = [&] {
    auto [rc, text] = ns_.exec({legacy, "-w", "-S", "INPUT"});
    EXPECT_EQ(rc, 0) << text;
    return text;
  };
  const std::string before = input();
  const std::string seven =
      "-A INPUT -d 100.64.0.7/32 -i tvfw0 -m comment --comment \"Tavrine (100.64.0.7)\" -j ACCEPT";
  const std::string eight =
      "-A INPUT -d 100.64.0.8/32 -i tvfw0 -m comment --comment \"Tavrine (100.64.0.8)\" -j ACCEPT";
  {
    auto rules = open_rules();
    ASSERT_TRUE(rules) << rules.error().to_string();
    ASSERT_TRUE((*rules)->add(rule(7)));
    ASSERT_TRUE((*rules)->add(rule(8)));
    ASSERT_TRUE((*rules)->add(rule(7)));  // replaced, not duplicated
    EXPECT_EQ(input(), "-P INPUT DROP\n" + seven + "\n" + eight + "\n");
    EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.7)"));
    EXPECT_EQ(input(), "-P INPUT DROP\n" + eight + "\n");
  }
  // Left behind by a run that ended without its stop: the next one's clear takes it.
  auto next = open_rules();
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->clear());
  EXPECT_EQ(input(), before);
  EXPECT_EQ(ruleset(), before_);
}

// A host of 30 000 rules (a cluster node's service rules) in a chain the input hook jumps to: a
// change reads what it needs, not the whole ruleset, whose listing took the library 250 MB.
TEST_F(HostFirewallNetns, AChangeOnAHostOfManyRulesReadsOnlyItsInputChains) {
  std::ostringstream text;
  text << "table ip services {\n  chain svc {\n";
  for (int i = 0; i < 30000; ++i)
    text << "    ip daddr 10." << 96 + i / 65536 << "." << (i / 256) % 256 << "." << i % 256
         << " tcp dport " << 1000 + i % 50000 << " accept\n";
  text << "  }\n  chain input {\n    type filter hook input priority filter; policy accept;\n"
       << "    jump svc\n  }\n}\n";
  ASSERT_NO_FATAL_FAILURE(load(text.str()));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kib("VmRSS:");
  auto rules = open_rules();
  ASSERT_TRUE(rules) << rules.error().to_string();
  ASSERT_TRUE((*rules)->add(rule(7)));
  EXPECT_LT(status_kib("VmHWM:") - before, 32 * 1024) << "KiB more at the peak";
  auto [lrc, chain] = ns_.exec({kNft, "list", "chain", "ip", "services", "input"});
  EXPECT_NE(chain.find("iifname \"tvfw0\" ip daddr 100.64.0.7 accept"), std::string::npos) << chain;
  EXPECT_TRUE((*rules)->clear());
}

// A blocklist of 100 000 ranges that the host's input chain names: the library loads every
// element of it to change the agent's own set (135 MB for a moment); the agent keeps none of it.
TEST_F(HostFirewallNetns, AChangeBesideALargeSetKeepsNoneOfItsMemory) {
  std::ostringstream text;
  text << "table ip guard {\n  set blocked {\n    type ipv4_addr; flags interval;\n"
       << "    elements = {\n";
  for (int i = 0; i < 100000; ++i)
    text << "      " << 1 + i / 65536 << "." << (i / 256) % 256 << "." << i % 256 << ".0/24,\n";
  text
      << "    }\n  }\n  chain input {\n    type filter hook input priority filter; policy accept;\n"
      << "    ip saddr @blocked drop\n  }\n}\n";
  ASSERT_NO_FATAL_FAILURE(load(text.str()));
  auto rules = open_rules();
  ASSERT_TRUE(rules) << rules.error().to_string();
  const long before = status_kib("VmRSS:");
  ASSERT_TRUE((*rules)->add(rule(7)));
  ASSERT_TRUE((*rules)->remove("Tavrine (100.64.0.7)"));
  EXPECT_LT(status_kib("VmRSS:") - before, 16 * 1024) << "KiB kept";
}

// The nftables library waits for the kernel with select(), and FD_SET ends the process past
// FD_SETSIZE: a gateway's thousands of flows must not take its socket there.
TEST_F(HostFirewallNetns, RulesChangeWhileTheProcessHoldsMoreDescriptorsThanASelectSet) {
  base::testing::DescriptorsPastASelectSet many;
  ASSERT_TRUE(many.held());
  auto rules = open_rules();
  ASSERT_TRUE(rules) << rules.error().to_string();
  ASSERT_TRUE((*rules)->add(rule(7))) << "the process goes on";
  EXPECT_EQ(commented_rules(), (std::vector<std::string>{
                                   "inet filter input: Tavrine (100.64.0.7)",
                                   "ip filter INPUT: Tavrine (100.64.0.7)",
                               }));
  EXPECT_TRUE((*rules)->remove("Tavrine (100.64.0.7)"));
  EXPECT_EQ(ruleset(), before_);
}

// A kernel without nftables, or a sandbox that refuses netfilter's netlink family: the rule set
// fails to open, and the process that asked goes on.
TEST(HostFirewallWithoutNftables, TheRuleSetFailsToOpenAndTheProcessGoesOn) {
  constexpr int kNoFilter = 77;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_NETFILTER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPROTONOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(kNoFilter);
    std::string text;
    if (auto rules = open_rules()) {
      auto cleared = (*rules)->clear();
      text = cleared ? "opened and cleared" : "opened: " + cleared.error().to_string();
    } else {
      text = rules.error().to_string();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoFilter)
    GTEST_SKIP() << "this host lets no process install a filter";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the process was ended";
  EXPECT_EQ(text,
            "nftables is not available: cannot open a netfilter netlink socket: Protocol not "
            "supported (0x80004005)");
}

}  // namespace
}  // namespace platform::host_firewall
