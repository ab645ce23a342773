// Every file the writer produces parses with Python's tomllib to the data of the record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/config_testing.hpp"
#include "tavrine-p2p-proto/testing_subprocess.hpp"

namespace tavrine_agent::agent::config {
namespace {

using namespace testing;
using nlohmann::json;

// The record as the TOML document should hold it.
json expected_document(const AgentConfig& c) {
  // Unset optional values are left out, not set to null, because TOML has no null. A key the
  // writer adds or forgets therefore makes the comparison fail.
  json doc = json::object();
  json id = {{"sk", c.identity.sk.to_hex()}};
  if (c.identity.pow) id["pow"] = *c.identity.pow;
  doc["identity"] = id;
  // An empty network map expects no key at all, not an empty array.
  if (!c.network.empty()) {
    json nets = json::array();
    for (const auto& [url, net] : c.network) {
      // The URL with credentials wins over the map key when there is one, since the file must keep
      // what is needed to fetch the network. "disabled" is expected even when false, unlike the
      // optional name.
      json n = {{"config_url",
                 net.url_with_credentials
                     ? std::string(base::Url::parse(net.url_with_credentials->expose())->href())
                     : std::string(url.href())},
                {"disabled", net.disabled}};
      if (net.name) n["name"] = *net.name;
      nets.push_back(n);
    }
    doc["network"] = nets;
  }
  if (c.mtu) doc["mtu"] = *c.mtu;
  if (c.auto_connect) doc["auto_connect"] = *c.auto_connect;
  if (c.udp_port) doc["udp_port"] = *c.udp_port;
  // A list that is set but empty is expected as [], which differs from an unset one.
  if (c.portmapping) {
    json list = json::array();
    for (auto p : *c.portmapping) list.push_back(std::string(portmapping_file_name(p)));
    doc["portmapping"] = list;
  }
  // A section that is present with no value set is expected as an empty table, so its presence
  // survives a save. The same holds for ui, controller and bundle below.
  if (c.dns) {
    doc["dns"] = json::object();
    if (c.dns->disabled) doc["dns"]["disabled"] = *c.dns->disabled;
  }
  if (c.ui) {
    doc["ui"] = json::object();
    if (c.ui->notifications_enabled)
      doc["ui"]["notifications_enabled"] = *c.ui->notifications_enabled;
  }
  // The connection status has no key here, so a file that carried it would not match.
  if (c.controller) {
    json t = json::object();
    if (c.controller->url) t["url"] = *c.controller->url;
    if (c.controller->auth_url) t["auth_url"] = *c.controller->auth_url;
    if (c.controller->auth_client_id) t["auth_client_id"] = *c.controller->auth_client_id;
    if (c.controller->display_login_email)
      t["display_login_email"] = *c.controller->display_login_email;
    if (c.controller->shared_secret)
      t["shared_secret"] = std::string(c.controller->shared_secret->expose());
    doc["controller"] = t;
  }
  if (c.bundle) {
    doc["bundle"] = json::object();
    if (c.bundle->token) doc["bundle"]["token"] = std::string(c.bundle->token->expose());
  }
  return doc;
}

TEST(ConfigInterop, WrittenFilesParseWithTomllibToTheSameData) {
  TempDir dir;
  auto files = fixtures("good");
  // With no fixtures the loop would pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto config = AgentConfig::deserialize(read_file(path));
    ASSERT_TRUE(config) << config.error().to_string();
    auto out = dir.path() / path.filename();
    ASSERT_TRUE(config->save(out));
    // tomllib is a TOML reader independent of this code and demands a file opened in binary mode.
    // The path goes in as an argument, so it needs no quoting inside the script.
    auto r = tavrine_p2p_proto::testing::run_program({TAVRINE_PYTHON3, "-c",
                                                      "import json, sys, tomllib\n"
                                                      "with open(sys.argv[1], 'rb') as f:\n"
                                                      "    print(json.dumps(tomllib.load(f)))\n",
                                                      out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as values: key order and layout do not matter, but array order does, so networks
    // must be written in the map's order.
    EXPECT_EQ(json::parse(r.out), expected_document(*config));
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::config
