#include "tavrine-agent/agent/config_fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tavrine-agent/agent/testing_script.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::config_fetch {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("tvfetch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

network::PubKey node_key() {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return network::PubKey(b);
}

std::string definition_text() {
  return fmt::format(
      "network = \"10.7.0.0/24\"\nnode = [\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n]\n",
      node_key().to_string());
}

base::Url url(std::string_view text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// The definition server of testdata/fetch_server.py on two loopback ports.
struct FetchServer {
  explicit FetchServer(const TempDir& dir)
      : log(dir.path / "requests.log"),
        process({TAVRINE_PYTHON3,
                 std::string(TAVRINE_SOURCE_DIR) + "/tavrine-agent/agent/testdata/fetch_server.py",
                 log.string(), (dir.path / "def.toml").string()}) {
    std::istringstream line(process.read_line());
    std::string word;
    line >> word >> a >> b;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  fs::path log;
  testing::ScriptProcess process;
  int a = 0, b = 0;
};

const http_client::HttpClient& client() {
  static auto c = http_client::build_http_client(
      std::chrono::seconds(5), http_client::build_tls_client_config(false), false, std::nullopt);
  return **c;
}

TEST(ConfigUrlScheme, ClassifiesByTheParsedScheme) {
  struct Case {
    std::string url;
    ConfigUrlScheme::Kind kind;
    std::string path;
  };
  const Case cases[] = {
      {"HTTPS://c.example/n.toml", ConfigUrlScheme::Kind::Http, ""},
      {"http://c.example/n.toml", ConfigUrlScheme::Kind::Http, ""},
      {"file:///etc/tavrine/n.toml", ConfigUrlScheme::Kind::File, "/etc/tavrine/n.toml"},
      {"file:///a", ConfigUrlScheme::Kind::File, "/a"},
      {"file:///my%20nets/n.toml", ConfigUrlScheme::Kind::File, "/my nets/n.toml"},
      {"file://server/share/net.toml", ConfigUrlScheme::Kind::File, "server/share/net.toml"},
      {"controller://3f9a1c2e-0000-4000-8000-000000000001", ConfigUrlScheme::Kind::Unsupported, ""},
  };
  for (const auto& c : cases) {
    auto s = config_url_scheme(url(c.url));
    EXPECT_EQ(s.kind, c.kind) << c.url;
    EXPECT_EQ(s.path, c.path) << c.url;
  }
}

TEST(FetchNetworkConfigData, FailuresHaveTheirTextsAndNameTheUrlWithoutCredentials) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  std::ofstream(dir.path / "bad.toml") << "network = \n";
  std::ofstream(dir.path / "shadow") << "root:$6$s3cr3tpw:19000:0:99999:7:::\n";
  std::ofstream(dir.path / "latin.toml") << "network = \"\xe9\"\n";
  std::ofstream(dir.path / "big.toml") << std::string(kMaxDefinitionBytes + 1, '#');
  std::ofstream(dir.path / "full.toml") << std::string(kMaxDefinitionBytes, '#');
  ASSERT_EQ(::mkfifo((dir.path / "defs.fifo").c_str(), 0600), 0);
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);
  auto http = [&](std::string path) {
    return fmt::format("http://127.0.0.1:{}{}", server.a, path);
  };
  struct Case {
    std::string url;
    std::optional<std::string> with_credentials;
    std::string text;  // the whole text, or its start when it ends in "…"
  };
  const std::string missing = (dir.path / "missing.toml").string();
  const Case cases[] = {
      {"controller://3f9a1c2e-0000-4000-8000-000000000001", std::nullopt,
       "Configuration parse error: Unsupported URL scheme: "
       "controller://3f9a1c2e-0000-4000-8000-000000000001"},
      {"file://" + missing, std::nullopt,
       "failed to read network config file '" + missing + "': No such file or directory"},
      {"file://" + (dir.path / "latin.toml").string(), std::nullopt,
       "failed to read network config file '" + (dir.path / "latin.toml").string() +
           "': stream did not contain valid UTF-8"},
      // A file past the bound is not read on; one of its size is. A device without end, a FIFO
      // no one writes to and a folder are no definitions (the FIFO's open must not wait).
      {"file://" + (dir.path / "big.toml").string(), std::nullopt,
       "failed to read network config file '" + (dir.path / "big.toml").string() +
           "': the file is larger than 16777216 bytes"},
      {"file:///dev/zero", std::nullopt,
       "failed to read network config file '/dev/zero': not a regular file"},
      {"file://" + (dir.path / "defs.fifo").string(), std::nullopt,
       "failed to read network config file '" + (dir.path / "defs.fifo").string() +
           "': not a regular file"},
      {"file://" + dir.path.string(), std::nullopt,
       "failed to read network config file '" + dir.path.string() + "': not a regular file"},
      {"file://" + (dir.path / "full.toml").string(), std::nullopt,
       "failed to parse network config from file://" + (dir.path / "full.toml").string() + ": …"},
      // A host part makes a path relative to the agent's folder: refused, not guessed.
      {"file://server/share/net.toml", std::nullopt,
       "failed to read network config file 'server/share/net.toml': the path is not absolute"},
      {"file://" + (dir.path / "bad.toml").string(), std::nullopt,
       "failed to parse network config from file://" + (dir.path / "bad.toml").string() + ": …"},
      // The agent may read what its caller may not: a file's line is never quoted.
      {"file://" + (dir.path / "shadow").string(), std::nullopt,
       "failed to parse network config from file://" + (dir.path / "shadow").string() +
           ": TOML parse error at line 1, column 5\nError while parsing key-value pair: expected "
           "'=', saw ':'"},
      {http("/status/500"), std::nullopt,
       "Configuration parse error: HTTP request failed with status '500 Internal Server Error'"},
      {http("/status/404"), std::nullopt,
       "Configuration parse error: HTTP request failed with status '404 Not Found'"},
      {http("/status/599"), std::nullopt,
       "Configuration parse error: HTTP request failed with status '599 <unknown status code>'"},
      // An empty body lacks the required `network` key.
      {http("/status/204"), std::nullopt,
       "failed to parse network config from " + http("/status/204") + ": …"},
      // A body past the bound is not read on; one of its size is.
      {http("/big/16777217"), std::nullopt,
       "failed to read config response body from " + http("/big/16777217") +
           ": the response body is larger than 16777216 bytes"},
      {http("/big/16777216"), std::nullopt,
       "failed to parse network config from " + http("/big/16777216") + ": …"},
      {http("/redirect/6"), std::nullopt,
       "failed to send config request to " + http("/redirect/6") + ": …"},
      {"http://127.0.0.1:1/n.toml", "http://tavuser:s3cr3tpw@127.0.0.1:1/n.toml",
       "failed to send config request to http://127.0.0.1:1/n.toml: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<config::SecretString> creds;
    if (c.with_credentials) creds = config::SecretString(std::string_view(*c.with_credentials));
    auto r = fetch_network_config_data(client(), url(c.url), creds, node_key());
    ASSERT_FALSE(r);
    std::string text = r.error().to_string();
    if (c.text.ends_with("…")) {
      auto start = c.text.substr(0, c.text.size() - std::string_view("…").size());
      EXPECT_EQ(text.rfind(start, 0), 0u) << text;
      EXPECT_GT(text.size(), start.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos);
  }
}

// The client's time-out after the response's status has come fails the reading of the body; before
// it, the request.
TEST(FetchNetworkConfigData, ATimeOutFailsTheBodyOnceTheStatusHasCome) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);
  auto quick = http_client::build_http_client(std::chrono::milliseconds(300),
                                              http_client::build_tls_client_config(false), false,
                                              std::nullopt);
  ASSERT_TRUE(quick);
  const std::pair<std::string, std::string_view> cases[] = {
      {"/stall", error::context::kReadConfigResponse},
      {"/silent", error::context::kSendConfigRequest},
  };
  for (const auto& [path, context] : cases) {
    const auto source = fmt::format("http://127.0.0.1:{}{}", server.a, path);
    auto r = fetch_network_config_data(**quick, url(source), std::nullopt, node_key());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(
        r.error().to_string().rfind(fmt::format(fmt::runtime(context), source) + ": Timeout", 0),
        0u)
        << r.error().to_string();
  }
}

// The node names itself on every request, five redirects are followed, the document is kept for
// web sources only, and a declared charset is honoured.
TEST(FetchNetworkConfigData, FetchesOverHttpAndKeepsTheDocument) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);

  auto r = fetch_network_config_data(client(),
                                     url(fmt::format("HTTP://127.0.0.1:{}/redirect/5", server.a)),
                                     std::nullopt, node_key());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->last_known);
  auto kept = network::network_config_from_toml(r->last_known->toml);
  ASSERT_TRUE(kept) << r->last_known->toml;
  EXPECT_EQ(kept->network.prefix, 24);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& req : requests) EXPECT_EQ(req["headers"]["tavrine-pk"], node_key().to_string());

  auto latin = fetch_network_config_data(
      client(), url(fmt::format("http://127.0.0.1:{}/latin1", server.a)), std::nullopt, node_key());
  ASSERT_TRUE(latin) << latin.error().to_string();
  EXPECT_EQ(latin->definition->name, "caf\u00e9");

  auto file = fetch_network_config_data(client(), url("file://" + (dir.path / "def.toml").string()),
                                        std::nullopt, node_key());
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_FALSE(file->last_known);
}

// A source read again unchanged gives the configuration it gave before; a changed document, or
// one that no longer parses, is read afresh, and the good one after it parses again.
TEST(FetchNetworkConfigData, AnUnchangedDocumentGivesTheSameConfiguration) {
  TempDir dir;
  const auto path = dir.path / "def.toml";
  const auto source = url("file://" + path.string());
  FetchedDocuments seen;
  auto fetch = [&] {
    return fetch_network_config_data(client(), source, std::nullopt, node_key(), &seen);
  };
  std::ofstream(path) << definition_text();
  auto first = fetch();
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = fetch();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->definition, first->definition);

  std::ofstream(path) << definition_text() << "name = \"other\"\n";
  auto changed = fetch();
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->definition->name, "other");

  std::ofstream(path) << "network = ";
  EXPECT_FALSE(fetch());
  std::ofstream(path) << definition_text() << "name = \"other\"\n";
  auto back = fetch();
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->definition->name, "other");
  EXPECT_NE(back->definition, changed->definition);
}

// A client's resolver hook decides where a host name goes; its failure is the request's, and no
// connection is tried then.
TEST(HttpClientResolve, TheHookNamesTheAddressesTried) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);
  std::vector<std::string> asked;
  http_client::HttpClientSettings s = client().settings();
  s.resolve =
      [&](const std::string& host) -> std::expected<std::vector<base::IpAddr>, std::string> {
    asked.push_back(host);
    if (host == "defs.example") return std::vector<base::IpAddr>{base::Ipv4Addr{{127, 0, 0, 1}}};
    return std::unexpected(std::string("DNS failover returned no address"));
  };
  http_client::HttpClient hooked(s);
  auto r = hooked.send_blocking({.url = fmt::format("http://defs.example:{}/def", server.a)});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  auto failed = hooked.send_blocking({.url = fmt::format("http://other.example:{}/def", server.a)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "DNS failover returned no address");
  // An address literal is not looked up.
  ASSERT_TRUE(hooked.send_blocking({.url = fmt::format("http://127.0.0.1:{}/def", server.a)}));
  EXPECT_EQ(asked, (std::vector<std::string>{"defs.example", "other.example"}));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A proxy named in the environment carries the requests for other hosts (it looks their names
// up, ours is not asked, and a pin to an uplink does not keep a request from a proxy on this
// machine); a host on this machine, or one that NO_PROXY names, is reached directly, the latter
// looked up by our resolver.
TEST(HttpClientProxy, TheEnvironmentsProxyCarriesWhatIsNotOnThisMachine) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);
  struct EnvProxy {
    EnvProxy(const char* name, const std::string& v) : name(name) {
      ::setenv(name, v.c_str(), 1);
    }
    ~EnvProxy() { ::unsetenv(name); }
    const char* name;
  };
  const std::string at = fmt::format("127.0.0.1:{}", server.a);
  http_client::HttpClientSettings s = client().settings();
  std::vector<std::string> asked;
  s.resolve =
      [&](const std::string& host) -> std::expected<std::vector<base::IpAddr>, std::string> {
    asked.push_back(host);
    return std::unexpected(std::string("DNS failover returned no address"));
  };
  s.interface = "tvnone0";
  http_client::HttpClient hooked(s);
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(name);
    EnvProxy proxy(name, at);
    EXPECT_EQ(http_client::env_proxy("http"), at);
    EXPECT_EQ(http_client::env_proxy("https"), "");
    // The fetch server takes a proxied request's absolute URL as a path it does not know: 404.
    auto via = hooked.send_blocking({.url = "http://defs.invalid:8123/def"});
    ASSERT_TRUE(via) << via.error().text;
    EXPECT_EQ(via->status, 404);
    auto direct =
        client().send_blocking({.url = fmt::format("http://127.0.0.1:{}/def", server.b)});
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(direct->status, 200);
  }
  EXPECT_TRUE(asked.empty());
  {
    EnvProxy proxy("http_proxy", at);
    EnvProxy except("NO_PROXY", "other.example, .invalid");
    auto skipped = hooked.send_blocking({.url = "http://defs.invalid:8123/def"});
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().text, "DNS failover returned no address");
    EXPECT_EQ(asked, std::vector<std::string>{"defs.invalid"});
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(requests[i]["port"], server.a);
    EXPECT_EQ(requests[i]["path"], "http://defs.invalid:8123/def");
    EXPECT_EQ(requests[i + 1]["port"], server.b);
    EXPECT_EQ(requests[i + 1]["path"], "/def");
  }
}

// A user name and password go to their own origin as Basic authorization, and not to the other
// origin a redirect names.
TEST(FetchNetworkConfigData, CredentialsStayWithTheirOrigin) {
  TempDir dir;
  std::ofstream(dir.path / "def.toml") << definition_text();
  FetchServer server(dir);
  ASSERT_NE(server.a, 0);
  auto plain = url(fmt::format("http://127.0.0.1:{}/cross", server.a));
  config::SecretString creds(fmt::format("http://tavuser:s3cr3tpw@127.0.0.1:{}/cross", server.a));
  auto r = fetch_network_config_data(client(), plain, creds, node_key());
  ASSERT_TRUE(r) << r.error().to_string();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["port"], server.a);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Basic dGF2dXNlcjpzM2NyM3Rwdw==");
  EXPECT_EQ(requests[1]["port"], server.b);
  EXPECT_FALSE(requests[1]["headers"].contains("authorization"));
}

}  // namespace
}  // namespace tavrine_agent::agent::config_fetch
