#include "tavrine-agent/agent/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrine-agent/agent/config_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::config {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSk =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kIdentity = "[identity]\nsk = \"" + kSk + "\"\n";

AgentConfig read(const std::string& text) {
  auto c = AgentConfig::deserialize(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? std::move(*c) : AgentConfig(tavrine_p2p_proto::identity::Identity{});
}

std::string write(const AgentConfig& c) {
  auto text = c.serialize();
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text.value_or("");
}

// Each good fixture writes out exactly its .written text, and that text reads and writes back
// unchanged.
TEST(ConfigFile, GoodFixturesWriteTheFixedLayout) {
  auto files = fixtures("good");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto config = AgentConfig::deserialize(read_file(path));
    ASSERT_TRUE(config) << config.error().to_string();
    auto written = config->serialize();
    ASSERT_TRUE(written) << written.error();
    auto expected_path = path;
    expected_path += ".written";
    if (updating_fixtures()) write_file(expected_path, *written);
    EXPECT_EQ(*written, read_file(expected_path));
    auto again = AgentConfig::deserialize(*written);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->serialize().value_or(""), *written);
  }
}

// Each bad fixture fails with exactly its .error text, position included.
TEST(ConfigFile, BadFixturesFailWithTheirTextAndPosition) {
  auto files = fixtures("bad");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto config = AgentConfig::deserialize(read_file(path));
    ASSERT_FALSE(config);
    auto expected_path = path;
    expected_path += ".error";
    if (updating_fixtures()) write_file(expected_path, config.error().to_string() + "\n");
    EXPECT_EQ(config.error().to_string() + "\n", read_file(expected_path));
  }
}

TEST(ConfigFile, ReadsValuesAsGiven) {
  AgentConfig c = read("mtu = 0\nudp_port = 65535\n" + kIdentity +
                       "\n[ui]\n\n[[network]]\n"
                       "config_url = \"https://u:p@h.example.com/n\"\n");
  EXPECT_EQ(c.mtu, 0);
  EXPECT_EQ(c.udp_port, 65535);
  EXPECT_FALSE(c.auto_connect);
  EXPECT_FALSE(c.portmapping);
  ASSERT_TRUE(c.ui);
  EXPECT_FALSE(c.ui->notifications_enabled);
  EXPECT_FALSE(c.dns || c.controller || c.bundle);
  ASSERT_EQ(c.network.size(), 1u);
  const auto& [url, net] = *c.network.begin();
  EXPECT_EQ(url.href(), "https://h.example.com/n");
  EXPECT_EQ(net.url.href(), "https://h.example.com/n");
  ASSERT_TRUE(net.url_with_credentials);
  EXPECT_EQ(net.url_with_credentials->expose(), "https://u:p@h.example.com/n");
  EXPECT_FALSE(net.disabled);
  EXPECT_FALSE(net.name);
}

TEST(ConfigFile, PortmappingKeepsOrderAndRepeats) {
  AgentConfig c = read("portmapping = [\"upnp\", \"pcp\", \"upnp\"]\n" + kIdentity);
  EXPECT_THAT(*c.portmapping, ElementsAre(PortmappingProtocol::Upnp, PortmappingProtocol::Pcp,
                                          PortmappingProtocol::Upnp));
  AgentConfig off = read("portmapping = []\n" + kIdentity);
  ASSERT_TRUE(off.portmapping);
  EXPECT_TRUE(off.portmapping->empty());
  EXPECT_THAT(default_portmapping(),
              ElementsAre(PortmappingProtocol::Pcp, PortmappingProtocol::NatPmp,
                          PortmappingProtocol::Upnp));
  EXPECT_EQ(portmapping_display_name(PortmappingProtocol::NatPmp), "NAT-PMP");
}

TEST(ConfigFile, MismatchedPkIsWarnedAboutOnceAndNotWritten) {
  tavrine_p2p_proto::testing::LogCapture logs;
  AgentConfig c = read(kIdentity + "pk = \"" + std::string(64, 'a') + "\"\n");
  EXPECT_EQ(logs.matching("identity carries a public key that does not match").size(), 1u);
  EXPECT_EQ(write(c), kIdentity);
}

TEST(ConfigFile, WritingFailsWhenAStoredFullUrlNoLongerParses) {
  AgentConfig c = read(kIdentity + "\n[[network]]\nconfig_url = \"https://u:p@h.example.com/n\"\n");
  auto& net = c.network.begin()->second;
  net.url_with_credentials = SecretString(std::string_view("https://u:p@h:99999/"));
  auto text = c.serialize();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid port number");
}

AgentConfig with_networks() {
  return read(kIdentity +
              "\n[[network]]\nconfig_url = \"controller://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\"\n"
              "\n[[network]]\nconfig_url = \"https://defs.example.com/n.toml\"\n"
              "\n[[network]]\nconfig_url = \"file:///etc/n.toml\"\n");
}

TEST(LoginTarget, ResolvesAndChecksTheOptions) {
  struct Case {
    std::optional<std::string_view> controller, auth, client;
    std::string error;  // empty: accepted
    std::optional<std::string> want_controller, want_auth, want_client;
  } cases[] = {
      {"  https://c.example.com/api//  ", {}, {}, "", "https://c.example.com/api", {}, {}},
      {"https://C.example.com", {}, {}, "", "https://c.example.com", {}, {}},
      {{}, " https://Login.example.com/x/ ", "id", "", {}, "https://Login.example.com/x/", "id"},
      {"ftp://c.example.com", {}, {}, "controller must use http or https"},
      {"c.example.com", {}, {}, "controller is not a URL: relative URL without a base"},
      {"https://", {}, {}, "controller is not a URL: empty host"},
      {{}, "mailto:x", "id", "auth-url must use http or https"},
      {{},
       "https://login.example.com/",
       {},
       "auth-url and auth-client-id must be provided together"},
      {{},
       "https://login.example.com/",
       "   ",
       "auth-url and auth-client-id must be provided together"},
      {{}, {}, "id", "auth-url and auth-client-id must be provided together"},
      {{}, {}, " \u3000 ", "", {}, {}, {}},
      // the first failure wins
      {"ftp://c", "ftp://a", {}, "controller must use http or https"},
  };
  for (const auto& c : cases) {
    auto t = resolve_login_target(c.controller, c.auth, c.client);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.error;
      EXPECT_EQ(t.error(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->controller_url, c.want_controller);
    EXPECT_EQ(t->auth_url, c.want_auth);
    EXPECT_EQ(t->auth_client_id, c.want_client);
  }
}

TEST(LoginTarget, DefaultsAreNoChangeButCreateTheSection) {
  AgentConfig c = with_networks();
  LoginTarget defaults{std::string(kDefaultControllerUrl), std::string(kDefaultAuthUrl),
                       std::string(kDefaultAuthClientId)};
  EXPECT_FALSE(login_target_changed(defaults, c));
  EXPECT_FALSE(login_target_changed(LoginTarget{}, c));
  c.apply_login_target(defaults);
  ASSERT_TRUE(c.controller);
  EXPECT_EQ(c.controller->url, std::string(kDefaultControllerUrl));
  EXPECT_EQ(c.network.size(), 3u);
  EXPECT_EQ(c.controller_url(), kDefaultControllerUrl);

  AgentConfig untouched = with_networks();
  untouched.set_login_target(LoginTarget{});
  EXPECT_FALSE(untouched.controller);
}

TEST(LoginTarget, ADifferentControllerClearsCredentialsAndControllerNetworks) {
  AgentConfig c = with_networks();
  c.controller.emplace();
  c.controller->url = "https://old.example.com";
  c.controller->auth_url = "https://login.example.com/";
  c.controller->shared_secret = SecretString(std::string_view("c2VjcmV0"));
  c.controller->display_login_email = "me@example.com";
  c.set_connection_status({ControllerConnectionStatus::Kind::Error, "unreachable"});

  EXPECT_FALSE(login_target_changed(LoginTarget{"https://old.example.com", {}, {}}, c));
  LoginTarget target{"https://new.example.com", {}, {}};
  EXPECT_TRUE(login_target_changed(target, c));
  c.apply_login_target(target);
  EXPECT_EQ(c.controller_url(), "https://new.example.com");
  EXPECT_EQ(c.controller->auth_url, "https://login.example.com/");
  EXPECT_FALSE(c.controller->shared_secret);
  EXPECT_FALSE(c.controller->display_login_email);
  EXPECT_EQ(c.controller->status, ControllerConnectionStatus{});
  std::vector<std::string> left;
  for (const auto& [url, net] : c.network) left.emplace_back(url.href());
  EXPECT_THAT(left, ElementsAre("file:///etc/n.toml", "https://defs.example.com/n.toml"));
}

TEST(LoginTarget, ClearingCreatesAnEmptySectionWhenThereIsNone) {
  AgentConfig c = with_networks();
  c.clear_login_credentials();
  ASSERT_TRUE(c.controller);
  EXPECT_FALSE(c.controller->url || c.controller->shared_secret);
  AgentConfig d = with_networks();
  d.set_connection_status({ControllerConnectionStatus::Kind::Connected, ""});
  ASSERT_TRUE(d.controller);
  EXPECT_EQ(d.controller->status.kind, ControllerConnectionStatus::Kind::Connected);
  // The status is runtime only.
  EXPECT_EQ(write(d), write(with_networks()) + "\n[controller]\n");
}

TEST(ConfigSummary, ReportsSettingsWithoutSecrets) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  AgentConfig plain = read(kIdentity);
  ConfigSummary s = plain.config_summary(path);
  EXPECT_EQ(s.config_path, path.string());
  EXPECT_FALSE(s.known_networks_present);
  EXPECT_FALSE(s.controller);
  EXPECT_THAT(s.portmapping, ElementsAre("PCP", "NATPMP", "UPNP"));
  EXPECT_FALSE(s.dns_disabled);
  EXPECT_TRUE(s.ui_notifications_enabled);
  EXPECT_THAT(s.to_json(), HasSubstr("\"controller\": null"));

  write_file(dir.path() / "known-networks.toml", "");
  std::filesystem::last_write_time(dir.path() / "known-networks.toml",
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_seconds(std::chrono::seconds(1772442303))));
  AgentConfig c =
      read("portmapping = [\"upnp\"]\n" + kIdentity + "pow = 3\n" +
           "\n[[network]]\nconfig_url = \"https://u:p@defs.example.com/n\"\nname = \"N\"\n"
           "\n[[network]]\nconfig_url = \"controller://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\"\n"
           "disabled = true\n"
           "\n[controller]\nurl = \"https://admin:hunter2@c.example.com/api\"\n"
           "auth_url = \"https:\\\\\\\\issuer:pw@login.example.com/\"\nshared_secret = \"s3cr3t\"\n"
           "\n[bundle]\ntoken = \"tok\"\n\n[dns]\ndisabled = true\n");
  c.network.rbegin()->second.dns_disabled_reason =
      network::DnsDisabledReason{network::DnsDisabledReason::Kind::Group, "lab"};
  s = c.config_summary(path);
  EXPECT_TRUE(s.known_networks_present);
  EXPECT_EQ(s.known_networks_modified, "2026-03-02T09:05:03Z");
  EXPECT_EQ(s.identity.public_key, c.identity.pk.to_string());
  EXPECT_EQ(s.identity.pow, 3u);
  EXPECT_THAT(s.portmapping, ElementsAre("UPNP"));
  EXPECT_TRUE(s.dns_disabled);
  ASSERT_TRUE(s.controller);
  EXPECT_EQ(s.controller->url, "https://****:****@c.example.com/api");
  EXPECT_EQ(s.controller->auth_url, "https://****:****@login.example.com/");
  EXPECT_EQ(s.controller->auth_client_id, kDefaultAuthClientId);
  EXPECT_TRUE(s.controller->shared_secret_present);
  EXPECT_TRUE(s.bundle.token_present);
  ASSERT_EQ(s.networks.size(), 2u);
  EXPECT_EQ(s.networks[0].url, "controller://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  EXPECT_TRUE(s.networks[0].controller_managed);
  EXPECT_TRUE(s.networks[0].disabled);
  EXPECT_FALSE(s.networks[0].dns_disabled);
  EXPECT_EQ(s.networks[1].url, "https://defs.example.com/n");
  EXPECT_EQ(s.networks[1].name, "N");
  EXPECT_EQ(s.networks[1].dns_disabled, "group lab");
  std::string json = s.to_json();
  for (const char* secret : {"hunter2", "s3cr3t", "tok\"", "\"pw", ":p@", "admin", "issuer"}) {
    EXPECT_THAT(json, ::testing::Not(HasSubstr(secret))) << secret;
  }

  AgentConfig empty_section = read(kIdentity + "\n[controller]\n");
  s = empty_section.config_summary(path);
  ASSERT_TRUE(s.controller);
  EXPECT_EQ(s.controller->url, kDefaultControllerUrl);
  EXPECT_EQ(s.controller->auth_url, kDefaultAuthUrl);
  EXPECT_FALSE(s.controller->shared_secret_present);
}

TEST(SecretString, CopiesAreIndependentAndMovesLeaveNothingBehind) {
  SecretString a(std::string_view("short"));
  SecretString b = a;
  SecretString c(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.expose(), "short");
  EXPECT_EQ(c.expose(), "short");
  b = SecretString(std::string_view("a much longer secret than the small buffer holds"));
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.expose(), "a much longer secret than the small buffer holds");
}

TEST(ConfigError, ShowsContextAndCauses) {
  EXPECT_EQ(ConfigError::parse_error("r").to_string(), "Configuration parse error: r");
  auto e = ConfigError::other(
      {"failed to save config file 'x'", "failed to create temp file 'y'", "denied"});
  EXPECT_EQ(e.message(), "failed to save config file 'x'");
  EXPECT_EQ(e.to_string(),
            "failed to save config file 'x': failed to create temp file 'y': denied");
  static_assert(kDefaultAuthClientId.size() == 40);
}

}  // namespace
}  // namespace tavrine_agent::agent::config
