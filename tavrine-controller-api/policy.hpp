// Policy conditions and rules: their compile from the definition's records, their evaluation
// against what is known of a source node, their expansion into initiating rules and the merge of
// several policies' rules. Errors are the texts the policy compile reports. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrine-controller-api/ip.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_controller_api::policy {

// A semantic version. Ordering: major, minor, patch, then pre-release by SemVer precedence, then
// build metadata (absent lowest; numeric identifiers by value, fewer leading zeros first at equal
// value). Equality covers all five parts.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Trims, drops a trailing " (...)" note, then parses the version.
std::expected<Version, std::string> parse_source_version(std::string_view text);

enum class ConditionOsType : std::uint8_t {
  Windows = 0,
  MacOs = 1,
  Linux = 2,
  Ios = 3,
  Android = 4,
  TvOs = 5
};
std::expected<ConditionOsType, std::string> parse_condition_os_type(std::string_view text);
// The OS type this program reports for its own node, by the platform it is built for.
ConditionOsType local_condition_os_type();

enum class VersionOp : std::uint8_t { Eq, Neq, Lt, Lte, Gt, Gte };

struct SourceFacts {
  std::optional<std::vector<ip::IpAddr>> addresses;
  std::optional<Version> version;
  std::optional<ConditionOsType> os_type;
};

struct SourceIp {
  std::vector<ip::IpNet> networks;
  bool negate = false;
};
struct SourceVersion {
  VersionOp op = VersionOp::Eq;
  Version version;
};
struct SourceVersionList {
  std::vector<Version> versions;
  bool negate = false;
};
struct SourceOsType {
  ConditionOsType os = ConditionOsType::Windows;
  bool negate = false;
};
struct SourceOsTypeList {
  std::vector<ConditionOsType> list;
  bool negate = false;
};

struct PolicyCondition {
  std::variant<SourceIp, SourceVersion, SourceVersionList, SourceOsType, SourceOsTypeList> kind;
  // A fact the condition needs and that is missing makes it false, negated ops included.
  bool matches(const SourceFacts& facts) const;
};

std::expected<PolicyCondition, std::string> parse_policy_condition(
    const NetworkPolicyConditionConfig& c);
std::expected<std::string, std::string> require_condition_value(
    const NetworkPolicyConditionConfig& c, std::string_view field);
std::expected<std::vector<std::string>, std::string> require_condition_values(
    const NetworkPolicyConditionConfig& c, std::string_view field);

enum class PolicyProtocol : std::uint8_t { Tcp = 0, Udp = 1, Icmp = 2 };
std::string_view to_string(PolicyProtocol p);

struct PortSpec {
  enum class Kind : std::uint8_t { Single = 0, Range = 1 };
  Kind kind = Kind::Single;
  std::uint16_t start = 0;  // the port of a Single
  std::uint16_t end = 0;    // equals start for a Single
  static PortSpec single(std::uint16_t p) { return {Kind::Single, p, p}; }
  static PortSpec range(std::uint16_t a, std::uint16_t b) { return {Kind::Range, a, b}; }
  std::string to_string() const;
  friend auto operator<=>(const PortSpec&, const PortSpec&) = default;
};

std::string fmt_port_list(const std::vector<PortSpec>& ports);

struct PolicyRule {
  PolicyProtocol protocol = PolicyProtocol::Tcp;
  std::optional<std::vector<PortSpec>> ports;  // absent: every port; always absent for icmp
  bool bidirectional = true;
  std::string to_string() const;  // "tcp ports 22,8000-8080 (one-way)", "udp (both ways)"
  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

std::expected<PolicyProtocol, std::string> parse_policy_protocol(std::string_view text);
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
std::expected<PortSpec, std::string> parse_port_spec(std::string_view text);
std::expected<std::vector<PortSpec>, std::string> parse_ports(std::string_view text);
std::expected<PolicyRule, std::string> validate_rule(const NetworkPolicyRuleToml& rule);

std::expected<std::vector<PolicyCondition>, std::string> compile_policy_conditions(
    const std::vector<NetworkPolicyConditionConfig>& conditions);
std::expected<std::vector<PolicyRule>, std::string> compile_policy_rules(
    const std::vector<NetworkPolicyRuleToml>& rules);

enum class Initiator : std::uint8_t { Source = 0, Destination = 1 };

struct InitiatingPolicyRule {
  Initiator initiator = Initiator::Source;
  PolicyProtocol protocol = PolicyProtocol::Tcp;
  std::optional<std::vector<PortSpec>> ports;
  // Field by field; absent ports before any list, lists element-wise, shorter prefix first.
  friend auto operator<=>(const InitiatingPolicyRule&, const InitiatingPolicyRule&) = default;
};

std::vector<InitiatingPolicyRule> expand_policy_rule(const PolicyRule& rule);

// Absent (no optional), All, or an Explicit sorted list (possibly empty).
struct PolicyRuleSet {
  bool all = false;
  std::vector<InitiatingPolicyRule> rules;  // Explicit when !all
  static PolicyRuleSet make_all() { return {true, {}}; }
  friend bool operator==(const PolicyRuleSet&, const PolicyRuleSet&) = default;
};

PolicyRuleSet select_initiating_rules(const std::vector<PolicyRule>& rules, Initiator wanted);
void merge(std::optional<PolicyRuleSet>& acc, PolicyRuleSet incoming);

}  // namespace tavrine_controller_api::policy
