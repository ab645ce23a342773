/*
 * Parses and writes two structured header fields by hand. Each parser walks a string view with one
 * forward cursor, checks for the end before it reads a character, and returns the first error it
 * meets. The forwarding parser keeps two known parameters and only steps over the values of
 * others, while the ECN parser turns each inner list into one assignment and remembers context ids
 * across the whole value. The header reader joins repeated field lines before parsing, so rules
 * that span members also span lines. The serializers refuse values their field form cannot carry
 * instead of altering them.
 */
#include "masque-proto/header_fields.hpp"

#include <cstring>
#include <set>

namespace masque_proto {
namespace {

// ---- Proxy-QUIC-Forwarding ------------------------------------------------------------------

using PqfKind = ProxyQuicForwardingError::Kind;

// The error keeps a view of the text, not a copy, so pass string literals or other text that
// outlives the error.
std::unexpected<ProxyQuicForwardingError> pqf_error(std::string_view text) {
  return std::unexpected(ProxyQuicForwardingError{PqfKind::Malformed, text, {}});
}

bool is_ws(char c) {
  return c == ' ' || c == '\t';
}
bool is_lcalpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_alpha(char c) {
  return is_lcalpha(c) || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns a view into the argument's storage, which must stay alive while the result is used.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// A parsed bare item: only Strings are kept, the other forms are recognised and skipped.
struct BareItem {
  // Stays false for a parameter without "=" too, so a bare "transform" is refused just like
  // "transform=5".
  bool is_string = false;
  std::string string;
};

// Holds a view of the input and a cursor that only moves forward, so one parser serves one parse()
// call.
class PqfParser {
 public:
  explicit PqfParser(std::string_view text) : s_(text) {}

  // Reads the Boolean, then loops over ";key" or ";key=value". For `?1; transform="a"; x=5` it
  // sets enabled, stores "a", steps over x and its value, and returns at the end of the text.
  std::expected<ProxyQuicForwarding, ProxyQuicForwardingError> parse() {
    skip_ws();
    // The size test on pos_ + 1 must stay ahead of the reads of that character; a lone "?" is
    // refused here.
    if (at_end() || s_[pos_] != '?' || pos_ + 1 >= s_.size() ||
        (s_[pos_ + 1] != '1' && s_[pos_ + 1] != '0')) {
      return pqf_error("Proxy-QUIC-Forwarding is a Boolean item: it starts '?1' or '?0'");
    }
    ProxyQuicForwarding out;
    out.enabled = s_[pos_ + 1] == '1';
    pos_ += 2;
    for (;;) {
      skip_ws();
      // The one successful exit. A trailing ";" does not reach it, because a key must follow.
      if (at_end()) return out;
      if (s_[pos_] != ';')
        return pqf_error("Proxy-QUIC-Forwarding: only parameters may follow the Boolean");
      ++pos_;
      skip_ws();
      if (at_end() || !(is_lcalpha(s_[pos_]) || s_[pos_] == '*')) {
        return pqf_error("Proxy-QUIC-Forwarding: a parameter starts with its (lowercase) key");
      }
      const std::size_t key_start = pos_;
      while (!at_end() && (is_lcalpha(s_[pos_]) || is_digit(s_[pos_]) ||
                           std::strchr("_-.*", s_[pos_]) != nullptr)) {
        ++pos_;
      }
      const std::string_view key = s_.substr(key_start, pos_ - key_start);
      BareItem item;  // no "=": Boolean true
      if (!at_end() && s_[pos_] == '=') {
        ++pos_;
        auto parsed = bare_item();
        if (!parsed) return std::unexpected(parsed.error());
        item = std::move(*parsed);
      }
      // Keys other than these two still had their value checked by bare_item(), so a badly formed
      // unknown parameter fails the whole field, but a well-formed one is ignored.
      if (key == "transform") {
        if (!item.is_string) return pqf_error("Proxy-QUIC-Forwarding: transform is a String");
        if (out.transform) return pqf_error("Proxy-QUIC-Forwarding: a parameter appears twice");
        out.transform = std::move(item.string);
      } else if (key == "accept-transform") {
        if (!item.is_string)
          return pqf_error("Proxy-QUIC-Forwarding: accept-transform is a String");
        std::vector<std::string> names;
        // A blank string gives a present but empty list, which differs from the parameter being
        // absent.
        const std::string_view list = trim_ws(item.string);
        if (!list.empty()) {
          std::size_t start = 0;
          for (;;) {
            const std::size_t comma = list.find(',', start);
            const std::string_view piece = trim_ws(list.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            // "a, b" yields "a" and "b"; "a," leaves an empty second piece and is refused.
            if (piece.empty()) {
              return pqf_error(
                  "Proxy-QUIC-Forwarding: an accept-transform entry names no transform");
            }
            // Copies the piece, since it is a view into item.string, which dies with this loop
            // pass.
            names.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
        }
        if (out.accept_transform)
          return pqf_error("Proxy-QUIC-Forwarding: a parameter appears twice");
        out.accept_transform = std::move(names);
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
  }

  // The first character picks the form. On success the cursor stands just past the value, and
  // parse() then insists on ";" or the end, so leftovers of a value are caught there.
  std::expected<BareItem, ProxyQuicForwardingError> bare_item() {
    if (at_end()) {
      return pqf_error("Proxy-QUIC-Forwarding: a parameter value that matches no bare-item form");
    }
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      BareItem item{true, {}};
      for (;;) {
        if (at_end()) return pqf_error("Proxy-QUIC-Forwarding: an unterminated string");
        const char d = s_[pos_++];
        if (d == '\\') {
          if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\\')) {
            return pqf_error(
                "Proxy-QUIC-Forwarding: a string escape that quotes neither quote nor backslash");
          }
          item.string += s_[pos_++];
        } else if (d == '"') {
          return item;
        } else if (static_cast<unsigned char>(d) < 0x20 || static_cast<unsigned char>(d) > 0x7e) {
          // Printable ASCII only: even a tab, which is skipped between parameters, is refused
          // inside a string.
          return pqf_error("Proxy-QUIC-Forwarding: a string carries a byte outside field content");
        } else {
          item.string += d;
        }
      }
    }
    if (c == ':') {
      const std::size_t close = s_.find(':', pos_ + 1);
      if (close == std::string_view::npos) {
        return pqf_error("Proxy-QUIC-Forwarding: an unterminated byte sequence");
      }
      // The search began after the opening colon, so this lands past the closing one; the content
      // is not decoded.
      pos_ = close + 1;
      return BareItem{};
    }
    if (c == '?') {
      if (pos_ + 1 >= s_.size() || (s_[pos_ + 1] != '0' && s_[pos_ + 1] != '1')) {
        return pqf_error("Proxy-QUIC-Forwarding: a Boolean is '?0' or '?1'");
      }
      pos_ += 2;
      return BareItem{};
    }
    if (is_digit(c) || c == '-') {
      ++pos_;
      bool dot = false;
      // Takes at most one dot. "1.5.2" stops at the second dot, and parse() then refuses the rest.
      while (!at_end() && (is_digit(s_[pos_]) || (s_[pos_] == '.' && !dot))) {
        dot = dot || s_[pos_] == '.';
        ++pos_;
      }
      return BareItem{};
    }
    if (is_alpha(c) || c == '*') {
      ++pos_;
      while (!at_end() && (is_alpha(s_[pos_]) || is_digit(s_[pos_]) ||
                           std::strchr(":!#$%&'*+-.^_`|~/", s_[pos_]) != nullptr)) {
        ++pos_;
      }
      return BareItem{};
    }
    return pqf_error("Proxy-QUIC-Forwarding: a parameter value that matches no bare-item form");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- ECN-DSCP-Context-ID --------------------------------------------------------------------

using EdKind = EcnDscpContextIdError::Kind;

// What value means depends on the kind: the offending number, or the item count for WrongArity. It
// stays 0 for NonIntegerItem.
std::unexpected<EcnDscpContextIdError> ed_error(EdKind kind, std::int64_t value = 0) {
  return std::unexpected(EcnDscpContextIdError{kind, {}, value, 0});
}
std::unexpected<EcnDscpContextIdError> ed_malformed(std::string_view text) {
  return std::unexpected(EcnDscpContextIdError{EdKind::Malformed, text, 0, 0});
}

// Use a fresh parser for each header value: seen_ carries context ids from one inner list to the
// next.
class EcnParser {
 public:
  explicit EcnParser(std::string_view text) : s_(text) {}

  std::expected<std::vector<EcnDscpContextAssignment>, EcnDscpContextIdError> parse() {
    std::vector<EcnDscpContextAssignment> out;
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
    // Blank text is the empty list, not an error.
    if (at_end()) return out;
    for (;;) {
      if (at_end() || s_[pos_] != '(') {
        return ed_malformed("ECN-DSCP-Context-ID: each member of the List is an Inner List");
      }
      ++pos_;
      auto member = inner_list();
      if (!member) return std::unexpected(member.error());
      out.push_back(*member);
      while (!at_end() && is_ws(s_[pos_])) ++pos_;
      if (at_end()) return out;
      if (s_[pos_] != ',')
        return ed_malformed("ECN-DSCP-Context-ID: expected ',' between inner lists");
      ++pos_;
      while (!at_end() && is_ws(s_[pos_])) ++pos_;
      // Without this test the loop would report the missing member as something that is not an
      // Inner List.
      if (at_end()) return ed_malformed("ECN-DSCP-Context-ID ends on ',': a member is missing");
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Narrower than is_ws: inside an inner list only spaces separate, so a tab ends up as
  // NonIntegerItem.
  void skip_sp() {
    while (!at_end() && s_[pos_] == ' ') ++pos_;
  }

  // The caller must ensure the cursor is not at the end, because the first character is read
  // unchecked.
  std::expected<std::int64_t, EcnDscpContextIdError> item() {
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
    const std::size_t digits = pos_ - start;
    // Fifteen digits is the longest Integer allowed, and it also keeps the arithmetic below far
    // from overflowing 64 bits. "0" passes, "05" does not.
    if (digits == 0 || digits > 15 || (digits > 1 && s_[start] == '0')) {
      return ed_error(EdKind::NonIntegerItem);
    }
    std::int64_t v = 0;
    for (std::size_t i = start; i < pos_; ++i) v = v * 10 + (s_[i] - '0');
    if (negative) v = -v;
    // Checked after the number is complete, so "-5" is reported as negative with its value, while
    // "-0" counts as 0.
    if (v < 0) return ed_error(EdKind::NegativeValue, v);
    return v;
  }

  // Entered just after "(" and leaves the cursor just after ")". Spaces, or a comma with optional
  // spaces around it, may separate items, so "(0 1 2 3 4)" and "(0, 1, 2, 3, 4)" give the same
  // assignment.
  std::expected<EcnDscpContextAssignment, EcnDscpContextIdError> inner_list() {
    std::vector<std::int64_t> items;
    for (;;) {
      skip_sp();
      if (at_end()) return ed_malformed("ECN-DSCP-Context-ID: unterminated inner list");
      if (s_[pos_] == ')') break;
      if (s_[pos_] == ';') return ed_malformed("ECN-DSCP-Context-ID defines no parameters");
      auto v = item();
      if (!v) return std::unexpected(v.error());
      items.push_back(*v);
      // Remembered to tell whether a space followed the item: "1 2" is two items, but in "1.5" the
      // dot touches the 1 and the list is refused.
      const std::size_t after_item = pos_;
      skip_sp();
      if (at_end()) return ed_malformed("ECN-DSCP-Context-ID: unterminated inner list");
      const char c = s_[pos_];
      if (c == ')') break;
      if (c == ',') {
        ++pos_;
        skip_sp();
        if (at_end() || s_[pos_] == ',' || s_[pos_] == ')') {
          return ed_malformed("ECN-DSCP-Context-ID: a comma between items with no item between");
        }
        continue;
      }
      if (pos_ == after_item) return ed_error(EdKind::NonIntegerItem);
      // Separated by spaces only: the character starts the next item.
    }
    ++pos_;  // ")"
    // Counted once the list is closed, so the error can name the real number: "(1 2 3)" reports 3.
    if (items.size() != 5) {
      return ed_error(EdKind::WrongArity, static_cast<std::int64_t>(items.size()));
    }
    if (items[0] > 63) return ed_error(EdKind::DscpOutOfRange, items[0]);
    for (std::size_t i = 1; i < 5; ++i) {
      // Covers ids within this list and in earlier ones: "(0 1 2 3 4), (1 4 5 6 7)" fails on 4.
      // The DSCP at index 0 is not a context id and is left out.
      if (!seen_.insert(items[i]).second) return ed_error(EdKind::DuplicateContextId, items[i]);
    }
    // The casts lose nothing: item() let no negative through, and the DSCP is at most 63.
    return EcnDscpContextAssignment{
        static_cast<std::uint8_t>(items[0]), static_cast<std::uint64_t>(items[1]),
        static_cast<std::uint64_t>(items[2]), static_cast<std::uint64_t>(items[3]),
        static_cast<std::uint64_t>(items[4])};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::set<std::int64_t> seen_;  // context ids of the whole header value
};

}  // namespace

std::string ProxyQuicForwardingError::message() const {
  switch (kind) {
    case PqfKind::UnserializableTransform:
      // The {:?} form quotes and escapes the name, which may hold quotes or control bytes.
      return fmt::format("transform name {:?} is not an sf-string", name);
    case PqfKind::Malformed:
      return std::string(text);
    case PqfKind::OfferWithoutTransforms:
      return "a Proxy-QUIC-Forwarding offer names no transform";
  }
  // Reached only if kind holds none of the listed values.
  return {};
}

std::string EcnDscpContextIdError::message() const {
  switch (kind) {
    case EdKind::Malformed:
      return std::string(text);
    case EdKind::NonIntegerItem:
      return "ECN-DSCP-Context-ID: an item is not an Integer";
    case EdKind::NegativeValue:
      return fmt::format("ECN-DSCP-Context-ID: negative value {}", value);
    case EdKind::WrongArity:
      return fmt::format("ECN-DSCP-Context-ID: an inner list holds {} items, not 5", value);
    case EdKind::DscpOutOfRange:
      return fmt::format("ECN-DSCP-Context-ID: DSCP {} is above 63", value);
    case EdKind::DuplicateContextId:
      return fmt::format("ECN-DSCP-Context-ID: context id {} appears twice", value);
    case EdKind::ValueTooLargeForInteger:
      return fmt::format("ECN-DSCP-Context-ID: {} is too large for an Integer", large);
  }
  return {};
}

std::expected<std::string, ProxyQuicForwardingError> serialize_proxy_quic_forwarding(
    std::span<const std::string> transforms) {
  if (transforms.empty()) {
    return std::unexpected(ProxyQuicForwardingError{PqfKind::OfferWithoutTransforms, {}, {}});
  }
  std::string joined;
  for (const auto& name : transforms) {
    bool good = !name.empty();
    // Reading the bytes as unsigned makes those from 0x80 up compare above 0x7e. Quotes and
    // backslashes are refused, so the result needs no escaping.
    for (unsigned char c : name) good = good && c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    if (!good) {
      return std::unexpected(ProxyQuicForwardingError{PqfKind::UnserializableTransform, {}, name});
    }
    // An empty joined can only mean the first name, because empty names were refused above.
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return "?1; accept-transform=\"" + joined + "\"";
}

std::expected<ProxyQuicForwarding, ProxyQuicForwardingError> parse_proxy_quic_forwarding(
    std::string_view value) {
  return PqfParser(value).parse();
}

std::expected<std::string, EcnDscpContextIdError> serialize_ecn_dscp_context_id(
    std::span<const EcnDscpContextAssignment> assignments) {
  // The largest 15-digit number, matching the digit limit in EcnParser::item().
  static constexpr std::uint64_t kMaxInteger = 999'999'999'999'999;
  std::string out;
  for (const auto& a : assignments) {
    if (!out.empty()) out += ", ";
    out += '(';
    const std::uint64_t items[5] = {a.dscp, a.not_ect_context, a.ect_1_context, a.ect_0_context,
                                    a.ce_context};
    for (std::size_t i = 0; i < 5; ++i) {
      if (items[i] > kMaxInteger) {
        // The number goes into large, not value, since it may exceed the signed range.
        return std::unexpected(
            EcnDscpContextIdError{EdKind::ValueTooLargeForInteger, {}, 0, items[i]});
      }
      if (i != 0) out += ' ';
      out += fmt::format("{}", items[i]);
    }
    out += ')';
  }
  return out;
}

std::expected<std::vector<EcnDscpContextAssignment>, EcnDscpContextIdError>
parse_ecn_dscp_context_id(std::string_view value) {
  return EcnParser(value).parse();
}

// The outer optional tells an absent field from a present one; a present but bad field yields an
// error inside it.
std::optional<std::expected<std::vector<EcnDscpContextAssignment>, EcnDscpContextIdError>>
read_ecn_dscp_context_id_header(const HeaderMap& headers) {
  auto lines = headers.get_all("ecn-dscp-context-id");
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_field_content(lines[i])) {
      return ed_malformed("ECN-DSCP-Context-ID: a field line that is not field content");
    }
    // Two lines "(0 1 2 3 4)" and "(1 5 6 7 8)" become one two-member list, so a context id
    // repeated on another line is still found. With several lines, a blank one leaves a comma
    // without a member and fails the parse.
    if (i != 0) joined += ", ";
    joined += lines[i];
  }
  return parse_ecn_dscp_context_id(joined);
}

bool is_field_content(std::string_view value) {
  // Carriage return, line feed and bytes from 0x7f up fail; empty text passes.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace masque_proto
