#include "h3/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace h3 {
namespace {

bool is_tchar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why a regular field's name cannot be used, or empty when it can.
std::string bad_name(std::string_view name) {
  if (name.empty()) return "empty field name";
  if (name.front() == ':') return fmt::format("pseudo-header field {} in the header map", name);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return fmt::format("field name {} is not lowercase", name);
    if (!is_tchar(c)) return "field name with a character outside a token";
  }
  return {};
}

bool bad_value(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Fields that only HTTP/1.1 connections carry.
std::string connection_specific(const HeaderField& f) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade"};
  if (std::find(std::begin(kNames), std::end(kNames), f.name) != std::end(kNames))
    return fmt::format("connection-specific field {}", f.name);
  if (f.name == "te" && f.value != "trailers") return "te other than trailers";
  return {};
}

std::string check_regular(const HeaderField& f) {
  if (auto why = bad_name(f.name); !why.empty()) return why;
  if (bad_value(f.value)) return fmt::format("field {} holds NUL, CR or LF", f.name);
  return connection_specific(f);
}

Violation malformed(std::string reason) {
  return Violation::stream(code::H3_MESSAGE_ERROR, std::move(reason));
}

// Splits a received section into pseudo-header fields and the header map, checking the order
// and the regular fields.
struct Split {
  std::vector<HeaderField> pseudo;
  HeaderMap headers;
};
std::expected<Split, Violation> split(std::vector<HeaderField> fields) {
  Split out;
  bool regular_seen = false;
  for (auto& f : fields) {
    if (!f.name.empty() && f.name.front() == ':') {
      if (regular_seen)
        return std::unexpected(malformed("pseudo-header field after a regular field"));
      if (bad_value(f.value))
        return std::unexpected(malformed(fmt::format("{} holds NUL, CR or LF", f.name)));
      for (const auto& p : out.pseudo)
        if (p.name == f.name)
          return std::unexpected(malformed(fmt::format("{} given twice", f.name)));
      out.pseudo.push_back(std::move(f));
      continue;
    }
    regular_seen = true;
    if (auto why = check_regular(f); !why.empty())
      return std::unexpected(malformed(std::move(why)));
    out.headers.append(std::move(f.name), std::move(f.value));
  }
  return out;
}

}  // namespace

std::expected<std::vector<HeaderField>, std::string> request_fields(const Request& r) {
  std::vector<HeaderField> out;
  if (r.method.empty()) return std::unexpected("request without a method");
  for (const auto& v : {r.method, r.scheme, r.authority, r.path})
    if (bad_value(v)) return std::unexpected("pseudo-header value holds NUL, CR or LF");
  out.push_back({":method", r.method});
  const bool plain_connect = r.method == "CONNECT" && !r.protocol;
  if (plain_connect) {
    if (r.authority.empty()) return std::unexpected("CONNECT without an authority");
    out.push_back({":authority", r.authority});
  } else {
    if (r.protocol && r.method != "CONNECT")
      return std::unexpected("a protocol on a method other than CONNECT");
    if (r.scheme.empty() || r.path.empty())
      return std::unexpected("request without a scheme or a path");
    out.push_back({":scheme", r.scheme});
    if (!r.authority.empty()) out.push_back({":authority", r.authority});
    out.push_back({":path", r.path});
    if (r.protocol) {
      if (r.authority.empty()) return std::unexpected("extended CONNECT without an authority");
      if (r.protocol->empty() || bad_value(*r.protocol))
        return std::unexpected("bad :protocol value");
      out.push_back({":protocol", *r.protocol});
    }
  }
  for (const auto& f : r.headers.fields()) {
    if (auto why = check_regular(f); !why.empty()) return std::unexpected(std::move(why));
    out.push_back(f);
  }
  return out;
}

std::expected<std::vector<HeaderField>, std::string> response_fields(const Response& r) {
  if (r.status < 100 || r.status > 599 || r.status == 101)
    return std::unexpected(fmt::format("status {} cannot be sent", r.status));
  std::vector<HeaderField> out;
  out.push_back({":status", std::to_string(r.status)});
  for (const auto& f : r.headers.fields()) {
    if (auto why = check_regular(f); !why.empty()) return std::unexpected(std::move(why));
    out.push_back(f);
  }
  return out;
}

std::expected<Request, Violation> parse_request(std::vector<HeaderField> fields,
                                                bool extended_connect) {
  auto s = split(std::move(fields));
  if (!s) return std::unexpected(std::move(s.error()));
  Request r;
  bool has_method = false, has_scheme = false, has_authority = false, has_path = false;
  for (auto& p : s->pseudo) {
    if (p.name == ":method") {
      r.method = std::move(p.value);
      has_method = true;
    } else if (p.name == ":scheme") {
      r.scheme = std::move(p.value);
      has_scheme = true;
    } else if (p.name == ":authority") {
      r.authority = std::move(p.value);
      has_authority = true;
    } else if (p.name == ":path") {
      r.path = std::move(p.value);
      has_path = true;
    } else if (p.name == ":protocol") {
      r.protocol = std::move(p.value);
    } else {
      return std::unexpected(malformed(fmt::format("pseudo-header field {} in a request", p.name)));
    }
  }
  if (!has_method || r.method.empty()) return std::unexpected(malformed("request without :method"));
  if (r.protocol) {
    if (!extended_connect) return std::unexpected(malformed(":protocol without extended CONNECT"));
    if (r.method != "CONNECT")
      return std::unexpected(malformed(":protocol on a method other than CONNECT"));
    if (!has_scheme || !has_path || !has_authority || r.path.empty() || r.authority.empty())
      return std::unexpected(malformed("extended CONNECT without :scheme, :path and :authority"));
  } else if (r.method == "CONNECT") {
    if (has_scheme || has_path) return std::unexpected(malformed("CONNECT with :scheme or :path"));
    if (!has_authority || r.authority.empty())
      return std::unexpected(malformed("CONNECT without :authority"));
  } else {
    if (!has_scheme || !has_path || r.path.empty())
      return std::unexpected(malformed("request without :scheme or :path"));
    auto host = s->headers.first("host");
    if ((r.scheme == "http" || r.scheme == "https") && (!has_authority || r.authority.empty()) &&
        (!host || host->empty()))
      return std::unexpected(malformed("request without an authority"));
  }
  if (auto host = s->headers.first("host"); host && has_authority && *host != r.authority)
    return std::unexpected(malformed("host differs from :authority"));
  r.headers = std::move(s->headers);
  return r;
}

std::expected<Response, Violation> parse_response(std::vector<HeaderField> fields) {
  auto s = split(std::move(fields));
  if (!s) return std::unexpected(std::move(s.error()));
  std::optional<std::uint16_t> status;
  for (const auto& p : s->pseudo) {
    if (p.name != ":status")
      return std::unexpected(
          malformed(fmt::format("pseudo-header field {} in a response", p.name)));
    unsigned v = 0;
    const char* end = p.value.data() + p.value.size();
    auto [ptr, ec] = std::from_chars(p.value.data(), end, v);
    if (p.value.size() != 3 || ec != std::errc() || ptr != end || v < 100 || v > 599)
      return std::unexpected(malformed(fmt::format("bad :status {}", p.value)));
    status = static_cast<std::uint16_t>(v);
  }
  if (!status) return std::unexpected(malformed("response without :status"));
  if (*status == 101) return std::unexpected(malformed("status 101 in HTTP/3"));
  return Response{*status, std::move(s->headers)};
}

std::expected<HeaderMap, Violation> parse_trailers(std::vector<HeaderField> fields) {
  auto s = split(std::move(fields));
  if (!s) return std::unexpected(std::move(s.error()));
  if (!s->pseudo.empty()) return std::unexpected(malformed("pseudo-header field in trailers"));
  return std::move(s->headers);
}

std::expected<std::optional<std::uint64_t>, Violation> content_length(const HeaderMap& h) {
  std::optional<std::uint64_t> out;
  for (std::string_view v : h.get_all("content-length")) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
      return std::unexpected(malformed("bad content-length"));
    if (out && *out != n) return std::unexpected(malformed("content-length lines disagree"));
    out = n;
  }
  return out;
}

}  // namespace h3
