#include "tavrine-controller-api/dns_name.hpp"

#include <array>

namespace tavrine_controller_api {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool labels_valid(std::string_view name, std::size_t& count) {
  count = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = name.find('.', i);
    std::string_view label =
        name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!is_valid_dns_label(label)) return false;
    ++count;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string normalize_dns_name(std::string_view name) {
  std::string_view t = ip::trim(name);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return ascii_lower(t);
}

bool is_valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

std::string normalize_server_domain(std::string_view name) {
  if (ip::trim(name) == ".") return ".";
  return normalize_dns_name(name);
}

bool is_valid_dns_name(std::string_view name) {
  std::size_t count = 0;
  return !name.empty() && name.size() <= 253 && labels_valid(name, count);
}

std::expected<DomainPattern, std::string> DomainPattern::parse(std::string_view text) {
  std::string_view t = ip::trim(text);
  bool wildcard = t.starts_with("*.");
  std::string_view base = wildcard ? t.substr(2) : t;
  std::size_t min_labels = wildcard ? 1 : 2;
  std::size_t count = 0;
  if (base.empty() || base.size() > 253 || base.back() == '.' || !labels_valid(base, count) ||
      count < min_labels)
    return std::unexpected(std::string(kDomainPatternError));
  std::string_view last =
      base.substr(base.rfind('.') == std::string_view::npos ? 0 : base.rfind('.') + 1);
  bool letter = false;
  for (char c : last) letter = letter || is_ascii_letter(c);
  if (!letter) return std::unexpected(std::string(kDomainPatternError));
  return DomainPattern{ascii_lower(base), wildcard};
}

std::string DomainPattern::to_string() const {
  return wildcard ? "*." + name : name;
}

std::optional<std::pair<std::size_t, DomainMatchKind>> DomainPattern::match_name(
    std::string_view query) const {
  std::string q = normalize_dns_name(query);
  if (!wildcard) {
    if (q == name) return std::pair{name.size(), DomainMatchKind::Exact};
    return std::nullopt;
  }
  if (q.size() >= name.size() + 2 && q.ends_with(name) && q[q.size() - name.size() - 1] == '.')
    return std::pair{name.size(), DomainMatchKind::Wildcard};
  return std::nullopt;
}

bool domain_pattern_matches(const DomainPattern& pattern, std::string_view query) {
  return pattern.match_name(query).has_value();
}

std::expected<RouteDestination, std::string> parse_route_destination(std::string_view text) {
  std::string_view t = ip::trim(text);
  if (t.empty()) return std::unexpected(std::string(kEmptyDestination));
  if (auto net = ip::parse_ipv4_net(t)) return RouteDestination{*net};
  if (auto addr = ip::parse_ipv4(t)) return RouteDestination{ip::Ipv4Net{*addr, 32}};
  if (auto pattern = DomainPattern::parse(t)) return RouteDestination{*pattern};
  return std::unexpected(std::string(kBadDestination));
}

std::string route_destination_text(const RouteDestination& dest) {
  if (auto* net = std::get_if<ip::Ipv4Net>(&dest)) return net->to_string();
  return std::get<DomainPattern>(dest).to_string();
}

std::string_view to_string(OsType os) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "macOS",  "Windows", "tvOS",      "iOS",        "iPadOS",        "Android", "Linux",
      "Ubuntu", "Debian",  "Fedora",    "CentOS",     "RHEL",          "Arch",    "openSUSE",
      "SLES",   "Gentoo",  "Slackware", "Linux Mint", "elementary OS", "Manjaro", "Raspbian"};
  return kNames[static_cast<std::size_t>(os)];
}

OsType local_os_type() {
#if defined(_WIN32)
  return OsType::Windows;
#elif defined(__APPLE__)
  return OsType::MacOs;
#elif defined(__ANDROID__)
  return OsType::Android;
#else
  return OsType::Linux;
#endif
}

}  // namespace tavrine_controller_api
