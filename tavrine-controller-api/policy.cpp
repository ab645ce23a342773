/*
 * Turns the protocol, port, version, OS and CIDR texts of policies into typed rules and
 * conditions, and evaluates them. The two compile functions walk the configured lists and give up
 * at the first bad entry, returning its message. Compiled conditions are tested against the facts
 * known about a source. Compiled rules go through select_initiating_rules, which keeps those that
 * one side may start, and then merge, which gathers the sets of several policies into one sorted
 * set. No mutable state is shared between calls.
 */
#include "tavrine-controller-api/policy.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_controller_api::policy {

namespace {

// An empty text is not a number, which is how a missing part, as in "1..2", gets refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// Callers rely on this to see and reject stray separators.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(fmt::format("invalid {} number '{}'", what, s));
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(fmt::format("invalid leading zero in {} number '{}'", what, s));
  std::uint64_t v = 0;
  for (char c : s) {
    // Tests before multiplying, since the product could wrap. With v at 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while for 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10)
      return std::unexpected(fmt::format("{} number '{}' is too large", what, s));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Numeric identifiers by value (digit strings of any length), then, for build metadata, fewer
// leading zeros first; numeric before alphanumeric; alphanumeric in ASCII order.
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    std::string_view sa = a, sb = b;
    while (sa.size() > 1 && sa[0] == '0') sa.remove_prefix(1);
    while (sb.size() > 1 && sb[0] == '0') sb.remove_prefix(1);
    // Without leading zeros the longer number is the larger, so "10" ranks above "9" although it
    // sorts before it as text. Nothing is converted, so length can't overflow.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // Equal values still differ when written differently: "007" ranks above "7" because 3 exceeds
    // 1.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_idents(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_ident(a[i], b[i]); c != 0) return c;
  // When the shared identifiers are equal the longer list ranks higher, so "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

constexpr std::string_view kSourceIp = "source.ip";
constexpr std::string_view kSourceOs = "source.os.type";
constexpr std::string_view kSourceVersion = "source.tavrine.version";

}  // namespace

// Cuts the text from the right: build metadata first, then the pre-release, then the three
// numbers. "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc" and "1", and core "1.2.3". Cutting
// at '-' first would go wrong on "1.2.3+b-7", whose hyphen belongs to the build metadata.
std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view core = text;
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    for (auto& id : split(core.substr(plus + 1), '.')) {
      if (!ident_chars(id))
        return std::unexpected(fmt::format("invalid build metadata '{}'", core.substr(plus + 1)));
      v.build.push_back(id);
    }
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    for (auto& id : split(core.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers may not have leading zeros, but build metadata may:
      // "1.0.0-01" is refused and "1.0.0+01" accepted.
      if (!ident_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected(fmt::format("invalid pre-release identifier '{}'", id));
      v.pre.push_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3)
    return std::unexpected(fmt::format("expected major.minor.patch, found '{}'", core));
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

// A total order that includes build metadata, which semver precedence ignores. A pre-release ranks
// below its release and build metadata above the plain version: 1.2.0-rc.1 < 1.2.0 < 1.2.0+5.
// Version conditions inherit this, so "lte 1.2.0" does not hold for 1.2.0+5.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_idents(a.build, b.build);
}

std::expected<Version, std::string> parse_source_version(std::string_view text) {
  std::string_view t = ip::trim(text);
  // Drops one trailing parenthesised note, so "1.4.2 (abc)" is read as "1.4.2". The search runs
  // from the right, so with two notes the first stays and the parse fails.
  if (t.ends_with(')')) {
    std::string_view inner = t.substr(0, t.size() - 1);
    std::size_t at = inner.rfind(" (");
    if (at != std::string_view::npos) {
      t = inner.substr(0, at);
      while (!t.empty() && ip::trim(t.substr(t.size() - 1)).empty()) t.remove_suffix(1);
    }
  }
  return Version::parse(t);
}

// Names match exactly and in lower case; "Linux" is refused.
std::expected<ConditionOsType, std::string> parse_condition_os_type(std::string_view text) {
  static constexpr std::pair<std::string_view, ConditionOsType> kNames[] = {
      {"windows", ConditionOsType::Windows}, {"macos", ConditionOsType::MacOs},
      {"linux", ConditionOsType::Linux},     {"ios", ConditionOsType::Ios},
      {"android", ConditionOsType::Android}, {"tvos", ConditionOsType::TvOs}};
  for (auto [name, os] : kNames)
    if (name == text) return os;
  return std::unexpected(fmt::format("invalid source.os.type value '{}'", text));
}

ConditionOsType local_condition_os_type() {
#if defined(_WIN32)
  return ConditionOsType::Windows;
#elif defined(__APPLE__)
  return ConditionOsType::MacOs;
#elif defined(__ANDROID__)
  return ConditionOsType::Android;
#else
  return ConditionOsType::Linux;
#endif
}

// Returns the single value of a scalar op. Presence alone is tested, so an empty text passes here
// and is left to the value's own parser.
std::expected<std::string, std::string> require_condition_value(
    const NetworkPolicyConditionConfig& c, std::string_view field) {
  if (!c.value && !c.values) return std::unexpected(std::string("neither value nor values is set"));
  if (!c.value)
    return std::unexpected(
        fmt::format("{} with op '{}' requires 'value', not 'values'", field, c.op));
  if (c.values) return std::unexpected(std::string("value and values are both set"));
  return *c.value;
}

std::expected<std::vector<std::string>, std::string> require_condition_values(
    const NetworkPolicyConditionConfig& c, std::string_view field) {
  if (c.value && !c.values)
    return std::unexpected(
        fmt::format("{} with op '{}' requires 'values', not 'value'", field, c.op));
  if (c.value && c.values) return std::unexpected(std::string("value and values are both set"));
  if (!c.values) return std::unexpected(std::string("neither value nor values is set"));
  // An empty list is refused because nothing can be listed in it: "not_in" would then match any
  // source whose fact is known.
  if (c.values->empty()) return std::unexpected(std::string("values must not be empty"));
  return *c.values;
}

// The field picks the branch, then the op is checked, then whether value or values is set, and
// last the texts themselves, so an unsupported op is reported before a bad value. One bad list
// entry fails the whole condition.
std::expected<PolicyCondition, std::string> parse_policy_condition(
    const NetworkPolicyConditionConfig& c) {
  const std::string& op = c.op;
  auto unsupported = [&](std::string_view field) {
    return std::unexpected(fmt::format("unsupported op '{}' for field '{}'", op, field));
  };
  bool list_op = op == "in" || op == "not_in";
  // Used by the list forms and the single OS test. The single version test ignores it, as "neq"
  // has its own VersionOp there.
  bool negate = op == "neq" || op == "not_in";
  if (c.field == kSourceIp) {
    // Even one address or network has to be given through values, since "eq" and "neq" are not
    // accepted for this field.
    if (!list_op) return unsupported(kSourceIp);
    auto values = require_condition_values(c, kSourceIp);
    if (!values) return std::unexpected(values.error());
    SourceIp out{{}, negate};
    for (const auto& v : *values) {
      auto net = ip::parse_ip_net(v);
      if (!net)
        return std::unexpected(
            fmt::format("invalid CIDR '{}' for field '{}': {}", v, kSourceIp, ip::kInvalidIp));
      out.networks.push_back(*net);
    }
    return PolicyCondition{out};
  }
  if (c.field == kSourceOs) {
    if (op == "eq" || op == "neq") {
      auto value = require_condition_value(c, kSourceOs);
      if (!value) return std::unexpected(value.error());
      auto os = parse_condition_os_type(*value);
      if (!os) return std::unexpected(os.error());
      return PolicyCondition{SourceOsType{*os, negate}};
    }
    if (!list_op) return unsupported(kSourceOs);
    auto values = require_condition_values(c, kSourceOs);
    if (!values) return std::unexpected(values.error());
    SourceOsTypeList out{{}, negate};
    for (const auto& v : *values) {
      auto os = parse_condition_os_type(v);
      if (!os) return std::unexpected(os.error());
      out.list.push_back(*os);
    }
    return PolicyCondition{out};
  }
  if (c.field == kSourceVersion) {
    // Shared by the scalar and list forms so that both name the offending text and the field in
    // the error.
    auto parse = [&](const std::string& v) -> std::expected<Version, std::string> {
      auto version = parse_source_version(v);
      if (!version)
        return std::unexpected(fmt::format("invalid version '{}' for field '{}': {}", v,
                                           kSourceVersion, version.error()));
      return version;
    };
    static constexpr std::pair<std::string_view, VersionOp> kOps[] = {
        {"eq", VersionOp::Eq},   {"neq", VersionOp::Neq}, {"lt", VersionOp::Lt},
        {"lte", VersionOp::Lte}, {"gt", VersionOp::Gt},   {"gte", VersionOp::Gte}};
    // An op that isn't in this table falls through to the list forms below.
    for (auto [name, vop] : kOps) {
      if (name != op) continue;
      auto value = require_condition_value(c, kSourceVersion);
      if (!value) return std::unexpected(value.error());
      auto version = parse(*value);
      if (!version) return std::unexpected(version.error());
      return PolicyCondition{SourceVersion{vop, std::move(*version)}};
    }
    if (!list_op) return unsupported(kSourceVersion);
    auto values = require_condition_values(c, kSourceVersion);
    if (!values) return std::unexpected(values.error());
    SourceVersionList out{{}, negate};
    for (const auto& v : *values) {
      auto version = parse(v);
      if (!version) return std::unexpected(version.error());
      out.versions.push_back(std::move(*version));
    }
    return PolicyCondition{out};
  }
  return std::unexpected(fmt::format("unknown policy condition field '{}'", c.field));
}

// Tells whether a source meets this condition. An unknown fact fails it whether or not the test is
// negated: a source with no known OS does not match "neq windows" either.
bool PolicyCondition::matches(const SourceFacts& facts) const {
  struct Visitor {
    const SourceFacts& f;
    bool operator()(const SourceIp& c) const {
      if (!f.addresses || f.addresses->empty()) return false;
      bool any = false;
      for (const auto& a : *f.addresses)
        for (const auto& n : c.networks) any = any || n.contains(a);
      return any != c.negate;
    }
    bool operator()(const SourceVersion& c) const {
      if (!f.version) return false;
      auto cmp = *f.version <=> c.version;
      switch (c.op) {
        case VersionOp::Eq:
          return *f.version == c.version;
        case VersionOp::Neq:
          return !(*f.version == c.version);
        case VersionOp::Lt:
          return cmp < 0;
        case VersionOp::Lte:
          return cmp <= 0;
        case VersionOp::Gt:
          return cmp > 0;
        case VersionOp::Gte:
          return cmp >= 0;
      }
      return false;
    }
    bool operator()(const SourceVersionList& c) const {
      if (!f.version) return false;
      bool listed = std::find(c.versions.begin(), c.versions.end(), *f.version) != c.versions.end();
      return listed != c.negate;
    }
    bool operator()(const SourceOsType& c) const {
      if (!f.os_type) return false;
      return (*f.os_type == c.os) != c.negate;
    }
    bool operator()(const SourceOsTypeList& c) const {
      if (!f.os_type) return false;
      bool listed = std::find(c.list.begin(), c.list.end(), *f.os_type) != c.list.end();
      return listed != c.negate;
    }
  };
  return std::visit(Visitor{facts}, kind);
}

std::string_view to_string(PolicyProtocol p) {
  switch (p) {
    case PolicyProtocol::Tcp:
      return "tcp";
    case PolicyProtocol::Udp:
      return "udp";
    case PolicyProtocol::Icmp:
      return "icmp";
  }
  return "tcp";
}

std::string PortSpec::to_string() const {
  if (kind == Kind::Single) return fmt::format("{}", start);
  return fmt::format("{}-{}", start, end);
}

// Joined without spaces, as in "80,443,8000-8010", a form that parse_ports also accepts.
std::string fmt_port_list(const std::vector<PortSpec>& ports) {
  std::string out;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += ports[i].to_string();
  }
  return out;
}

std::string PolicyRule::to_string() const {
  std::string_view direction = bidirectional ? "both ways" : "one-way";
  if (!ports) return fmt::format("{} ({})", policy::to_string(protocol), direction);
  return fmt::format("{} ports {} ({})", policy::to_string(protocol), fmt_port_list(*ports),
                     direction);
}

std::expected<PolicyProtocol, std::string> parse_policy_protocol(std::string_view text) {
  if (text == "tcp") return PolicyProtocol::Tcp;
  if (text == "udp") return PolicyProtocol::Udp;
  if (text == "icmp") return PolicyProtocol::Icmp;
  return std::unexpected(fmt::format("unsupported policy rule protocol '{}'", text));
}

// Accepts a leading '+' and leading zeros, so "+0080" is port 80. Numbers beyond 32 bits are
// reported as invalid, smaller ones outside 1 to 65535 as out of range.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!all_digits(digits)) return std::unexpected(fmt::format("invalid port '{}'", text));
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit so that v stays far below the 64-bit limit however long the text is.
    if (v > UINT32_MAX) return std::unexpected(fmt::format("invalid port '{}'", text));
  }
  if (v == 0 || v > 65535) return std::unexpected(std::string("port must be in range 1..=65535"));
  return static_cast<std::uint16_t>(v);
}

// Reads one entry, a port or a range, ignoring blanks around the entry and around the hyphen: "
// 8000 - 8010 " gives 8000 to 8010. An open end such as "80-" fails because the empty half is not
// a port. Equal bounds are allowed.
std::expected<PortSpec, std::string> parse_port_spec(std::string_view text) {
  std::string_view t = ip::trim(text);
  if (t.empty()) return std::unexpected(std::string("ports must not contain empty entries"));
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) {
    auto p = parse_port(t);
    if (!p) return std::unexpected(p.error());
    return PortSpec::single(*p);
  }
  std::string_view after = t.substr(dash + 1);
  if (after.find('-') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid port range '{}'", t));
  auto start = parse_port(ip::trim(t.substr(0, dash)));
  if (!start) return std::unexpected(start.error());
  auto end = parse_port(ip::trim(after));
  if (!end) return std::unexpected(end.error());
  if (*end < *start)
    return std::unexpected(std::string("port range start must be less than or equal to end"));
  return PortSpec::range(*start, *end);
}

std::expected<std::vector<PortSpec>, std::string> parse_ports(std::string_view text) {
  std::vector<PortSpec> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find(',', i);
    // The piece after the last comma is parsed too, so "80," and "80,,443" both fail on an empty
    // entry. Order and duplicates are kept as written.
    auto range = parse_port_spec(
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!range) return std::unexpected(range.error());
    out.push_back(*range);
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Checks a rule and converts its texts. Absent ports leave the compiled ports unset, while a ports
// text that is present but blank is an error, so the two can't be confused.
std::expected<PolicyRule, std::string> validate_rule(const NetworkPolicyRuleToml& rule) {
  if (!rule.protocol) return std::unexpected(std::string("missing policy rule protocol"));
  auto protocol = parse_policy_protocol(*rule.protocol);
  if (!protocol) return std::unexpected(protocol.error());
  PolicyRule out{*protocol, std::nullopt, rule.bidirectional};
  if (*protocol == PolicyProtocol::Icmp) {
    // Tests presence only, so even a blank ports text is refused on an icmp rule.
    if (rule.ports)
      return std::unexpected(std::string("ports are only valid for tcp and udp rules"));
    return out;
  }
  if (!rule.ports) return out;
  if (ip::trim(*rule.ports).empty()) return std::unexpected(std::string("ports must not be empty"));
  auto ports = parse_ports(*rule.ports);
  if (!ports) return std::unexpected(ports.error());
  out.ports = std::move(*ports);
  return out;
}

// All or nothing: conditions compiled before a bad one are dropped with it. An empty list gives an
// empty result, not an error.
std::expected<std::vector<PolicyCondition>, std::string> compile_policy_conditions(
    const std::vector<NetworkPolicyConditionConfig>& conditions) {
  std::vector<PolicyCondition> out;
  for (const auto& c : conditions) {
    auto r = parse_policy_condition(c);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::vector<PolicyRule>, std::string> compile_policy_rules(
    const std::vector<NetworkPolicyRuleToml>& rules) {
  std::vector<PolicyRule> out;
  for (const auto& r : rules) {
    auto v = validate_rule(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Splits a rule by who may open the traffic. A one-way rule gives a single entry for the source,
// and a bidirectional one adds the same protocol and ports for the destination.
std::vector<InitiatingPolicyRule> expand_policy_rule(const PolicyRule& rule) {
  std::vector<InitiatingPolicyRule> out{{Initiator::Source, rule.protocol, rule.ports}};
  if (rule.bidirectional) out.push_back({Initiator::Destination, rule.protocol, rule.ports});
  return out;
}

PolicyRuleSet select_initiating_rules(const std::vector<PolicyRule>& rules, Initiator wanted) {
  // A policy without rules yields the all set. That differs from one whose rules leave nothing for
  // the wanted side: with one-way rules only, Destination gets a set holding no rules.
  if (rules.empty()) return PolicyRuleSet::make_all();
  PolicyRuleSet out;
  for (const auto& r : rules)
    for (auto& e : expand_policy_rule(r))
      if (e.initiator == wanted) out.rules.push_back(std::move(e));
  return out;
}

// Adds one policy's set to the accumulator, which is unset until the first call. The all set
// absorbs the rest: once it arrives, collected rules are discarded and later ones ignored.
void merge(std::optional<PolicyRuleSet>& acc, PolicyRuleSet incoming) {
  if (incoming.all) {
    acc = PolicyRuleSet::make_all();
    return;
  }
  // Sorted before being stored or merged, because inplace_merge needs both halves in order and the
  // first set stored becomes the left half of the next merge.
  std::stable_sort(incoming.rules.begin(), incoming.rules.end());
  if (acc && acc->all) return;
  if (!acc) {
    acc = std::move(incoming);
    return;
  }
  // Both are sorted: a merge keeps the order a sort of the two would give, without the sort's
  // cost at each of a pair's many policies.
  auto middle = acc->rules.insert(acc->rules.end(), std::make_move_iterator(incoming.rules.begin()),
                                  std::make_move_iterator(incoming.rules.end()));
  // The insert returned middle after any reallocation, so it still marks where the new rules
  // begin. Equal rules from different policies are both kept.
  std::inplace_merge(acc->rules.begin(), middle, acc->rules.end());
}

}  // namespace tavrine_controller_api::policy
