// The network definition document (TOML): its records and their readers. Records keep texts as
// written; readers test only presence and kind. Consumers (the DNS check, the access policy
// compile, the agent's network configuration) interpret the texts. Pure functions; any thread.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine_controller_api {

// Why a document could not be read: a message, the key path from the root ("node", "[1]", "pk"),
// the 1-based position of the failing value when known, and the document text in the document
// form so that the report can show the line.
struct ReadError {
  std::string message;
  std::vector<std::string> path;
  std::uint32_t line = 0;  // 0 when unknown
  std::uint32_t column = 0;
  std::optional<std::string> text;

  // "node[1].pk"; empty at the root.
  std::string path_text() const;
  // The message, preceded by the position, the line with a marker under the value and the key
  // path when those are known.
  std::string to_string() const;
};

// A network identifier: 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces or
// after "urn:uuid:"; either case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static std::expected<Uuid, std::string> parse(std::string_view text);
  std::string to_string() const;  // hyphenated lower case
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct NetworkNodeToml {
  std::string pk;
  std::string ip;
  std::string hostname;
  std::vector<std::string> groups;
};

struct NetworkRouteGatewayToml {
  std::string pk;
};

struct NetworkRouteToml {
  std::string dest;
  std::string gw;
  std::vector<std::string> groups;
  std::optional<std::string> comment;
  std::vector<NetworkRouteGatewayToml> gateway;
};

struct NetworkPolicyRuleToml {
  std::optional<std::string> protocol;
  std::optional<std::string> ports;
  bool bidirectional = true;
};

struct NetworkPolicyConditionConfig {
  std::string field;
  std::string op;
  std::optional<std::string> value;
  std::optional<std::vector<std::string>> values;
  // "field op value-text" or "field op" when the value text is empty.
  std::string to_string() const;
};

struct NetworkPolicyToml {
  std::vector<std::string> source_groups;
  std::vector<std::string> destination_groups;
  std::optional<std::string> comment;
  std::vector<NetworkPolicyRuleToml> rule;
  std::vector<NetworkPolicyConditionConfig> condition;
};

struct NetworkDnsRecordToml {
  std::string name;
  std::optional<std::string> a;
  std::optional<std::string> cname;
  std::optional<std::uint32_t> ttl;
};

struct NetworkDnsZoneToml {
  std::string name;
  std::vector<std::string> groups;
  bool search_domain = false;
  std::vector<NetworkDnsRecordToml> records;
};

struct NetworkDnsServerDomainToml {
  enum class Form { Short, Long };
  Form form = Form::Short;
  std::string name;
  bool search_domain = false;  // always false for Short
};

struct NetworkDnsServerToml {
  std::vector<std::string> addrs;
  std::optional<std::string> protocol;
  std::optional<std::string> url;
  std::vector<NetworkDnsServerDomainToml> domains;
  std::vector<std::string> groups;
};

struct NetworkDnsToml {
  std::optional<bool> enabled;
  std::vector<std::string> disabled_groups;
  std::vector<NetworkDnsZoneToml> zone;
  std::vector<NetworkDnsServerToml> server;
};

struct NetworkP2pExclusionToml {
  std::vector<std::string> destinations;
  std::vector<std::string> groups;
  std::optional<std::vector<std::string>> local_ips;
  std::optional<std::string> comment;
};

struct NetworkP2pToml {
  std::vector<NetworkP2pExclusionToml> exclusion;
};

struct NetworkToml {
  std::string network;
  std::optional<std::string> name;
  std::optional<Uuid> id;
  std::vector<std::string> super_peers;
  std::optional<std::string> domain;
  std::vector<NetworkNodeToml> node;
  std::vector<NetworkPolicyToml> policy;
  std::vector<NetworkRouteToml> route;
  std::vector<NetworkRouteToml> resource;
  std::optional<NetworkP2pToml> p2p;
  std::optional<NetworkDnsToml> dns;
};

// The field index (0..=10) of a root key in declared order, 11 ("skip") for any other text.
std::size_t visit_network_toml_field(std::string_view key);

// Value form: one table of a parsed document. Errors carry the path and position, no text.
std::expected<NetworkToml, ReadError> read_network_toml(const toml::node& value);

// Parses a TOML text; a syntax error becomes a ReadError with its position and the text.
std::expected<toml::table, ReadError> parse_toml_document(std::string_view text);

// Document form: parses `text` and reads its root; every error carries the text.
std::expected<NetworkToml, ReadError> read_network_toml_document(std::string_view text);

// The table readers, each over one value of the document.
std::expected<std::vector<NetworkNodeToml>, ReadError> read_network_node_list(const toml::node& v);
std::expected<std::vector<NetworkRouteToml>, ReadError> read_network_route_list(
    const toml::node& v);
std::expected<std::vector<NetworkPolicyToml>, ReadError> read_network_policy_list(
    const toml::node& v);
std::expected<NetworkDnsToml, ReadError> read_network_dns_toml(const toml::node& v);
std::expected<NetworkP2pToml, ReadError> read_network_p2p_toml(const toml::node& v);

// The elements of a pushed document's `network` array (the key is required, other root keys are
// skipped); each element is then read in the value form by its caller.
std::expected<std::vector<const toml::node*>, ReadError> read_multi_network_config(
    const toml::table& root);

}  // namespace tavrine_controller_api
