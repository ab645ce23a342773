#include "tavrine-agent/agent/netif/desktop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "platform/win_error.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using agent::testing::url;
using tavrine_p2p_proto::testing::LogCapture;

base::Ipv4Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Addr{{a, b, c, d}};
}

OverlayAddress overlay(std::uint32_t ip, std::uint8_t len) {
  return OverlayAddress{network::Ipv4Addr::from_u32(ip), len};
}

// An interface in memory: its address list, and failures to inject.
struct FakeTun : TunDevice {
  tunkit::async_device::AsyncDevice* async_device() override { return nullptr; }
  std::expected<std::string, IoError> name() const override { return std::string("tavrine"); }
  std::optional<std::uint32_t> if_index() const override {
    ++index_reads;
    return index;
  }
  std::expected<std::vector<base::IpAddr>, IoError> addresses() const override {
    ++address_reads;
    std::vector<base::IpAddr> out(addrs.begin(), addrs.end());
    return out;
  }
  std::expected<void, IoError> add_address_v4(base::Ipv4Addr a, std::uint8_t) override {
    if (fail_add) return std::unexpected(*fail_add);
    if (std::find(addrs.begin(), addrs.end(), a) != addrs.end())
      return std::unexpected(IoError::os(::platform::kErrorObjectAlreadyExists));
    addrs.push_back(a);
    return {};
  }
  std::expected<void, IoError> remove_address(const base::IpAddr& a) override {
    if (fail_remove) return std::unexpected(*fail_remove);
    std::erase(addrs, a.v4());
    return {};
  }
  std::vector<base::Ipv4Addr> addrs;
  std::optional<std::uint32_t> index = 7;
  std::optional<IoError> fail_add, fail_remove;
  mutable int index_reads = 0, address_reads = 0;
};

// The agent-side state one call works on, with a worker and a TUN device driver channel.
struct Harness {
  NetworkStates networks;
  std::map<base::Url, network::Network> persisted;
  std::optional<std::uint32_t> if_index;
  std::map<network::PubKey, runtime::mpsc::UnboundedSender<components::NodePeerCommand>> workers;
  std::optional<runtime::mpsc::Receiver<components::NodePeerCommand>> worker_rx;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> events;
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> events_rx;
  bool failed = false;
  SharedTunDevice current;

  std::shared_ptr<FakeTun> next = std::make_shared<FakeTun>();
  std::optional<IoError> create_error;
  int creates = 0;
  std::shared_ptr<host_firewall::MemoryRuleSet> rules =
      std::make_shared<host_firewall::MemoryRuleSet>();
  int opens = 0;
  bool open_fails = false;
  DesktopNetif netif{
      [this](const std::string& name,
             std::uint16_t mtu) -> std::expected<SharedTunDevice, IoError> {
        ++creates;
        EXPECT_EQ(mtu, 1400);
        (void)name;
        if (create_error) return std::unexpected(*create_error);
        return next;
      },
      [this]() -> host_firewall::Result<std::unique_ptr<host_firewall::RuleSet>> {
        ++opens;
        if (open_fails)
          return std::unexpected(host_firewall::FirewallError{host_firewall::kEAccessDenied, "no"});
        struct Shared : host_firewall::RuleSet {
          std::shared_ptr<host_firewall::MemoryRuleSet> to;
          host_firewall::Result<void> add(const host_firewall::InboundRule& r) override {
            return to->add(r);
          }
          host_firewall::Result<void> remove(std::string_view n) override { return to->remove(n); }
          host_firewall::Result<void> clear() override { return to->clear(); }
        };
        auto s = std::make_unique<Shared>();
        s->to = rules;
        return s;
      }};

  Harness() {
    auto [wtx, wrx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    workers.emplace(components::test_key(1), std::move(wtx));
    worker_rx.emplace(std::move(wrx));
    auto [etx, erx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    events.emplace(std::move(etx));
    events_rx.emplace(std::move(erx));
  }

  NetworkState& network(std::string_view u, std::optional<OverlayAddress> want) {
    auto key = url(u);
    persisted.insert_or_assign(key, network::Network(key, std::nullopt));
    auto& st = networks[key];
    st.desired_state.address.value = want;
    return st;
  }
  SettingsPart<OverlayAddress>& applied(std::string_view u) {
    return networks.at(url(u)).applied_state.address;
  }

  NetifContext context() {
    NetifContext ctx;
    ctx.networks = &networks;
    ctx.persisted = &persisted;
    ctx.if_index = &if_index;
    ctx.node_peer_updates = &workers;
    ctx.tun_device_events = events ? &*events : nullptr;
    ctx.tun_create_failed = &failed;
    ctx.current_device = &current;
    ctx.mtu = 1400;
    return ctx;
  }
  void attach() {
    auto ctx = context();
    netif.attach_tun_device(ctx);
  }
  void detach() {
    auto ctx = context();
    netif.detach_tun_device(ctx);
  }

  // The devices handed out since the last call: to the worker, then to the driver (null: none).
  std::vector<TunDevice*> handed_to_worker() {
    std::vector<TunDevice*> out;
    while (auto c = worker_rx->try_recv())
      if (auto* f = std::get_if<components::ForwardTunDevice>(&*c)) out.push_back(f->device.get());
    return out;
  }
  std::vector<TunDevice*> handed_to_driver() {
    std::vector<TunDevice*> out;
    while (auto e = events_rx->try_recv())
      if (auto* s = std::get_if<components::SetTunDevice>(&*e)) out.push_back(s->device.get());
    return out;
  }
  std::vector<std::string> rule_names() const {
    std::vector<std::string> out;
    for (const auto& [name, rule] : rules->rules) out.push_back(name);
    return out;
  }
};

constexpr std::string_view kA = "https://net.example/a";
constexpr std::string_view kB = "https://net.example/b";
constexpr std::uint32_t kIpA = 0x64400007;  // 100.64.0.7
constexpr std::uint32_t kIpB = 0x0a010203;  // 10.1.2.3

TEST(TunLifecycle, CreatesAddressesAndReleasesTheDevice) {
  Harness h;
  h.network(kA, overlay(kIpA, 10));
  h.network(kB, overlay(kIpB, 16));
  h.attach();
  EXPECT_EQ(h.creates, 1);
  EXPECT_FALSE(h.failed);
  EXPECT_EQ(h.current, h.next);
  EXPECT_EQ(h.handed_to_worker(), std::vector<TunDevice*>{h.next.get()});
  EXPECT_EQ(h.handed_to_driver(), std::vector<TunDevice*>{h.next.get()});
  EXPECT_EQ(h.if_index, 7u);
  EXPECT_EQ(h.next->addrs, (std::vector{v4(100, 64, 0, 7), v4(10, 1, 2, 3)}));
  EXPECT_EQ(h.applied(kA), (SettingsPart<OverlayAddress>{overlay(kIpA, 10), std::nullopt}));
  EXPECT_EQ(h.applied(kB), (SettingsPart<OverlayAddress>{overlay(kIpB, 16), std::nullopt}));
  EXPECT_EQ(h.rule_names(),
            (std::vector<std::string>{"Tavrine (10.1.2.3)", "Tavrine (100.64.0.7)"}));
  const auto& rule = h.rules->rules.at("Tavrine (10.1.2.3)");
  EXPECT_EQ(rule.local_address, v4(10, 1, 2, 3));
  EXPECT_EQ(rule.grouping, "Tavrine");
  EXPECT_EQ(rule.interface_name, "tavrine");
  EXPECT_EQ(rule.description,
            "Allow inbound traffic to the tavrine overlay interface (managed by tavrine).");

  // In desired state: the device is kept, the index not read again, the firewall not opened.
  int reads = h.next->index_reads, opens = h.opens;
  h.attach();
  EXPECT_EQ(h.creates, 1);
  EXPECT_EQ(h.next->index_reads, reads);
  EXPECT_EQ(h.opens, opens);
  EXPECT_TRUE(h.handed_to_driver().empty());

  // One network changes address: the old one and its rule go before the new one comes.
  h.network(kB, overlay(0x0a010204, 16));
  h.attach();
  EXPECT_EQ(h.next->addrs, (std::vector{v4(100, 64, 0, 7), v4(10, 1, 2, 4)}));
  EXPECT_EQ(h.rule_names(),
            (std::vector<std::string>{"Tavrine (10.1.2.4)", "Tavrine (100.64.0.7)"}));

  // Nobody needs the device: released from agent, worker and driver; addresses and rules forgotten.
  h.networks.at(url(kA)).desired_state.address = {};
  h.persisted.at(url(kB)).disabled = true;
  h.failed = true;
  h.attach();
  EXPECT_EQ(h.current, nullptr);
  EXPECT_EQ(h.if_index, std::nullopt);
  EXPECT_FALSE(h.failed);
  EXPECT_EQ(h.handed_to_worker(), std::vector<TunDevice*>{nullptr});
  EXPECT_EQ(h.handed_to_driver(), std::vector<TunDevice*>{nullptr});
  EXPECT_TRUE(h.applied(kA).empty());
  EXPECT_TRUE(h.applied(kB).empty());
  EXPECT_TRUE(h.rules->rules.empty());
}

TEST(TunLifecycle, NoDeviceWithoutAnEnabledNetworkThatWantsAnAddress) {
  struct Case {
    const char* name;
    bool disabled;
    std::optional<OverlayAddress> want;
  };
  for (const auto& c :
       {Case{"no networks", false, std::nullopt}, Case{"disabled", true, overlay(kIpA, 10)},
        Case{"no prefix", false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (std::string_view(c.name) != "no networks") {
      h.network(kA, c.want);
      h.persisted.at(url(kA)).disabled = c.disabled;
      h.networks.at(url(kA)).applied_state.address.error = "stale";
    }
    h.attach();
    EXPECT_EQ(h.creates, 0);
    EXPECT_EQ(h.current, nullptr);
    EXPECT_FALSE(h.failed);
    EXPECT_EQ(h.opens, 1) << "only to clear what an earlier run left behind";
    h.attach();
    EXPECT_EQ(h.opens, 1) << "nothing to remove opens nothing";
    for (auto& [u, st] : h.networks) EXPECT_TRUE(st.applied_state.address.empty());
  }
}

TEST(TunLifecycle, CreationErrorsMarkEveryNetworkAndRequestARetry) {
  struct Case {
    IoError error;
    std::string expected;
  };
  auto module_missing = IoError::with_cause(tunkit::ErrorKind::NotFound, "cannot open the driver",
                                            ::platform::OsError{::platform::kErrorModNotFound, 0});
  auto by_text = IoError::with_text(tunkit::ErrorKind::Other, "LoadLibraryExW failed");
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::string load =
      "Failed to load " + (exe_dir / "wintun.dll").string() + ". Check that the file exists.";
  for (const auto& c :
       {Case{IoError::os(::platform::kErrorBusy),
             "Interface tavrine is still open by a previous TUN device, retrying (" +
                 IoError::os(::platform::kErrorBusy).to_string() + ")"},
        Case{module_missing, load}, Case{by_text, load},
        Case{IoError::os(::platform::kErrorAccessDenied),
             IoError::os(::platform::kErrorAccessDenied).to_string()}}) {
    SCOPED_TRACE(c.expected);
    Harness h;
    h.network(kA, overlay(kIpA, 10));
    h.network(kB, std::nullopt);
    h.create_error = c.error;
    LogCapture log;
    h.attach();
    EXPECT_TRUE(h.failed);
    EXPECT_EQ(h.current, nullptr);
    for (auto u : {kA, kB})
      EXPECT_EQ(h.applied(u), (SettingsPart<OverlayAddress>{
                                  std::nullopt, "Failed to create TUN device: " + c.expected}));
    EXPECT_EQ(log.matching("Failed to create TUN device: ").size(), 1u);
    EXPECT_TRUE(h.handed_to_worker().empty());
  }
}

TEST(TunLifecycle, AClosedDriverChannelReleasesTheNewDevice) {
  Harness h;
  h.network(kA, overlay(kIpA, 10));
  h.events_rx.reset();  // the TUN device driver is gone
  h.attach();
  EXPECT_TRUE(h.failed);
  EXPECT_EQ(h.current, nullptr);
  EXPECT_EQ(h.handed_to_worker(), std::vector<TunDevice*>{h.next.get()});
  EXPECT_EQ(h.applied(kA),
            (SettingsPart<OverlayAddress>{std::nullopt, "Failed to attach TUN device"}));
  EXPECT_TRUE(h.next->addrs.empty());
}

TEST(TunLifecycle, AnAddressRemovedByHandIsAddedBackInTheSamePass) {
  Harness h;
  h.network(kA, overlay(kIpA, 10));
  h.attach();
  h.next->addrs.clear();
  int adds = h.rules->adds;
  LogCapture log;
  h.attach();
  std::size_t warned = 0;
  for (const auto& l :
       log.matching("TUN device address 100.64.0.7/10 has been removed externally."))
    warned += l.find("WARN") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(h.next->addrs, std::vector{v4(100, 64, 0, 7)});
  EXPECT_EQ(h.applied(kA), (SettingsPart<OverlayAddress>{overlay(kIpA, 10), std::nullopt}));
  EXPECT_EQ(h.rules->adds, adds + 1);
  EXPECT_EQ(h.rule_names(), std::vector<std::string>{"Tavrine (100.64.0.7)"});
}

TEST(TunLifecycle, AddressFailuresAreRecordedAndRetried) {
  Harness h;
  // The same prefix twice: the second add finds the address there and fails on every apply.
  h.network(kA, overlay(kIpA, 10));
  h.network(kB, overlay(kIpA, 10));
  h.attach();
  EXPECT_EQ(h.applied(kA).value, overlay(kIpA, 10));
  auto second = h.applied(kB);
  EXPECT_FALSE(second.value);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->starts_with("Failed to add address: ")) << *second.error;
  h.attach();
  EXPECT_EQ(h.applied(kB), second);

  // A failed removal keeps the old prefix with the failure; the next pass removes and adds.
  h.networks.erase(url(kB));
  h.network(kA, overlay(kIpB, 16));
  h.next->fail_remove = IoError::os(::platform::kErrorAccessDenied);
  h.attach();
  EXPECT_EQ(h.applied(kA).value, overlay(kIpA, 10));
  EXPECT_EQ(h.applied(kA).error, "Failed to remove address: " + h.next->fail_remove->to_string());
  EXPECT_EQ(h.next->addrs, std::vector{v4(100, 64, 0, 7)});
  h.next->fail_remove.reset();
  h.attach();
  EXPECT_EQ(h.applied(kA), (SettingsPart<OverlayAddress>{overlay(kIpB, 16), std::nullopt}));
  EXPECT_EQ(h.next->addrs, std::vector{v4(10, 1, 2, 3)});
  EXPECT_EQ(h.rule_names(), std::vector<std::string>{"Tavrine (10.1.2.3)"});
}

TEST(TunLifecycle, ADesiredErrorWithoutPrefixNeverSettles) {
  Harness h;
  h.network(kA, overlay(kIpA, 10));
  h.network(kB, std::nullopt).desired_state.address.error = "no address assigned";
  h.attach();  // network A settles here
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    h.attach();
    EXPECT_EQ(log.matching("TUN device address mismatch").size(), 1u);
    EXPECT_TRUE(h.applied(kB).empty());
  }
  EXPECT_EQ(h.next->addrs, std::vector{v4(100, 64, 0, 7)});
}

TEST(TunLifecycle, AnUnreadableIndexIsReadAgainNextTime) {
  Harness h;
  h.next->index.reset();
  h.network(kA, overlay(kIpA, 10));
  h.attach();
  EXPECT_EQ(h.if_index, std::nullopt);
  h.next->index = 9;
  h.attach();
  EXPECT_EQ(h.if_index, 9u);
  EXPECT_EQ(h.creates, 1);
}

TEST(TunLifecycle, DetachForgetsAddressesAndRules) {
  Harness h;
  h.network(kA, overlay(kIpA, 10));
  h.attach();
  (void)h.handed_to_driver();
  h.failed = true;
  h.detach();
  EXPECT_EQ(h.current, nullptr);
  EXPECT_EQ(h.if_index, std::nullopt);
  EXPECT_TRUE(h.failed);  // left to the next attach
  EXPECT_EQ(h.handed_to_driver(), std::vector<TunDevice*>{nullptr});
  EXPECT_TRUE(h.applied(kA).empty());
  EXPECT_TRUE(h.rules->rules.empty());
  // The next apply makes a new device and adds the address anew.
  h.next = std::make_shared<FakeTun>();
  h.attach();
  EXPECT_EQ(h.creates, 2);
  EXPECT_EQ(h.next->addrs, std::vector{v4(100, 64, 0, 7)});
  EXPECT_EQ(h.rule_names(), std::vector<std::string>{"Tavrine (100.64.0.7)"});
}

TEST(TunLifecycle, AnUnopenableFirewallLeavesTheAddressesApplied) {
  Harness h;
  h.open_fails = true;
  h.network(kA, overlay(kIpA, 10));
  LogCapture log;
  h.attach();
  // Once to clear what an earlier run left behind, once for the address just added.
  EXPECT_EQ(log.matching("Failed to open the Windows Firewall rule set: no (0x80070005)").size(),
            2u);
  EXPECT_EQ(h.applied(kA).value, overlay(kIpA, 10));
  EXPECT_FALSE(h.failed);
}

TEST(TunLifecycle, HostFirewallRulesReplaceTheirNamesake) {
  host_firewall::MemoryRuleSet rules;
  rules.rules["Tavrine (10.1.2.3)"] = {"Tavrine (10.1.2.3)", "left behind", "", v4(1, 1, 1, 1)};
  update_firewall_rule(rules, {v4(10, 9, 9, 9)}, {v4(10, 1, 2, 3)}, "tavrine");
  ASSERT_EQ(rules.rules.size(), 1u);
  EXPECT_EQ(rules.rules.begin()->second.local_address, v4(10, 1, 2, 3));
  // An address in both lists ends with its rule present.
  update_firewall_rule(rules, {v4(10, 1, 2, 3)}, {v4(10, 1, 2, 3)}, "tavrine");
  EXPECT_EQ(rules.rules.size(), 1u);
  rules.fail_add = host_firewall::FirewallError{host_firewall::kEFail, "broken"};
  EXPECT_EQ(add_firewall_inbound_rule(rules, v4(10, 4, 4, 4), "tavrine"), "broken (0x80004005)");
}

// A run that ended without its stop (killed) left its rules in the host firewall: the next run
// removes them before it applies its own, once.
TEST(TunLifecycle, TheFirstApplyClearsTheRulesAnEarlierRunLeftBehind) {
  Harness h;
  h.rules->rules["Tavrine (10.9.9.9)"] = {"Tavrine (10.9.9.9)", "", "", v4(10, 9, 9, 9), "tavrine"};
  h.network(kA, overlay(kIpA, 10));
  h.attach();
  EXPECT_EQ(h.rule_names(), std::vector<std::string>{"Tavrine (100.64.0.7)"});
  EXPECT_EQ(h.rules->clears, 1);
  h.attach();
  h.detach();
  EXPECT_EQ(h.rules->clears, 1);
  EXPECT_TRUE(h.rules->rules.empty());
}

TEST(TunLifecycle, TheNameDefaultsWhenTheSettingIsEmpty) {
  ::setenv("TAVRINE_TUN_NAME", "", 1);
  EXPECT_EQ(configured_tun_name(), "tavrine");
  ::setenv("TAVRINE_TUN_NAME", "tvx0", 1);
  EXPECT_EQ(configured_tun_name(), "tvx0");
  ::unsetenv("TAVRINE_TUN_NAME");
  EXPECT_EQ(configured_tun_name(), "tavrine");
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
