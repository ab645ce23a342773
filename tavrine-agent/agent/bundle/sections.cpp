#include "tavrine-agent/agent/bundle/sections.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent::bundle {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of the Unicode white space character that `s` starts with, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  if (is_blank(s[0])) return 1;
  static constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                 "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::size_t space_before(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    if (space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string trimmed(std::string_view s) {
  return trim_text(s);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view section_name(BundleSection s) {
  switch (s) {
    case BundleSection::Status:
      return "status";
    case BundleSection::Config:
      return "config";
    case BundleSection::Logs:
      return "logs";
    case BundleSection::Network:
      return "network";
    case BundleSection::System:
      return "system";
  }
  return "";
}

std::string IncludeError::display() const {
  return fmt::format("unknown bundle component '{}', expected one of: all, {}", name,
                     "status, config, logs, network, system");
}

std::expected<SectionSet, IncludeError> parse_bundle_include(std::string_view text) {
  SectionSet set;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string item = trimmed(text.substr(i, j - i));
    i = j + 1;
    if (item.empty()) continue;
    std::string key = lower_ascii(item);
    if (key == "all") return SectionSet(std::begin(kAllSections), std::end(kAllSections));
    bool found = false;
    for (auto s : kAllSections) {
      if (section_name(s) == key) {
        set.insert(s);
        found = true;
      }
    }
    if (!found) return std::unexpected(IncludeError{item});
  }
  if (set.empty()) return SectionSet(std::begin(kAllSections), std::end(kAllSections));
  return set;
}

std::string format_bundle_sections(const SectionSet& set) {
  std::string out;
  for (auto s : set) {
    if (!out.empty()) out += ", ";
    out += section_name(s);
  }
  return out;
}

std::string trim_text(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace tavrine_agent::agent::bundle
