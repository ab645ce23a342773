#include "tavrine-controller-api/ip.hpp"

#include <fmt/format.h>

namespace tavrine_controller_api::ip {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {

// Decodes the UTF-8 character at `i`; returns its length, 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  out = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    out = (out << 6) | (c & 0x3f);
  }
  return n;
}

bool parse_decimal(std::string_view s, std::size_t max_digits, std::uint32_t max,
                   std::uint32_t& out) {
  if (s.empty() || s.size() > max_digits) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(text, start, c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t i = end - 1;
    while (i > start && (static_cast<unsigned char>(text[i]) >> 6) == 2) --i;
    char32_t c = 0;
    std::size_t n = decode_at(text, i, c);
    if (n == 0 || i + n != end || !is_white_space(c)) break;
    end = i;
  }
  return text.substr(start, end - start);
}

std::string Ipv4Net::to_string() const {
  return fmt::format("{}/{}", addr.to_string(), prefix);
}
std::string Ipv6Net::to_string() const {
  return fmt::format("{}/{}", addr.to_string(), prefix);
}

bool Ipv6Net::contains(const Ipv6Addr& a) const {
  int full = prefix / 8, rest = prefix % 8;
  for (int i = 0; i < full; ++i)
    if (a.octets[i] != addr.octets[i]) return false;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.octets[full] & mask) == (addr.octets[full] & mask);
}

bool IpNet::contains(const IpAddr& a) const {
  if (is_v4() != a.is_v4()) return false;
  if (is_v4()) return std::get<0>(net).contains(a.v4());
  return std::get<1>(net).contains(a.v6());
}

std::string IpNet::to_string() const {
  return is_v4() ? std::get<0>(net).to_string() : std::get<1>(net).to_string();
}

std::expected<Ipv4Addr, std::string_view> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t j = text.find('.', i);
    if (parts == 3) j = text.size();
    if (j == std::string_view::npos) return std::unexpected(kInvalidIpv4);
    std::string_view octet = text.substr(i, j - i);
    std::uint32_t v = 0;
    if (!parse_decimal(octet, 3, 255, v) || (octet.size() > 1 && octet[0] == '0'))
      return std::unexpected(kInvalidIpv4);
    value = value << 8 | v;
    ++parts;
    i = j + 1;
  }
  return Ipv4Addr::from_u32(value);
}

std::expected<Ipv6Addr, std::string_view> parse_ipv6(std::string_view text) {
  Ipv6Addr out;
  std::array<std::uint16_t, 8> head{}, tail{};
  int nh = 0, nt = 0;
  bool gap = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = true;
    i = 2;
  } else if (text.starts_with(":")) {
    return std::unexpected(kInvalidIp);
  }
  bool v4_tail = false;
  std::uint32_t v4 = 0;
  while (i < text.size()) {
    std::size_t j = text.find(':', i);
    std::string_view piece =
        text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (piece.empty()) return std::unexpected(kInvalidIp);
    if (piece.find('.') != std::string_view::npos) {
      if (j != std::string_view::npos) return std::unexpected(kInvalidIp);
      auto a = parse_ipv4(piece);
      if (!a) return std::unexpected(kInvalidIp);
      v4_tail = true;
      v4 = a->to_u32();
      i = text.size();
      break;
    }
    if (piece.size() > 4) return std::unexpected(kInvalidIp);
    std::uint32_t v = 0;
    for (char c : piece) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::unexpected(kInvalidIp);
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    auto& arr = gap ? tail : head;
    int& n = gap ? nt : nh;
    if (n >= 8) return std::unexpected(kInvalidIp);
    arr[n++] = static_cast<std::uint16_t>(v);
    if (j == std::string_view::npos) {
      i = text.size();
      break;
    }
    if (j + 1 < text.size() && text[j + 1] == ':') {
      if (gap) return std::unexpected(kInvalidIp);
      gap = true;
      i = j + 2;
      if (i == text.size()) break;
    } else {
      i = j + 1;
      if (i == text.size()) return std::unexpected(kInvalidIp);
    }
  }
  int words = nh + nt + (v4_tail ? 2 : 0);
  if (gap ? words > 7 : words != 8) return std::unexpected(kInvalidIp);
  std::array<std::uint16_t, 8> w{};
  for (int k = 0; k < nh; ++k) w[k] = head[k];
  int tail_start = 8 - nt - (v4_tail ? 2 : 0);
  for (int k = 0; k < nt; ++k) w[tail_start + k] = tail[k];
  if (v4_tail) {
    w[6] = static_cast<std::uint16_t>(v4 >> 16);
    w[7] = static_cast<std::uint16_t>(v4 & 0xffff);
  }
  for (int k = 0; k < 8; ++k) {
    out.octets[2 * k] = static_cast<std::uint8_t>(w[k] >> 8);
    out.octets[2 * k + 1] = static_cast<std::uint8_t>(w[k] & 0xff);
  }
  return out;
}

std::expected<IpAddr, std::string_view> parse_ip(std::string_view text) {
  if (auto a = parse_ipv4(text)) return IpAddr{*a};
  if (auto a = parse_ipv6(text)) return IpAddr{*a};
  return std::unexpected(kInvalidIp);
}

std::expected<Ipv4Net, std::string_view> parse_ipv4_net(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(kInvalidIp);
  auto a = parse_ipv4(text.substr(0, slash));
  std::uint32_t p = 0;
  if (!a || !parse_decimal(text.substr(slash + 1), 2, 32, p)) return std::unexpected(kInvalidIp);
  return Ipv4Net{*a, static_cast<std::uint8_t>(p)};
}

std::expected<IpNet, std::string_view> parse_ip_net(std::string_view text) {
  if (auto n = parse_ipv4_net(text)) return IpNet{*n};
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(kInvalidIp);
  auto a = parse_ipv6(text.substr(0, slash));
  std::uint32_t p = 0;
  if (!a || !parse_decimal(text.substr(slash + 1), 3, 128, p)) return std::unexpected(kInvalidIp);
  return IpNet{Ipv6Net{*a, static_cast<std::uint8_t>(p)}};
}

std::expected<SocketAddr, std::string_view> parse_socket_addr(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kInvalidSocketAddr);
  std::string_view host = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), 5, 65535, port))
    return std::unexpected(kInvalidSocketAddr);
  if (host.starts_with('[') && host.ends_with(']')) {
    auto a = parse_ipv6(host.substr(1, host.size() - 2));
    if (!a) return std::unexpected(kInvalidSocketAddr);
    return SocketAddr{IpAddr{*a}, static_cast<std::uint16_t>(port)};
  }
  auto a = parse_ipv4(host);
  if (!a) return std::unexpected(kInvalidSocketAddr);
  return SocketAddr{IpAddr{*a}, static_cast<std::uint16_t>(port)};
}

}  // namespace tavrine_controller_api::ip
