/*
 * Turns parsed TOML nodes into message text, source positions and ordered entry lists, and turns
 * plain text back into TOML string syntax. No state is kept between calls. Escaping exists twice
 * on purpose of use: describe quotes strings with base::debug_quoted for messages, while quote
 * follows the TOML basic string rules.
 */
#include "tavrine-p2p-proto/toml_reader.hpp"

#include "base/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace tavrine_p2p_proto::toml_reader {

namespace {

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

std::string describe(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      // The dereference relies on the enclosing case: value<T>() gives an optional, and it is
      // filled because the node type has just been matched.
      return "string " + base::debug_quoted(*value.value<std::string_view>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *value.value<std::int64_t>());
    case toml::node_type::floating_point: {
      double d = *value.value<double>();
      std::string text = fmt::format("{}", d);
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *value.value<bool>() ? "true" : "false");
    case toml::node_type::date:
      return "date-time `" + streamed(*value.as_date()) + "`";
    case toml::node_type::time:
      return "date-time `" + streamed(*value.as_time()) + "`";
    case toml::node_type::date_time:
      return "date-time `" + streamed(*value.as_date_time()) + "`";
    case toml::node_type::none:
      break;
  }
  return "unit value";
}

// Sorts pointers, not copies, so the returned views and node pointers stay valid only while the
// table lives unchanged. A key at 2:9 comes after one at 2:1 and before one at 3:1. Keys with
// equal positions, as in a table built in code, keep the table's own order because the sort is
// stable.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> keyed;
  keyed.reserve(t.size());
  for (auto&& [k, v] : t) keyed.emplace_back(&k, &v);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(keyed.size());
  for (auto& [k, v] : keyed) out.emplace_back(k->str(), v);
  return out;
}

Position position_of(const toml::node& value) {
  const auto& b = value.source().begin;
  return Position{static_cast<std::uint32_t>(b.line), static_cast<std::uint32_t>(b.column)};
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tavrine_p2p_proto::toml_reader
