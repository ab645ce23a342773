#include "tavrine-agent/network/network_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::network {
namespace {

namespace fs = std::filesystem;

const fs::path kDefinitions =
    fs::path(TAVRINE_SOURCE_DIR) / "tavrine-controller-api/testdata/definitions";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The effective route table the agent would program from the configured routes.
EffectiveRouteTable effective_routes(const NetworkConfig& c) {
  EffectiveRouteTable t;
  for (const auto& [dest, r] : c.routes) {
    const auto& gw = c.nodes.at(r.gateways.front());
    t.emplace(dest, EffectiveRoute{r.gateways, r.gateways.front(), gw.ip, dest});
  }
  static_split_routes(t);
  return t;
}

std::string dump(const NetworkConfig& c) {
  return describe_network_config(c) + "--- routes\n" + fmt_route_table(effective_routes(c));
}

std::vector<fs::path> fixtures(std::string_view kind) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDefinitions / kind))
    if (e.path().extension() == ".toml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Each good definition converts, and its dump matches NAME.expected. Set
// TAVRINE_UPDATE_FIXTURES=1 to rewrite the expected files after a deliberate change.
TEST(NetworkConfigFixtures, GoodDefinitionsMatchTheirDumps) {
  bool update = std::getenv("TAVRINE_UPDATE_FIXTURES") != nullptr;
  auto files = fixtures("good");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto c = network_config_from_toml(slurp(f));
    ASSERT_TRUE(c) << c.error().to_string();
    fs::path expected = fs::path(f).replace_extension(".expected");
    if (update) std::ofstream(expected, std::ios::binary) << dump(*c);
    EXPECT_EQ(dump(*c), slurp(expected));
  }
}

// Each bad definition is refused with the text in its "# error:" line ("*" for a TOML syntax
// error, whose wording is the parser's) and, where given, the key path in its "# path:" line.
TEST(NetworkConfigFixtures, BadDefinitionsGiveTheirErrors) {
  auto files = fixtures("bad");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string text = slurp(f);
    std::istringstream lines(text);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    ASSERT_TRUE(first.starts_with("# error: "));
    std::string want = first.substr(9);
    std::string path = second.starts_with("# path: ") ? second.substr(8) : "";
    auto c = network_config_from_toml(text);
    ASSERT_FALSE(c);
    if (want != "*") {
      EXPECT_EQ(c.error().message(), want);
    }
    if (c.error().kind == NetworkConfigError::Kind::TomlError) {
      EXPECT_EQ(c.error().toml.path_text(), path);
      ASSERT_TRUE(c.error().toml.text);  // the text form always carries the document
    } else {
      EXPECT_EQ(path, "");
    }
    // The fetched form refuses the same definitions with the same text.
    auto fetched = network_config_from_fetched_toml(text);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), c.error().message());
  }
}

TEST(NetworkConfig, ReadingErrorReportShowsLineAndMarker) {
  auto c = network_config_from_toml(
      "network = \"10.0.0.0/24\"\n[[node]]\npk = \"x\"\nip = 10\nhostname = \"a\"\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "TOML parse error at line 4, column 6\n  |\n4 | ip = 10\n  |      ^\n"
            "at `node[0].ip`: invalid type: integer `10`, expected a string");
}

// One long line (a binary file, a page of one line) shows only the stretch around the column,
// its marker still under the character the error names.
TEST(NetworkConfig, ReadingErrorReportShowsALongLineAroundTheMarker) {
  struct Case {
    std::string line;
    std::string marked;  // what the marker points at
  };
  const std::vector<Case> cases = {
      {"x = \"" + std::string(1000, 'b') + "\" z", "z"},  // far along
      {"x = " + std::string(300, 'a') + " ", "a"},        // near the start
      {"x = \"" + std::string(150, 'e') + "\u00e9\u00e9" + std::string(300, 'e') + "\" z", "z"},
      {"x = \"" + std::string(400, 'e') + "\u00e9\u00e9" + std::string(119, 'e') + "\" z", "z"},
  };
  for (const auto& c : cases) {
    auto r = network_config_from_toml("network = \"10.0.0.0/24\"\n" + c.line + "\n");
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_LT(text.size(), 700u) << text;
    EXPECT_TRUE(base::is_utf8(text)) << text;
    const auto shown_at = text.find("\n2 | ") + 5, marker_at = text.find("\n  | ", shown_at) + 5;
    const std::string shown = text.substr(shown_at, text.find('\n', shown_at) - shown_at);
    const std::size_t marker = text.find('^', marker_at) - marker_at;
    std::size_t at = 0;  // the byte of the marked character
    for (std::size_t chars = 0; at < shown.size() && chars < marker; ++chars)
      for (++at; at < shown.size() && (static_cast<unsigned char>(shown[at]) & 0xC0) == 0x80;
           ++at) {
      }
    EXPECT_EQ(shown.substr(at, c.marked.size()), c.marked) << text;
  }
}

TEST(NetworkConfig, MinimalDefinitionUsesBuiltInSuperPeers) {
  auto c = network_config_from_toml("network = \"10.0.0.0/24\"\nsuper_peers = []\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->super_peers.size(), std::size(kBuiltInSuperPeers));
  EXPECT_FALSE(c->dns_enabled);
  EXPECT_TRUE(c->nodes.empty());
}

TEST(NetworkConfig, DescriptionNeverShowsSuperPeerCredentials) {
  auto c = network_config_from_toml(
      "network = \"10.0.0.0/24\"\nsuper_peers = [\"https://relay:s3cret@sp.example.net/\"]\n");
  ASSERT_TRUE(c);
  std::string text = describe_network_config(*c);
  EXPECT_NE(text.find("super_peer: https://sp.example.net/"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("relay"), std::string::npos) << text;
}

TEST(NetworkConfig, UnsupportedDnsProtocolsAreLoggedOncePerServer) {
  tavrine_p2p_proto::testing::LogCapture log;
  auto c = network_config_from_toml(R"(network = "10.0.0.0/24"
[[dns.server]]
addrs = ["192.0.2.1"]
protocol = " UDP "
[[dns.server]]
addrs = ["192.0.2.2"]
protocol = "tls"
url = "not checked for a skipped server"
[[dns.server]]
addrs = ["192.0.2.3"]
)");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->dns_servers.size(), 1u);
  auto lines = log.matching("Skipping DNS server with unsupported protocol: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("unsupported protocol: UDP"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tavrine_agent::network::config"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unsupported protocol: tls"), std::string::npos) << lines[1];
}

constexpr std::string_view kPushedGood = R"(
serial_note = "other root keys are skipped"
[[network]]
network = "10.1.0.0/24"
id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
[[network]]
network = "10.2.0.0/24"
)";

TEST(MultiNetworkConfig, ConvertsEveryElementInOrder) {
  auto c = multi_network_config_from_toml(kPushedGood);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].id->to_string(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ((*c)[1].network.to_string(), "10.2.0.0/24");
}

TEST(MultiNetworkConfig, FirstFailingElementFailsTheWholePush) {
  struct Case {
    std::string doc, message, path;
  };
  std::vector<Case> cases = {
      {"[[network]]\nnetwork = \"10.1.0.0/24\"\n[[network]]\nname = \"x\"\n",
       "missing field `network`", "network[1]"},
      {"other = 1\n", "missing field `network`", ""},
      {"network = \"10.0.0.0/8\"\n", "invalid type: string \"10.0.0.0/8\", expected a sequence",
       "network"},
      // Pushed definitions get the same consistency checks as fetched ones.
      {"[[network]]\nnetwork = \"10.1.0.0/24\"\n[[network.node]]\npk = \"" + std::string(64, 'a') +
           "\"\nip = \"10.9.0.1\"\nhostname = \"a\"\n",
       "IP address 10.9.0.1 is not in network 10.1.0.0/24", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = multi_network_config_from_toml(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (r.error().kind == NetworkConfigError::Kind::TomlError) {
      EXPECT_EQ(r.error().toml.path_text(), c.path);
    }
  }
}

TEST(NetworkConfig, NetworkRangeCornerCases) {
  const std::string a(64, 'a');
  auto with_nodes = [&](std::string_view network, std::string_view ip1) {
    return fmt::format("network = \"{}\"\n[[node]]\npk = \"{}\"\nip = \"{}\"\nhostname = \"x\"\n",
                       network, a, ip1);
  };
  struct Case {
    std::string_view network, ip;
    bool ok;
  };
  Case cases[] = {
      {"10.0.0.0/24", "10.0.0.1", true},  {"10.0.0.0/24", "10.0.0.253", true},
      {"10.0.0.0/24", "10.0.0.0", false}, {"10.0.0.0/31", "10.0.0.1", false},
      {"10.0.0.0/31", "10.0.0.0", false}, {"10.0.0.5/24", "10.0.0.6", true},
      {"0.0.0.0/0", "10.0.0.1", true},    {"0.0.0.0/0", "255.255.255.254", false},
      {"10.0.0.7/32", "10.0.0.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.network, c.ip));
    auto r = network_config_from_toml(with_nodes(c.network, c.ip));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
  }
}

}  // namespace
}  // namespace tavrine_agent::network
