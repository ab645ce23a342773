// The systemd-resolved backing of the policy table against a stand-in of resolved's D-Bus
// interface (tests/e2e/fake_resolved.py on a private bus), in a network namespace of the test's
// own with the overlay interface in it. Needs root.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/dns_policy.hpp"
#include "platform/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace platform::dns_policy {
namespace {

using namespace std::chrono_literals;

const std::string kIf = "tvdns0";

nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in, nullptr, false);
}

// The stand-in, started in namespace `ns` (or in a namespace of its own with `isolated`); its
// bus is the system bus of this process while it lives.
class FakeResolved {
 public:
  FakeResolved(const std::string& ns, bool isolated = false) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tv-fake-resolved-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    std::filesystem::create_directories(dir_);
    const std::string script = std::string(TAVRINE_SOURCE_DIR) + "/tests/e2e/fake_resolved.py";
    std::vector<std::string> argv =
        isolated ? std::vector<std::string>{"/usr/bin/unshare", "-n", TAVRINE_PYTHON3, script}
                 : std::vector<std::string>{"/usr/sbin/ip",  "netns", "exec", ns,
                                            TAVRINE_PYTHON3, script};
    argv.insert(argv.end(), {"--dir", dir_.string(), "--state", (dir_ / "state.json").string()});
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ / "address"); ++i)
      std::this_thread::sleep_for(50ms);
    std::ifstream in(dir_ / "address");
    std::getline(in, address_);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~FakeResolved() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return !address_.empty(); }
  nlohmann::json link(const std::string& ifindex) const {
    auto state = read_json(dir_ / "state.json");
    if (!state.is_object() || !state["links"].contains(ifindex)) return nullptr;
    return state["links"][ifindex];
  }
  int flushes() const { return read_json(dir_ / "state.json").value("flushes", -1); }
  // The serial of a new connection's unique name (":1.N"): the daemon counts every connection
  // made to it, so the difference between two of these is how many came in between, plus one.
  int connection_serial() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return -1;
    int serial = -1;
    const char* name = nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0 && sd_bus_get_unique_name(bus, &name) >= 0) {
      std::string_view n(name);
      serial = std::stoi(std::string(n.substr(n.rfind('.') + 1)));
    }
    sd_bus_flush_close_unref(bus);
    return serial;
  }

 private:
  static inline int next_ = 0;
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

class ResolvedPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.error().empty()) GTEST_SKIP() << ns_.error();
    ASSERT_EQ(ns_.ip({"link", "add", kIf, "type", "veth", "peer", "name", "tvdns1"}), "");
    auto links = ns_.ip_json({"link", "show", kIf});
    ifindex_ = std::to_string(links[0]["ifindex"].get<int>());
  }
  platform::testing::NetnsScope ns_{"dnspol"};
  std::string ifindex_;
};

TEST_F(ResolvedPolicy, TheRuleIsTheOverlayLinksSettings) {
  FakeResolved resolved(ns_.name());
  ASSERT_TRUE(resolved.ready());
  auto table = open_resolved_policy(kIf);
  EXPECT_EQ(table->open_rule_key().error().code, kErrorFileNotFound);  // nothing set yet

  ASSERT_TRUE(table->create_rule_key());
  ASSERT_TRUE(table->set_rule_value("Version", registry::dword_value(2)));
  ASSERT_TRUE(table->set_rule_value("Name", multi_string_value({".corp.example", "."})));
  ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.254")));
  auto link = resolved.link(ifindex_);
  ASSERT_TRUE(link.is_object());
  EXPECT_EQ(link["dns"], nlohmann::json::array({"10.20.0.254"}));
  EXPECT_EQ(link["domains"], nlohmann::json::parse(R"([["corp.example", true], [".", true]])"));
  EXPECT_EQ(link["default_route"], false);

  // Read back from the link.
  ASSERT_TRUE(table->open_rule_key());
  EXPECT_EQ(string_entry(*table->query_rule_value("GenericDNSServers")), "10.20.0.254");
  EXPECT_EQ(multi_string_entries(*table->query_rule_value("Name")),
            (std::vector<std::string>{".corp.example", "."}));
  EXPECT_TRUE(table->query_rule_value("Version"));

  ASSERT_TRUE(table->flush_caches());
  EXPECT_EQ(resolved.flushes(), 1);

  // Deleting reverts the link: no server, no domain, default route back on.
  ASSERT_TRUE(table->delete_rule_key());
  link = resolved.link(ifindex_);
  EXPECT_EQ(link["dns"], nlohmann::json::array());
  EXPECT_EQ(link["domains"], nlohmann::json::array());
  EXPECT_EQ(link["default_route"], true);
  EXPECT_EQ(table->open_rule_key().error().code, kErrorFileNotFound);

  // With the interface gone there is no rule, and writing one fails.
  ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.254")));
  ASSERT_EQ(ns_.ip({"link", "del", kIf}), "");
  EXPECT_EQ(table->open_rule_key().error().code, kErrorFileNotFound);
  EXPECT_FALSE(table->create_rule_key());
}

// The agent reads the rule back on every reconciliation: one connection to the bus serves them
// all, and a new one is made when the bus it had went away.
TEST_F(ResolvedPolicy, CallsShareOneBusConnectionAndMoveToANewBus) {
  auto table = open_resolved_policy(kIf);
  {
    FakeResolved resolved(ns_.name());
    ASSERT_TRUE(resolved.ready());
    const int before = resolved.connection_serial();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(table->create_rule_key());
    ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.254")));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(table->open_rule_key());
      EXPECT_EQ(string_entry(*table->query_rule_value("GenericDNSServers")), "10.20.0.254");
    }
    EXPECT_EQ(resolved.connection_serial() - before - 1, 1) << "connections made by the calls";
  }
  FakeResolved restarted(ns_.name());
  ASSERT_TRUE(restarted.ready());
  ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.253")));
  auto link = restarted.link(ifindex_);
  ASSERT_TRUE(link.is_object());
  EXPECT_EQ(link["dns"], nlohmann::json::array({"10.20.0.253"}));
  EXPECT_EQ(string_entry(*table->query_rule_value("GenericDNSServers")), "10.20.0.253");
}

TEST_F(ResolvedPolicy, WithoutResolvedTheRuleIsKeptInMemoryAndTheHostLeftAlone) {
  struct Case {
    const char* name;
    bool fake, isolated;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no system bus", false, false, "no system bus"},
      {"resolved in another network namespace", true, true, "another network namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeResolved> resolved;
    if (c.fake) {
      resolved.emplace(ns_.name(), c.isolated);
      ASSERT_TRUE(resolved->ready());
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrine-test-bus", 1);
    }
    tavrine_p2p_proto::testing::LogCapture log;
    auto table = open_resolved_policy(kIf);
    ASSERT_TRUE(table->create_rule_key());
    ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.254")));
    ASSERT_TRUE(table->set_rule_value("GenericDNSServers", registry::string_value("10.20.0.254")));
    EXPECT_EQ(string_entry(*table->query_rule_value("GenericDNSServers")), "10.20.0.254");
    auto warnings = log.matching("systemd-resolved is not available");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_TRUE(table->flush_caches());
    ASSERT_TRUE(table->delete_rule_key());
    EXPECT_EQ(table->open_rule_key().error().code, kErrorFileNotFound);
    if (resolved) {
      EXPECT_FALSE(resolved->link(ifindex_).is_object());
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// Every reconciliation of the agent reads the rule back, so a host without resolved puts these
// calls to the table every few seconds for as long as the agent runs.
TEST(ResolvedPolicyWithoutResolved, TheRuleHeldInMemoryDoesNotGrowWithTheCalls) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrine-test-bus", 1);
  auto table = open_resolved_policy(kIf);
  ASSERT_TRUE(table->create_rule_key());
  ASSERT_TRUE(table->set_rule_value("Name", multi_string_value({".example"})));
  auto in_use = [] {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(table->open_rule_key());
    ASSERT_TRUE(table->query_rule_value("Name"));
  }
  const std::size_t after = in_use();
  // 40 000 journal entries would hold over a megabyte.
  EXPECT_LT(after > before ? after - before : 0, 256u * 1024);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform::dns_policy
