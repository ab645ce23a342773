/*
 * Turns a raw update offer into the stored form and decides which version to show. Each artifact
 * goes through the filter, which parses its version to accept or refuse it and rewrites its build
 * time to one canonical spelling; the filtered offer is then compared with the stored one and with
 * the running build. The canonical spelling matters because both comparisons work on plain text.
 * The only state is the caller's `stored` and `shown`, which are changed together and without a
 * lock here.
 */
#include "tavrine-agent/agent/update/offer.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::update {
namespace {

namespace session = tavrine_controller_api::session;

// A plain range test, so a negative char is simply no digit; std::isdigit would be undefined for
// it.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Accepts "0" and "10", refuses "007" and the empty text. all_digits comes first and fails on
// empty text, so s[0] exists when it is read.
bool numeric(std::string_view s) {
  return all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `strict_numbers` (pre-release) is set.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool strict_numbers) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches empty input and a leading, trailing or doubled dot: "rc..1" gives "rc" and then an
    // empty part.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!is_ident_char(c)) return std::nullopt;
    // Refuses "01" but not "0", nor "01a", which is not a number because of its letter.
    if (strict_numbers && all_digits(part) && !numeric(part)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Without leading zeros a longer number is the larger one, and numbers of equal length order as
// text: "10" beats "9" by length, "12" beats "11" by its last digit. Nothing is converted, so
// nothing can overflow.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A number ranks below a text with a letter or dash, so alpha.1 comes before alpha.beta. Two such
// texts compare by character code, which puts capitals before small letters.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared identifiers are equal the longer list is greater: alpha is below alpha.1, and
  // an empty list is below a filled one.
  return a.size() <=> b.size();
}

// Returns -1 for a missing or non-digit character. Callers need no separate test, since their
// range checks refuse negative values.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` is used as an index and must be 1 to 12; the caller tests the month first.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off before the dash is looked for, because it may hold dashes itself: in
  // "1.2.3+b-1" there is no pre-release.
  auto plus = text.find('+');
  std::string_view core_pre = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
  }
  // The first dash ends the core and later ones belong to the pre-release: "1.2.3-x-y.0" gives the
  // identifiers "x-y" and "0".
  auto dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto pre = identifiers(core_pre.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
  }
  std::string* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = core.substr(start, last ? std::string_view::npos : dot - start);
    if (!numeric(part)) return std::nullopt;
    *parts[i] = std::string(part);
    // In the last round `dot` is npos and the sum wraps to 0, which is not used again.
    start = dot + 1;
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
  if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // The standard gives build metadata no precedence; here it breaks the tie, so 1.0.0+build.2 is
  // greater than 1.0.0+build.1.
  return compare_lists(a.build, b.build);
}

std::optional<std::string> normalize_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u})
    if (!is_digit(s[i])) return std::nullopt;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int month = two_digits(s, 5), day = two_digits(s, 8), hour = two_digits(s, 11),
      minute = two_digits(s, 14), second = two_digits(s, 17);
  // The month is tested before days_in indexes its table with it. Second 60 is let through for
  // leap seconds, at whatever minute it is given.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t digits = 0;
    // The digits are counted just to refuse a dot with none after it. They are cut off, not
    // rounded: 27.699 becomes 27.
    for (++at; at < s.size() && is_digit(s[at]); ++at) ++digits;
    if (digits == 0) return std::nullopt;
  }
  std::string offset;
  auto rest = s.substr(at);
  if (rest == "Z" || rest == "z") {
    offset = "Z";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = two_digits(rest, 1), om = two_digits(rest, 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // +00:00 and -00:00 both become Z, so these spellings compare equal later. Other offsets are
    // kept, so the same instant in two time zones still gives two texts.
    offset = oh == 0 && om == 0 ? std::string("Z") : std::string(rest);
  } else {
    return std::nullopt;
  }
  return fmt::format("{}T{}{}", s.substr(0, 10), s.substr(11, 8), offset);
}

std::optional<UpdateArtifact> filter_update_offer(session::VersionArtifact a) {
  if (!a.build) {
    BASE_LOG_WARN(kOfferLog,
                  "Ignoring an artifact without a build in the controller's update offer");
    return std::nullopt;
  }
  if (!parse_semver(a.build->version) || a.url.empty()) {
    BASE_LOG_WARN(kOfferLog,
                  "Ignoring an artifact with an unusable version or no URL in the controller's "
                  "update offer");
    return std::nullopt;
  }
  UpdateArtifact out;
  out.url = std::move(a.url);
  out.version = std::move(a.build->version);
  auto stamp = normalize_rfc3339(a.build->built_at);
  // An unreadable time stamp does not cost the artifact its place: the text is kept as offered and
  // later compared as it stands.
  out.built_at = stamp ? std::move(*stamp) : std::move(a.build->built_at);
  out.sha256 = std::move(a.sha256);
  return out;
}

AgentUpdateOffer filter_offer(session::UpdateOffer offer) {
  AgentUpdateOffer out;
  if (offer.target) out.target = filter_update_offer(std::move(*offer.target));
  for (auto& a : offer.installable)
    if (auto u = filter_update_offer(std::move(a))) out.installable.push_back(std::move(*u));
  return out;
}

bool apply_update_offer(std::optional<AgentUpdateOffer>& stored, std::optional<std::string>& shown,
                        AgentUpdateOffer next, std::string_view running_version,
                        std::string_view running_built_at) {
  // Leaves before the decision is made, so `shown` keeps even a value that the caller has set
  // since.
  if (stored && *stored == next) return false;
  std::optional<std::string> decision;
  if (const auto& t = next.target) {
    auto offered = parse_semver(t->version);
    auto running = parse_semver(running_version);
    // A different version text is enough, so an older version is shown too, and so is a rebuild
    // with the same version but another build time. If either version cannot be parsed, the
    // precedence test drops out and the text comparisons decide.
    if ((offered && running && compare_semver(*offered, *running) > 0) ||
        t->version != running_version || t->built_at != running_built_at) {
      decision = t->version;
    }
  }
  if (decision) {
    BASE_LOG_DEBUG(kOfferLog, "update offer targets Tavrine {}", *decision);
  } else {
    BASE_LOG_DEBUG(kOfferLog, "update offer asks to show nothing");
  }
  // `decision` holds its own copy of the version, so `next` can be moved away afterwards.
  shown = std::move(decision);
  stored = std::move(next);
  return true;
}

}  // namespace tavrine_agent::agent::update
