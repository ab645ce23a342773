/*
 * Turns TOML text or parsed nodes into typed network configuration, reporting the first problem
 * found as a ReadError with a path, a position and, where available, the source text. Table
 * readers share one pattern: visit_table walks the keys, a lambda stores recognised values into
 * optional slots, and afterwards required slots are checked and defaults filled in. Errors travel
 * outwards as return values, and within adds one path step at each level. Unknown keys are ignored
 * except in policy rules. The document-level functions attach the text that ReadError::to_string
 * needs to show the offending line.
 */
#include "tavrine-controller-api/network_toml.hpp"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "tavrine-p2p-proto/toml_reader.hpp"

namespace tavrine_controller_api {

namespace {

namespace tr = tavrine_p2p_proto::toml_reader;

// Carries either the value or the error, so a reader hands failures to its caller without
// throwing.
template <class T>
using Read = std::expected<T, ReadError>;

// Leaves path empty; the enclosing visit_table and read_list calls fill it in as the error passes
// through them.
ReadError error_at(const toml::node& v, std::string message) {
  ReadError e;
  e.message = std::move(message);
  auto pos = tr::position_of(v);
  e.line = pos.line;
  e.column = pos.column;
  return e;
}

ReadError type_error(const toml::node& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", tr::describe(v), expected));
}

// Adds `key` in front of the path and the value's position when the error has none.
ReadError within(ReadError e, std::string key, const toml::node& v) {
  // Steps go in at the front because the innermost one is added first. For a bad pk in the second
  // node, the path grows from pk to [1], pk and then to node, [1], pk.
  e.path.insert(e.path.begin(), std::move(key));
  if (e.line == 0) {
    auto pos = tr::position_of(v);
    e.line = pos.line;
    e.column = pos.column;
  }
  return e;
}

// Copies the characters into an owned string, so the result stays valid after the parsed document
// is destroyed.
Read<std::string> read_string(const toml::node& v) {
  if (auto s = v.value<std::string_view>(); s && v.is_string()) return std::string(*s);
  return std::unexpected(type_error(v, "a string"));
}

Read<bool> read_bool(const toml::node& v) {
  if (v.is_boolean()) return *v.value<bool>();
  return std::unexpected(type_error(v, "a boolean"));
}

// Stops at the first element that fails and discards those already read, so callers get a complete
// list or an error. An empty array gives an empty list.
template <class T, class F>
Read<std::vector<T>> read_list(const toml::node& v, F&& element) {
  // A single table where a list is expected is refused here: [node] fails, while [[node]] makes an
  // array.
  const toml::array* arr = v.as_array();
  if (!arr) return std::unexpected(type_error(v, "a sequence"));
  std::vector<T> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& e = *arr->get(i);
    Read<T> r = element(e);
    // The index counts from zero, so the third element appears in the path as [2].
    if (!r) return std::unexpected(within(std::move(r.error()), fmt::format("[{}]", i), e));
    out.push_back(std::move(*r));
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const toml::node& v) {
  return read_list<std::string>(v, read_string);
}

// Visits a table's keys in document order. `visit(key, value)` returns an error, or nothing;
// it reports whether a key was known through `known` so that duplicates are caught.
template <class F>
std::optional<ReadError> visit_table(const toml::node& v, std::string_view expected, F&& visit) {
  const toml::table* t = v.as_table();
  if (!t) return type_error(v, expected);
  for (auto [key, value] : tr::entries_in_order(*t)) {
    // An empty result from visit covers both a stored value and a key the lambda chose to ignore;
    // the walk goes on in either case. The first error ends it, so later keys are not looked at.
    if (auto err = visit(key, *value)) return within(std::move(*err), std::string(key), *value);
  }
  return std::nullopt;
}

// Points at the table lacking the key. The path also ends at that table, and the key is named in
// the message alone.
ReadError missing(const toml::node& v, std::string_view key) {
  return error_at(v, fmt::format("missing field `{}`", key));
}

// Has no node to take a position from, so line stays 0 and within fills in the position of the
// repeated key's value.
ReadError duplicate(std::string_view key) {
  ReadError e;
  e.message = fmt::format("duplicate field `{}`", key);
  return e;
}

// Stores a successful read into its slot, refusing a second value for the same key.
template <class T>
std::optional<ReadError> store(std::optional<T>& slot, std::string_view key, Read<T> r) {
  // The value has been read before this call, so a repeated key with a wrong type reports the type
  // error and not the duplicate.
  if (!r) return std::move(r.error());
  // The filled slot doubles as the record that the key was seen. An empty string or empty list
  // fills it too.
  if (slot) return duplicate(key);
  slot = std::move(*r);
  return std::nullopt;
}

Read<NetworkRouteGatewayToml> read_gateway(const toml::node& v) {
  std::optional<std::string> pk;
  if (auto e =
          visit_table(v, "struct NetworkRouteGatewayToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "pk") return store(pk, k, read_string(x));
                        // Unrecognised keys are skipped without an error, as in the other readers
                        // whose lambda ends this way.
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  if (!pk) return std::unexpected(missing(v, "pk"));
  return NetworkRouteGatewayToml{std::move(*pk)};
}

Read<NetworkNodeToml> read_node(const toml::node& v) {
  std::optional<std::string> pk, ip, hostname;
  std::optional<std::vector<std::string>> groups;
  if (auto e =
          visit_table(v, "struct NetworkNodeToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "pk") return store(pk, k, read_string(x));
                        if (k == "ip") return store(ip, k, read_string(x));
                        if (k == "hostname") return store(hostname, k, read_string(x));
                        if (k == "groups") return store(groups, k, read_string_list(x));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  // Required keys are checked after the whole table has been read, in this fixed order. A node
  // lacking both pk and ip reports pk, while a type error in any recognised key is reported ahead
  // of both.
  if (!pk) return std::unexpected(missing(v, "pk"));
  if (!ip) return std::unexpected(missing(v, "ip"));
  if (!hostname) return std::unexpected(missing(v, "hostname"));
  // An absent groups key and an empty list give the same result, so callers cannot tell them
  // apart.
  return NetworkNodeToml{std::move(*pk), std::move(*ip), std::move(*hostname),
                         std::move(groups).value_or(std::vector<std::string>{})};
}

// Serves both the route and the resource lists of a network, so a change to its keys or defaults
// affects both.
Read<NetworkRouteToml> read_route(const toml::node& v) {
  std::optional<std::string> dest, gw, comment;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::vector<NetworkRouteGatewayToml>> gateway;
  if (auto e = visit_table(
          v, "struct NetworkRouteToml",
          [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
            if (k == "dest") return store(dest, k, read_string(x));
            if (k == "gw") return store(gw, k, read_string(x));
            if (k == "groups") return store(groups, k, read_string_list(x));
            if (k == "comment") return store(comment, k, read_string(x));
            if (k == "gateway")
              return store(gateway, k, read_list<NetworkRouteGatewayToml>(x, read_gateway));
            return std::nullopt;
          }))
    return std::unexpected(std::move(*e));
  if (!dest) return std::unexpected(missing(v, "dest"));
  // The gw key is required even when a gateway list is given; the two are read independently, and
  // neither stands in for the other.
  if (!gw) return std::unexpected(missing(v, "gw"));
  NetworkRouteToml r;
  r.dest = std::move(*dest);
  r.gw = std::move(*gw);
  r.groups = std::move(groups).value_or(std::vector<std::string>{});
  r.comment = std::move(comment);
  r.gateway = std::move(gateway).value_or(std::vector<NetworkRouteGatewayToml>{});
  return r;
}

Read<NetworkPolicyRuleToml> read_rule(const toml::node& v) {
  std::optional<std::string> protocol, ports;
  std::optional<bool> bidirectional;
  if (auto e = visit_table(
          v, "struct NetworkPolicyRuleToml",
          [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
            if (k == "protocol") return store(protocol, k, read_string(x));
            if (k == "ports") return store(ports, k, read_string(x));
            if (k == "bidirectional") return store(bidirectional, k, read_bool(x));
            // This is the one table that refuses unknown keys, so writing port for ports is an
            // error instead of a rule silently lacking its ports. The error is built without a
            // position, and visit_table supplies both that and the path.
            ReadError err;
            err.message = fmt::format(
                "unknown field `{}`, expected one of `protocol`, `ports`, `bidirectional`", k);
            return err;
          }))
    return std::unexpected(std::move(*e));
  // A rule that does not mention bidirectional applies as true. The protocol and ports stay
  // optional, so absence remains visible to the caller.
  return NetworkPolicyRuleToml{std::move(protocol), std::move(ports), bidirectional.value_or(true)};
}

// Checks presence and type alone: the op text is not compared with a list of operators, and value
// and values may both be set or both be absent.
Read<NetworkPolicyConditionConfig> read_condition(const toml::node& v) {
  std::optional<std::string> field, op, value;
  std::optional<std::vector<std::string>> values;
  if (auto e =
          visit_table(v, "struct NetworkPolicyConditionConfig",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "field") return store(field, k, read_string(x));
                        if (k == "op") return store(op, k, read_string(x));
                        if (k == "value") return store(value, k, read_string(x));
                        if (k == "values") return store(values, k, read_string_list(x));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  if (!field) return std::unexpected(missing(v, "field"));
  if (!op) return std::unexpected(missing(v, "op"));
  return NetworkPolicyConditionConfig{std::move(*field), std::move(*op), std::move(value),
                                      std::move(values)};
}

// No key is required, so an empty table yields a policy with empty lists. The repeated tables use
// the singular keys rule and condition.
Read<NetworkPolicyToml> read_policy(const toml::node& v) {
  std::optional<std::vector<std::string>> sources, destinations;
  std::optional<std::string> comment;
  std::optional<std::vector<NetworkPolicyRuleToml>> rules;
  std::optional<std::vector<NetworkPolicyConditionConfig>> conditions;
  if (auto e =
          visit_table(v, "struct NetworkPolicyToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "source_groups") return store(sources, k, read_string_list(x));
                        if (k == "destination_groups")
                          return store(destinations, k, read_string_list(x));
                        if (k == "comment") return store(comment, k, read_string(x));
                        if (k == "rule")
                          return store(rules, k, read_list<NetworkPolicyRuleToml>(x, read_rule));
                        if (k == "condition")
                          return store(conditions, k,
                                       read_list<NetworkPolicyConditionConfig>(x, read_condition));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  NetworkPolicyToml p;
  p.source_groups = std::move(sources).value_or(std::vector<std::string>{});
  p.destination_groups = std::move(destinations).value_or(std::vector<std::string>{});
  p.comment = std::move(comment);
  p.rule = std::move(rules).value_or(std::vector<NetworkPolicyRuleToml>{});
  p.condition = std::move(conditions).value_or(std::vector<NetworkPolicyConditionConfig>{});
  return p;
}

Read<std::uint32_t> read_ttl(const toml::node& v) {
  // Excludes floats and strings first, which also makes the dereference on the next line valid.
  if (!v.is_integer()) return std::unexpected(type_error(v, "u32"));
  std::int64_t n = *v.value<std::int64_t>();
  // The comparison is made in 64 bits, before narrowing, so nothing wraps: 4294967295 is accepted,
  // while 4294967296 and -1 are refused.
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        error_at(v, fmt::format("invalid value: integer `{}`, expected u32", n)));
  return static_cast<std::uint32_t>(n);
}

Read<NetworkDnsRecordToml> read_record(const toml::node& v) {
  std::optional<std::string> name, a, cname;
  std::optional<std::uint32_t> ttl;
  if (auto e =
          visit_table(v, "struct NetworkDnsRecordToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "name") return store(name, k, read_string(x));
                        if (k == "a") return store(a, k, read_string(x));
                        if (k == "cname") return store(cname, k, read_string(x));
                        if (k == "ttl") return store(ttl, k, read_ttl(x));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  // A missing name becomes an empty string, the same as one written empty. Having both a and
  // cname, or neither, is not refused at this stage.
  return NetworkDnsRecordToml{std::move(name).value_or(""), std::move(a), std::move(cname), ttl};
}

Read<NetworkDnsZoneToml> read_zone(const toml::node& v) {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> groups;
  std::optional<bool> search_domain;
  std::optional<std::vector<NetworkDnsRecordToml>> records;
  if (auto e =
          visit_table(v, "struct NetworkDnsZoneToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "name") return store(name, k, read_string(x));
                        if (k == "groups") return store(groups, k, read_string_list(x));
                        if (k == "search_domain") return store(search_domain, k, read_bool(x));
                        if (k == "records")
                          return store(records, k, read_list<NetworkDnsRecordToml>(x, read_record));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  // The name is the one required key of a zone; without search_domain the zone reads as false, and
  // missing groups or records become empty lists.
  if (!name) return std::unexpected(missing(v, "name"));
  return NetworkDnsZoneToml{std::move(*name),
                            std::move(groups).value_or(std::vector<std::string>{}),
                            search_domain.value_or(false),
                            std::move(records).value_or(std::vector<NetworkDnsRecordToml>{})};
}

// A text, or a table with `name` and `search_domain`; the inner cause of a failing table is not
// reported.
Read<NetworkDnsServerDomainToml> read_server_domain(const toml::node& v) {
  auto no_form = [&] {
    return std::unexpected(
        error_at(v, "data did not match any variant of untagged enum NetworkDnsServerDomainToml"));
  };
  // The short form has no place for the search flag, so it is false.
  if (v.is_string())
    return NetworkDnsServerDomainToml{NetworkDnsServerDomainToml::Form::Short,
                                      std::string(*v.value<std::string_view>()), false};
  if (!v.is_table()) return no_form();
  std::optional<std::string> name;
  std::optional<bool> search;
  // The error is kept in a variable instead of being returned, because its details are dropped in
  // favour of the general message.
  auto e = visit_table(v, "struct NetworkDnsServerDomainToml",
                       [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                         if (k == "name") return store(name, k, read_string(x));
                         if (k == "search_domain") return store(search, k, read_bool(x));
                         return std::nullopt;
                       });
  // A wrong type, a repeated key and a missing name all end in the same error, positioned at the
  // whole entry. Unknown keys do not count as a mismatch.
  if (e || !name) return no_form();
  return NetworkDnsServerDomainToml{NetworkDnsServerDomainToml::Form::Long, std::move(*name),
                                    search.value_or(false)};
}

// Requires nothing and does not interpret addrs, protocol or url, so an empty table passes as a
// server with empty lists.
Read<NetworkDnsServerToml> read_server(const toml::node& v) {
  std::optional<std::vector<std::string>> addrs, groups;
  std::optional<std::string> protocol, url;
  std::optional<std::vector<NetworkDnsServerDomainToml>> domains;
  if (auto e = visit_table(
          v, "struct NetworkDnsServerToml",
          [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
            if (k == "addrs") return store(addrs, k, read_string_list(x));
            if (k == "protocol") return store(protocol, k, read_string(x));
            if (k == "url") return store(url, k, read_string(x));
            if (k == "domains")
              return store(domains, k,
                           read_list<NetworkDnsServerDomainToml>(x, read_server_domain));
            if (k == "groups") return store(groups, k, read_string_list(x));
            return std::nullopt;
          }))
    return std::unexpected(std::move(*e));
  NetworkDnsServerToml s;
  s.addrs = std::move(addrs).value_or(std::vector<std::string>{});
  s.protocol = std::move(protocol);
  s.url = std::move(url);
  s.domains = std::move(domains).value_or(std::vector<NetworkDnsServerDomainToml>{});
  s.groups = std::move(groups).value_or(std::vector<std::string>{});
  return s;
}

Read<NetworkP2pExclusionToml> read_exclusion(const toml::node& v) {
  std::optional<std::vector<std::string>> destinations, groups, local_ips;
  std::optional<std::string> comment;
  if (auto e =
          visit_table(v, "struct NetworkP2pExclusionToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "destinations") return store(destinations, k, read_string_list(x));
                        if (k == "groups") return store(groups, k, read_string_list(x));
                        if (k == "local_ips") return store(local_ips, k, read_string_list(x));
                        if (k == "comment") return store(comment, k, read_string(x));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  // The key must be present, but an empty list satisfies it. Missing groups become an empty list,
  // whereas local_ips stays optional, so an absent list differs from an empty one.
  if (!destinations) return std::unexpected(missing(v, "destinations"));
  return NetworkP2pExclusionToml{std::move(*destinations),
                                 std::move(groups).value_or(std::vector<std::string>{}),
                                 std::move(local_ips), std::move(comment)};
}

Read<Uuid> read_uuid(const toml::node& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a UUID string"));
  auto id = Uuid::parse(*v.value<std::string_view>());
  // Uuid::parse knows nothing of the document, so its message is given the position of the TOML
  // value here.
  if (!id) return std::unexpected(error_at(v, std::move(id.error())));
  return *id;
}

// Returns 0 to 15, or -1 for any other character, which callers must test before shifting the
// result into a byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ReadError::path_text() const {
  std::string out;
  for (const auto& p : path) {
    // List indexes attach without a dot, so the steps node, [1], pk are joined as node[1].pk.
    if (!out.empty() && !p.starts_with('[')) out += '.';
    out += p;
  }
  return out;
}

std::string ReadError::to_string() const {
  std::string out;
  // Without a position the result is just the path and the message. With a position but no text,
  // the heading is printed and the source excerpt is left out.
  if (line != 0) {
    out += fmt::format("TOML parse error at line {}, column {}\n", line, column);
    if (text) {
      std::istringstream in(*text);
      std::string l;
      // The body is empty because getline does the work: after the loop, l holds the line with the
      // wanted number, counting from 1.
      for (std::uint32_t i = 0; i < line && std::getline(in, l); ++i) {
      }
      // Columns count from 1 and the padding from 0. The test keeps column 0 from wrapping around
      // to a huge unsigned value.
      std::size_t caret = column > 0 ? column - 1 : 0;
      // Past kShownLine bytes (one long line, a binary file) only the stretch around the column
      // is shown: the text lives in every status reply and stream, where megabytes of it were.
      constexpr std::size_t kShownLine = 240;
      if (l.size() > kShownLine) {
        // In UTF-8, bytes of the form 10xxxxxx continue a character: in C3 A9 the second byte
        // matches and the first does not. The bounds test makes it false at the end of the line,
        // which is what stops the loops below.
        auto continuation = [&](std::size_t i) {
          return i < l.size() && (static_cast<unsigned char>(l[i]) & 0xC0) == 0x80;
        };
        std::size_t at = 0;  // the byte of the column's character
        // The column counts characters while the cut is made in bytes, so this advances one whole
        // character per round. A column beyond the line stops at its end.
        for (std::size_t chars = 0; at < l.size() && chars < caret; ++chars)
          for (++at; continuation(at); ++at) {
          }
        // Centres the stretch on the column. In a 1000-byte ASCII line with column 501, at is 500,
        // from is 380 and to is 620, so before is 120 and the caret moves to 123.
        std::size_t from = at > kShownLine / 2 ? at - kShownLine / 2 : 0;
        while (continuation(from)) ++from;
        // The start moved forward to a character boundary and the end moves back to one, so the
        // excerpt never begins or ends inside a character.
        std::size_t to = std::min(l.size(), from + kShownLine);
        while (continuation(to)) --to;
        std::size_t before = 0;  // characters from the stretch's start to the column
        for (std::size_t i = from; i < at; ++i) before += !continuation(i);
        // The 3 accounts for the leading dots, present only when the start was cut off. Without it
        // the caret would sit three places too far left.
        caret = (from > 0 ? 3 : 0) + before;
        l = (from > 0 ? "..." : "") + l.substr(from, to - from) + (to < l.size() ? "..." : "");
      }
      std::string gutter(fmt::format("{}", line).size(), ' ');
      out += fmt::format("{} |\n{} | {}\n{} | {}^\n", gutter, line, l, gutter,
                         std::string(caret, ' '));
    }
  }
  if (!path.empty()) out += fmt::format("at `{}`: ", path_text());
  out += message;
  return out;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  // The wrapped forms are reduced to the 36-character body: 45 is the 9-character prefix plus 36,
  // and 38 is the two braces plus 36. Testing the length first also means front and back are never
  // called on empty text.
  if (text.size() == 45 && text.starts_with("urn:uuid:"))
    body = text.substr(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    body = text.substr(1, 36);
  else if (text.size() != 32 && text.size() != 36)
    return std::unexpected(fmt::format(
        "invalid UUID length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  bool hyphenated = body.size() == 36;
  Uuid out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // The reported place counts from 1 within the body, after any prefix or brace has been
      // removed.
      if (c != '-')
        return std::unexpected(fmt::format("invalid UUID group separator at {}", i + 1));
      continue;
    }
    int d = hex_digit(c);
    // Keeping n below 32 keeps the index n / 2 inside the sixteen bytes.
    if (d < 0 || n >= 32)
      return std::unexpected(fmt::format("invalid UUID character at {}", i + 1));
    // The first digit of a pair fills the high half: for a7, n = 0 gives a0 and n = 1 completes
    // a7. Because digits are OR-ed in, the bytes must start at zero.
    out.bytes[n / 2] = static_cast<std::uint8_t>(out.bytes[n / 2] | (d << (n % 2 ? 0 : 4)));
    ++n;
  }
  if (n != 32) return std::unexpected(std::string("invalid UUID length"));
  return out;
}

// Writes lower case in the 8-4-4-4-12 grouping whichever accepted form was parsed, so equal
// identifiers give equal text.
std::string Uuid::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string NetworkPolicyConditionConfig::to_string() const {
  std::string value_text;
  // A single value takes precedence, and values is looked at only when it is absent. A list of a
  // and b is joined as a,b with no space.
  if (value) {
    value_text = *value;
  } else if (values) {
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i) value_text += ',';
      value_text += (*values)[i];
    }
  }
  // Leaves out the third part, and the space before it, for an empty value or list as well as for
  // an absent one.
  if (value_text.empty()) return fmt::format("{} {}", field, op);
  return fmt::format("{} {} {}", field, op, value_text);
}

std::size_t visit_network_toml_field(std::string_view key) {
  // The position in this array is the result, and the case labels in read_network_toml rely on it.
  // Reordering or inserting a key means renumbering them; an unknown key gives 11.
  static constexpr std::array<std::string_view, 11> kKeys = {
      "network", "name",  "id",       "super_peers", "domain", "node",
      "policy",  "route", "resource", "p2p",         "dns"};
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return kKeys.size();
}

// Called on its own, this and the two functions after it produce paths that begin with the index,
// such as [0].pk, because the enclosing key is added by the caller's visit_table.
std::expected<std::vector<NetworkNodeToml>, ReadError> read_network_node_list(const toml::node& v) {
  return read_list<NetworkNodeToml>(v, read_node);
}
std::expected<std::vector<NetworkRouteToml>, ReadError> read_network_route_list(
    const toml::node& v) {
  return read_list<NetworkRouteToml>(v, read_route);
}
std::expected<std::vector<NetworkPolicyToml>, ReadError> read_network_policy_list(
    const toml::node& v) {
  return read_list<NetworkPolicyToml>(v, read_policy);
}

std::expected<NetworkDnsToml, ReadError> read_network_dns_toml(const toml::node& v) {
  // Stays optional in the result, so a section that leaves out enabled can be told from one that
  // sets it to false.
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> disabled_groups;
  std::optional<std::vector<NetworkDnsZoneToml>> zones;
  std::optional<std::vector<NetworkDnsServerToml>> servers;
  if (auto e =
          visit_table(v, "struct NetworkDnsToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        if (k == "enabled") return store(enabled, k, read_bool(x));
                        if (k == "disabled_groups")
                          return store(disabled_groups, k, read_string_list(x));
                        if (k == "zone")
                          return store(zones, k, read_list<NetworkDnsZoneToml>(x, read_zone));
                        if (k == "server")
                          return store(servers, k, read_list<NetworkDnsServerToml>(x, read_server));
                        return std::nullopt;
                      }))
    return std::unexpected(std::move(*e));
  return NetworkDnsToml{enabled, std::move(disabled_groups).value_or(std::vector<std::string>{}),
                        std::move(zones).value_or(std::vector<NetworkDnsZoneToml>{}),
                        std::move(servers).value_or(std::vector<NetworkDnsServerToml>{})};
}

std::expected<NetworkP2pToml, ReadError> read_network_p2p_toml(const toml::node& v) {
  std::optional<std::vector<NetworkP2pExclusionToml>> exclusion;
  if (auto e = visit_table(
          v, "struct NetworkP2pToml",
          [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
            if (k == "exclusion")
              return store(exclusion, k, read_list<NetworkP2pExclusionToml>(x, read_exclusion));
            return std::nullopt;
          }))
    return std::unexpected(std::move(*e));
  // A section without exclusions is valid and yields an empty list.
  return NetworkP2pToml{std::move(exclusion).value_or(std::vector<NetworkP2pExclusionToml>{})};
}

std::expected<NetworkToml, ReadError> read_network_toml(const toml::node& v) {
  std::optional<std::string> network, name, domain;
  std::optional<Uuid> id;
  std::optional<std::vector<std::string>> super_peers;
  std::optional<std::vector<NetworkNodeToml>> nodes;
  std::optional<std::vector<NetworkPolicyToml>> policies;
  std::optional<std::vector<NetworkRouteToml>> routes, resources;
  std::optional<NetworkP2pToml> p2p;
  std::optional<NetworkDnsToml> dns;
  if (auto e =
          visit_table(v, "struct NetworkToml",
                      [&](std::string_view k, const toml::node& x) -> std::optional<ReadError> {
                        // The numbers are positions in the key array of visit_network_toml_field.
                        // The default case also takes its not-found result, so unknown keys are
                        // ignored.
                        switch (visit_network_toml_field(k)) {
                          case 0:
                            return store(network, k, read_string(x));
                          case 1:
                            return store(name, k, read_string(x));
                          case 2:
                            return store(id, k, read_uuid(x));
                          case 3:
                            return store(super_peers, k, read_string_list(x));
                          case 4:
                            return store(domain, k, read_string(x));
                          case 5:
                            return store(nodes, k, read_network_node_list(x));
                          case 6:
                            return store(policies, k, read_network_policy_list(x));
                          case 7:
                            return store(routes, k, read_network_route_list(x));
                          case 8:
                            return store(resources, k, read_network_route_list(x));
                          case 9:
                            return store(p2p, k, read_network_p2p_toml(x));
                          case 10:
                            return store(dns, k, read_network_dns_toml(x));
                          default:
                            return std::nullopt;
                        }
                      }))
    return std::unexpected(std::move(*e));
  // The only required key of a network; an empty string is accepted.
  if (!network) return std::unexpected(missing(v, "network"));
  NetworkToml out;
  out.network = std::move(*network);
  out.name = std::move(name);
  out.id = id;
  out.super_peers = std::move(super_peers).value_or(std::vector<std::string>{});
  out.domain = std::move(domain);
  out.node = std::move(nodes).value_or(std::vector<NetworkNodeToml>{});
  out.policy = std::move(policies).value_or(std::vector<NetworkPolicyToml>{});
  out.route = std::move(routes).value_or(std::vector<NetworkRouteToml>{});
  out.resource = std::move(resources).value_or(std::vector<NetworkRouteToml>{});
  // These two sections stay optional instead of falling back to an empty value, so a network
  // without a dns table differs from one with an empty table. The lists above lose that
  // distinction.
  out.p2p = std::move(p2p);
  out.dns = std::move(dns);
  return out;
}

std::expected<toml::table, ReadError> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Converts the library's exception into the same error type the readers use, so callers handle
    // syntax and content errors alike. The text is copied so that the excerpt can still be shown
    // once the caller's buffer is gone.
    ReadError err;
    err.message = std::string(e.description());
    err.line = e.source().begin.line;
    err.column = e.source().begin.column;
    err.text = std::string(text);
    return std::unexpected(std::move(err));
  }
}

std::expected<NetworkToml, ReadError> read_network_toml_document(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto r = read_network_toml(*doc);
  if (!r) {
    // The readers see nodes, not source text, so it is attached here. The parsed document is local
    // to this function, and the result outlives it because the readers copy their strings.
    r.error().text = std::string(text);
    return std::unexpected(std::move(r.error()));
  }
  return r;
}

std::expected<std::vector<const toml::node*>, ReadError> read_multi_network_config(
    const toml::table& root) {
  // Here network must be an array, as [[network]] produces, whereas inside a single network's
  // table the same key holds a string.
  const toml::node* networks = root.get("network");
  if (!networks) return std::unexpected(missing(root, "network"));
  const toml::array* arr = networks->as_array();
  if (!arr)
    return std::unexpected(within(type_error(*networks, "a sequence"), "network", *networks));
  // The pointers refer into root, which must outlive them and stay unmodified. Elements are not
  // checked to be tables at this point; read_network_toml does that, and an empty array gives an
  // empty list.
  std::vector<const toml::node*> out;
  for (const auto& e : *arr) out.push_back(&e);
  return out;
}

}  // namespace tavrine_controller_api
