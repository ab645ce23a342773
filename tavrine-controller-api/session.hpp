// The controller session stream's messages (`tavrine.controller.v1`) as plain records, and the
// rules by which the agent fills them: the hello, complete and change state reports, and the
// bounds on reported issues. The wire form lives with the protobuf engine. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_controller_api::session {

inline constexpr std::string_view kSessionPath = "/tavrine.controller.v1.ControllerService/Session";

struct BuildId {
  std::string version;
  std::string built_at;  // RFC 3339, UTC
  friend bool operator==(const BuildId&, const BuildId&) = default;
};

struct VersionArtifact {
  std::optional<BuildId> build;
  std::string url;
  std::string sha256;  // of the package at `url`, lower-case hexadecimal; may be empty
  friend bool operator==(const VersionArtifact&, const VersionArtifact&) = default;
};

struct UpdateOffer {
  std::optional<VersionArtifact> target;
  std::vector<VersionArtifact> installable;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

struct ServerHello {
  std::optional<UpdateOffer> offer;
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

struct ConfigUpdate {
  std::string config_toml;  // a MultiNetworkConfig document
  std::int64_t serial = 0;  // not used by this agent
  friend bool operator==(const ConfigUpdate&, const ConfigUpdate&) = default;
};

struct ControllerMessage {
  std::variant<std::monostate, ServerHello, ConfigUpdate, UpdateOffer> msg;
  friend bool operator==(const ControllerMessage&, const ControllerMessage&) = default;
};

struct AgentHello {
  BuildId build;
  std::string os;
  std::string arch;
  std::string os_version;
  friend bool operator==(const AgentHello&, const AgentHello&) = default;
};

struct AddressList {
  std::vector<std::string> addresses;
  friend bool operator==(const AddressList&, const AddressList&) = default;
};

struct ReportFlags {
  bool first = false;
  std::uint32_t value = 0;
  bool second = false;
  bool third = false;
  friend bool operator==(const ReportFlags&, const ReportFlags&) = default;
};

struct NetworkReport {
  std::uint64_t counter_a = 0;
  std::uint64_t counter_b = 0;
  bool flag = false;
  friend bool operator==(const NetworkReport&, const NetworkReport&) = default;
};

struct IssueRefMarker {
  friend bool operator==(const IssueRefMarker&, const IssueRefMarker&) = default;
};

struct IssueRef {
  enum class Kind : std::uint8_t { TextA = 1, TextB = 2 };
  std::variant<std::pair<Kind, std::string>, IssueRefMarker> ref;
  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};

struct Issue {
  std::int32_t kind = 0;
  std::vector<IssueRef> refs;
  std::vector<std::string> args;
  friend bool operator==(const Issue&, const Issue&) = default;
};

struct IssueList {
  std::vector<Issue> entries;
  friend bool operator==(const IssueList&, const IssueList&) = default;
};

struct AgentStateReport {
  bool full = false;
  std::optional<std::string> field2, field3, field4, field5, field7;  // never set by this agent
  std::optional<AddressList> local_addresses;                         // 6
  std::optional<std::string> field8;              // copied from the configuration
  std::map<std::string, ReportFlags> field9;      // never set
  std::map<std::string, NetworkReport> networks;  // 10
  std::optional<std::string> field11;             // "" in a complete report
  std::optional<IssueList> issues;                // 12
  friend bool operator==(const AgentStateReport&, const AgentStateReport&) = default;
};

struct AgentMessage {
  std::variant<std::monostate, AgentHello, AgentStateReport> msg;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

inline constexpr std::size_t kMaxIssues = 64;
inline constexpr std::size_t kMaxIssueArgBytes = 1024;
inline constexpr std::size_t kMaxIssueArgsTotal = 8192;
inline constexpr std::size_t kMaxLocalAddresses = 255;
inline constexpr std::uint64_t kMaxReportedCounter = (std::uint64_t{1} << 63) - 1;

// The hello: the build, "windows", "amd64", and the override text trimmed, or the registry's
// version when the override is absent or blank.
AgentHello make_agent_hello(BuildId build, std::optional<std::string_view> os_version_override,
                            std::string_view registry_version);

// Field 6 of a complete report: the snapshot's addresses as text; absent over 255 or unknown.
std::optional<AddressList> local_addresses_field(
    const std::optional<std::vector<ip::IpAddr>>& snapshot);

// The longest prefix of `s` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t limit);

// Keeps the first 64 issues and bounds their `args`: 1024 bytes each, 8192 in all, cut at a
// UTF-8 character boundary; texts beyond the total are sent empty.
IssueList bound_issues(std::vector<Issue> issues);

// A change report against the reference: `full` absent, each field present only when present in
// the complete report and different from the reference's; the network counters (field 10)
// whenever the complete report has them.
AgentStateReport change_report(const AgentStateReport& reference, const AgentStateReport& complete);

}  // namespace tavrine_controller_api::session
