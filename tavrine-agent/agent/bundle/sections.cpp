#include "tavrine-agent/agent/bundle/sections.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent::bundle {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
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

}  // namespace tavrine_agent::agent::bundle
