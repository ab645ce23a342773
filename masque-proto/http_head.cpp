/*
 * Looks up field lines in a HeaderMap by name and checks the authority a request is addressed to.
 * Lookup compares names byte for byte, so callers pass lower case. check_authority splits host
 * from port, then tests each with the helpers here or, for an IPv6 literal, with inet_pton.
 */
#include "masque-proto/http_head.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace masque_proto {
namespace {

bool is_reg_name_char(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// The five-digit cap keeps v at 99999 or less. An empty port is refused, so "host:" fails.
bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

// The views point into the map's own strings, so a later append may invalidate them.
std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (f.name == name) out.push_back(f.value);
  return out;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return std::string_view(f.value);
  return std::nullopt;
}

std::expected<void, InvalidUri> check_authority(std::string_view authority) {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(InvalidUri{});
    // inet_pton needs a terminated string, hence the copy.
    const std::string literal(authority.substr(1, close - 1));
    in6_addr a;
    if (::inet_pton(AF_INET6, literal.c_str(), &a) != 1) return std::unexpected(InvalidUri{});
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(InvalidUri{});
      port = rest.substr(1);
    }
  } else {
    // The last colon splits off the port. An unbracketed IPv6 address leaves a colon in the host
    // and is refused.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) {
      return std::unexpected(InvalidUri{});
    }
  }
  if (port && !is_port(*port)) return std::unexpected(InvalidUri{});
  return {};
}

}  // namespace masque_proto
