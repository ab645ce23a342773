/*
 * Parses text into a Url, following the state machine of the WHATWG URL standard, and answers
 * questions about the result. UrlParser::parse cleans the input, walks it one byte at a time and
 * fills a UrlParts; UrlParser::build then writes that out as one string plus the offsets where its
 * components begin and end. The accessors of Url are slices of that string, so they depend on the
 * exact layout build produces. Setters go the other way round: split the Url into parts, change
 * one, and build again. A base Url is split in the same way before a relative reference is
 * resolved against it.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "base/url_host.hpp"
#include "base/utf8.hpp"

namespace base {

std::string_view to_string(UrlError error) {
  switch (error) {
    case UrlError::kEmptyHost:
      return "empty host";
    case UrlError::kIdnaError:
      return "invalid international domain name";
    case UrlError::kInvalidPort:
      return "invalid port number";
    case UrlError::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::kInvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::kRelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlError::kOverflow:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is left out.
  return "invalid URL";
}

namespace {

using url_detail::EncodeSet;
using url_detail::percent_encode_into;

// Url stores its offsets as 32-bit numbers, so the serialization must not be longer than they can
// express.
constexpr std::size_t kMaxUrlSize = std::numeric_limits<std::uint32_t>::max();

// The parser drops a port equal to this one, and port_or_known_default puts it back. "file" is
// special too but has no port, so it falls through to nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Takes an int so that the parser can pass its end marker, -1, and get false.
bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}

// Accepts both "C:" and the old spelling "C|"; the path state rewrites the second to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// Looks at the start of the remaining input, not at a whole segment: "C:/x" and "C:" match, while
// "C:x" does not, because the letter must be followed by the end or a delimiter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// Dots count in percent-encoded form too, in either case, so "%2E" cannot slip past path
// normalization as an ordinary segment.
bool is_single_dot(std::string_view s) {
  return s == "." || ieq(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// The URL record of the standard, which the state machine fills in; a Url is its serialization.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  UrlHostKind host_kind = UrlHostKind::kNone;
  std::string host;
  std::optional<std::uint16_t> port;
  // Selects which of the next two is in use: opaque_path for "mailto:a", the segment list
  // otherwise.
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return host_kind != UrlHostKind::kNone; }
  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Holds no state between calls: what the machine remembers lives in locals of parse.
class UrlParser {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base);
  static std::expected<Url, UrlError> build(const UrlParts& parts);
  static UrlParts split(const Url& url);
};

UrlParts UrlParser::split(const Url& url) {
  UrlParts parts;
  // The accessors return views into the Url's string; assigning them to strings copies, so the
  // parts stay valid when a setter later overwrites that Url.
  parts.scheme = url.scheme();
  parts.username = url.username();
  parts.password = url.password();
  parts.host_kind = url.host_kind_;
  parts.host = url.hostname();
  parts.port = url.port_;
  parts.opaque = url.opaque_path_;
  const auto pathname = url.pathname();
  if (parts.opaque) {
    parts.opaque_path = pathname;
  } else if (!pathname.empty()) {
    // Segments never hold a "/", so the pathname splits back into exactly the stored list.
    std::size_t start = 1;
    for (;;) {
      const auto slash = pathname.find('/', start);
      // On the last segment slash is npos, so the count is far too large and substr cuts it off at
      // the end.
      parts.path.emplace_back(pathname.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (const auto q = url.query()) parts.query = std::string(*q);
  if (const auto f = url.fragment()) parts.fragment = std::string(*f);
  return parts;
}

std::expected<Url, UrlError> UrlParser::build(const UrlParts& parts) {
  Url url;
  std::string& out = url.href_;
  out = parts.scheme;
  url.scheme_end_ = static_cast<std::uint32_t>(out.size());
  out += ':';
  if (parts.has_host()) {
    out += "//";
    if (!parts.username.empty() || !parts.password.empty()) {
      out += parts.username;
      url.username_end_ = static_cast<std::uint32_t>(out.size());
      if (!parts.password.empty()) {
        out += ':';
        out += parts.password;
      }
      out += '@';
    } else {
      // Equal to host_start_ when there is no user info, which is how password() knows there is
      // none.
      url.username_end_ = static_cast<std::uint32_t>(out.size());
    }
    url.host_start_ = static_cast<std::uint32_t>(out.size());
    out += parts.host;
    url.host_end_ = static_cast<std::uint32_t>(out.size());
    if (parts.port) fmt::format_to(std::back_inserter(out), ":{}", *parts.port);
  } else {
    // Three equal offsets make hostname() an empty slice.
    url.username_end_ = url.host_start_ = url.host_end_ = static_cast<std::uint32_t>(out.size());
    // Without it, "web+demo:/.//p" would read back with "p" as its host.
    if (!parts.opaque && parts.path.size() > 1 && parts.path[0].empty()) out += "/.";
  }
  // Taken after any "/." above, so pathname() leaves that prefix out and split does not read it
  // back as a segment.
  url.path_start_ = static_cast<std::uint32_t>(out.size());
  if (parts.opaque) {
    out += parts.opaque_path;
  } else {
    for (const auto& segment : parts.path) {
      out += '/';
      out += segment;
    }
  }
  if (parts.query) {
    // Points at the "?" itself; query() skips it and search() includes it. The fragment offset
    // treats "#" the same way.
    url.query_start_ = static_cast<std::uint32_t>(out.size());
    out += '?';
    out += *parts.query;
  }
  if (parts.fragment) {
    url.fragment_start_ = static_cast<std::uint32_t>(out.size());
    out += '#';
    out += *parts.fragment;
  }
  // Checked again here although parse limits its input, because percent-encoding can turn one byte
  // into three. Offsets cut short by the casts above are discarded with the Url.
  if (out.size() > kMaxUrlSize) return std::unexpected(UrlError::kOverflow);
  url.port_ = parts.port;
  url.host_kind_ = parts.host_kind;
  url.opaque_path_ = parts.opaque;
  return url;
}

std::expected<Url, UrlError> UrlParser::parse(std::string_view raw, const Url* base_url) {
  if (raw.size() > kMaxUrlSize) return std::unexpected(UrlError::kOverflow);

  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::string in;
  {
    const std::string text = utf8_lossy(raw);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    in.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') in.push_back(text[i]);
    }
  }

  std::optional<UrlParts> base_storage;
  // A base costs a full split even when the input turns out to be absolute.
  if (base_url != nullptr) base_storage = split(*base_url);
  const UrlParts* base = base_storage ? &*base_storage : nullptr;

  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // Cannot clash with input, because at() returns bytes as unsigned values from 0 to 255.
  constexpr int kEof = -1;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  const auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  // What follows position p, without the character there; rest() below includes it.
  const auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    return p + 1 < n ? std::string_view(in).substr(static_cast<std::size_t>(p + 1))
                     : std::string_view();
  };
  const auto rest = [&](std::ptrdiff_t p) -> std::string_view {
    return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  UrlParts url;
  State state = State::kSchemeStart;
  // Shared by the states for the token being collected. A state that finishes a token clears it,
  // except where the drive letter is passed on from kFileHost to kPath.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t p = 0;

  // Each turn handles one character and then moves on by one, so "--p" in a state means that the
  // next state sees the same character again. The end of input is handled as a character too,
  // which lets states flush what they hold.
  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            // With a base of the same scheme, "http:x" is a relative reference; without one, "x"
            // becomes the host.
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::kPathOrAuthority;
            // Steps onto the slash, and the end of the turn steps past it, so the next state sees
            // what comes after.
            ++p;
          } else {
            url.opaque = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // The text was no scheme after all, as in "a/b", so reading starts over: the increment
          // below brings p to 0.
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return std::unexpected(UrlError::kRelativeUrlWithoutBase);
        // A base such as "mailto:a" has no hierarchy to resolve against, so only a new fragment
        // can be applied to it.
        if (base->opaque && c != '#') {
          return std::unexpected(UrlError::kRelativeUrlWithCannotBeABaseBase);
        }
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // base is not null here: kNoScheme has returned without one, and the other way in is taken
        // only when a base exists.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        state = State::kSpecialAuthorityIgnoreSlashes;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier "@" proved to be part of the user info, so it is put back in encoded form.
          // In "a:b@c@h" the first pass stores "a" and "b", the second appends "%40c" to the
          // password, and "h" is left as the host.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Everything up to the last "@" is user info; the first ":" in it starts the password.
          for (const char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_into(password_token_seen ? url.password : url.username,
                                std::string_view(&ch, 1), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          // Goes back to the first character after the last "@", or to the start of the authority,
          // so that kHost reads the same text again; the extra 1 offsets the increment at the end
          // of the turn.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Colons within brackets belong to an IPv6 address: in "[::1]:81" only the last one starts
        // the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          // The second argument is true for schemes that are not special, and the file host state
          // passes false.
          auto host = url_detail::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host_kind = host->kind;
          url.host = std::move(host->serialized);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          auto host = url_detail::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host_kind = host->kind;
          url.host = std::move(host->serialized);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits is refused before the 32-bit sum
              // can overflow. Leading zeros do no harm: "0081" is 81.
              if (port > 65535) return std::unexpected(UrlError::kInvalidPort);
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = value;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::unexpected(UrlError::kInvalidPort);
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host_kind = UrlHostKind::kEmpty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            // A reference that starts with a drive letter replaces the whole base path; another
            // one replaces just its last segment.
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest(p))) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter stays in the buffer and becomes the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_kind = UrlHostKind::kEmpty;
            url.host.clear();
            state = State::kPathStart;
          } else {
            auto host = url_detail::parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->serialized == "localhost") {
              url.host_kind = UrlHostKind::kEmpty;
              url.host.clear();
            } else {
              url.host_kind = host->kind;
              url.host = std::move(host->serialized);
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            url.shorten_path();
            // A final ".." or "." leaves an empty segment to keep the trailing slash: "/a/b/.."
            // becomes "/a/", while "/a/../b" becomes "/b".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive, so "C|" further down stays as
            // it is.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          // Encoded on the way into the buffer, one byte at a time. "%" stays as written, which is
          // why the dot tests above also look for "%2e".
          percent_encode_into(buffer, std::string_view(&ch, 1), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          const char ch = static_cast<char>(c);
          percent_encode_into(url.opaque_path, std::string_view(&ch, 1), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // Encoded in one go at the end of the query, with a set that depends on whether the
          // scheme is special.
          percent_encode_into(*url.query, buffer,
                              url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          const char ch = static_cast<char>(c);
          percent_encode_into(*url.fragment, std::string_view(&ch, 1), EncodeSet::kFragment);
        }
        break;
    }
    // Tested after the state has run, so the end of input reaches it. A state that steps back at
    // the end makes p smaller than n and so gives the next state its turn.
    if (p >= n) break;
    ++p;
  }
  return build(url);
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  return UrlParser::parse(input, nullptr);
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser::parse(input, &base);
}

std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}

std::string_view Url::protocol() const {
  return std::string_view(href_).substr(0, scheme_end_ + 1);
}

std::string_view Url::username() const {
  // Without a host the offset below would lie past username_end_, and the unsigned subtraction
  // would wrap.
  if (!has_host()) return {};
  const std::uint32_t start = scheme_end_ + 3;
  return std::string_view(href_).substr(start, username_end_ - start);
}

std::string_view Url::password() const {
  // The character at username_end_ tells the cases apart: ":" starts a password, "@" means there
  // is only a username.
  if (username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::string_view Url::host() const {
  if (!has_host()) return {};
  // Runs up to the path and so includes a port that is not the default; hostname() stops before
  // it.
  return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}

std::string_view Url::hostname() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme());
}

std::string_view Url::pathname() const {
  const std::uint32_t end =
      query_start_
          ? *query_start_
          : (fragment_start_ ? *fragment_start_ : static_cast<std::uint32_t>(href_.size()));
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_start_) return std::nullopt;
  const std::uint32_t end =
      fragment_start_ ? *fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::string_view Url::search() const {
  const auto q = query();
  // A bare "?" counts as an empty search here, though query() still reports it as present.
  if (!q || q->empty()) return {};
  return std::string_view(href_).substr(*query_start_, q->size() + 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_start_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_start_ + 1);
}

std::string_view Url::hash() const {
  const auto f = fragment();
  if (!f || f->empty()) return {};
  return std::string_view(href_).substr(*fragment_start_);
}

bool Url::is_special() const {
  return is_special_scheme(scheme());
}

std::string Url::origin() const {
  const auto s = scheme();
  if (s == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    return fmt::format("{}://{}", s, host());
  }
  return "null";
}

bool Url::set_username(std::string_view value) {
  // Refused where there is no real host to log in to; the Url is then unchanged.
  if (!has_host() || host_kind_ == UrlHostKind::kEmpty || scheme() == "file") return false;
  UrlParts parts = UrlParser::split(*this);
  parts.username.clear();
  percent_encode_into(parts.username, value, EncodeSet::kUserinfo);
  // Built aside and moved in only on success, so a result that is too long leaves this Url as it
  // was. An empty value removes the username, and the "@" as well if there is no password.
  auto url = UrlParser::build(parts);
  if (!url) return false;
  *this = std::move(*url);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (!has_host() || host_kind_ == UrlHostKind::kEmpty || scheme() == "file") return false;
  UrlParts parts = UrlParser::split(*this);
  parts.password.clear();
  // Encoding ":" and "@" in the value keeps them from being read as delimiters in the rebuilt
  // string.
  percent_encode_into(parts.password, value, EncodeSet::kUserinfo);
  auto url = UrlParser::build(parts);
  if (!url) return false;
  *this = std::move(*url);
  return true;
}

}  // namespace base
