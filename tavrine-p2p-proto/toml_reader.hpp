// Small helpers shared by the readers of TOML records: the description of a value in reader
// errors, positions, and a table's entries in document order (the TOML library keeps them sorted).
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrine_p2p_proto::toml_reader {

// The kind of a value, with the value itself for plain values: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "date-time `1979-05-27`", "table", "array".
std::string describe(const toml::node& value);

// A table's entries sorted by the position of their keys in the source text.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& t);

// 1-based line and column of a node (0, 0 when the node has no source position).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
Position position_of(const toml::node& value);

// The text of a TOML basic string holding `text`, quotes included, with escapes where needed.
std::string quote(std::string_view text);

}  // namespace tavrine_p2p_proto::toml_reader
