/*
 * Reads settings from the process environment and turns them into typed values. All reads end in
 * lookup_full, which treats a missing or non-UTF-8 variable as absent; lookup adds the prefix
 * before it. The parse functions hold the text rules and don't touch the environment, so a caller
 * can apply them to a string from elsewhere, while the env functions feed them and supply
 * defaults. Only communication_timeout keeps its result between calls.
 */
#include "tavrine-agent/agent/env.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tavrine_agent::agent::env {
namespace {

// The view points into the environment's own storage, so it holds only until the variable is
// changed or removed. Callers here copy it or finish parsing before they return.
std::optional<std::string_view> lookup_full(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!base::is_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> lookup(std::string_view suffix) {
  return lookup_full(fmt::format("TAVRINE_{}", suffix));
}

}  // namespace

std::string env_string(std::string_view suffix, std::string fallback) {
  if (auto v = lookup(suffix)) return std::string(*v);
  return fallback;
}

bool env_flag(std::string_view suffix, bool fallback) {
  auto v = lookup(suffix);
  if (!v) return fallback;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return fallback;
}

std::optional<std::uint64_t> parse_env_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty by now and is refused, not read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes; digit 6 lowers
    // the limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_u64(std::string_view suffix, std::uint64_t fallback) {
  auto v = lookup(suffix);
  if (!v) return fallback;
  return parse_env_u64(*v).value_or(fallback);
}

namespace {

// Decodes one code point at `i` (valid UTF-8 assumed) and advances.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the number of continuation bytes. For c2 a0, n is 1, the lead
  // byte leaves 2, and 2 << 6 | 0x20 gives U+00A0.
  std::size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : 3;
  std::uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k <= n && i + k < s.size(); ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n + 1;
  return cp;
}


std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    // Saved before decoding moves `i`, so a word ends ahead of the white space, however many bytes
    // that takes.
    std::size_t at = i;
    bool ws = tavrine_controller_api::ip::is_white_space(next_code_point(s, i));
    if (ws && in_word) {
      words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

}  // namespace

// All or nothing: one bad word discards the addresses already collected. Duplicates stay, in text
// order. The UTF-8 check comes first because the decoder relies on it.
std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string_view> parse_udp_addrs(
    std::string_view text) {
  std::vector<tavrine_controller_api::ip::IpAddr> addrs;
  if (!base::is_utf8(text)) return std::unexpected(kInvalidUdpAddrs);
  for (auto word : split_white_space(text)) {
    auto ip = tavrine_controller_api::ip::parse_ip(word);
    if (!ip) return std::unexpected(kInvalidUdpAddrs);
    addrs.push_back(*ip);
  }
  return addrs;
}

std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string_view> env_udp_addrs() {
  return parse_udp_addrs(env_string("UDP_ADDRS", ""));
}

std::optional<std::uint16_t> parse_udp_port(std::string_view text) {
  if (split_white_space(text).empty()) return std::nullopt;
  auto v = parse_env_u64(text);
  // Checked before narrowing, since the cast would turn 65536 into 0.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint16_t> env_udp_port() {
  return parse_udp_port(env_string("UDP_PORT", ""));
}

std::string env_api_listen() {
  return env_string("API_LISTEN", std::string(kDefaultApiListen));
}

std::string env_tun_name() {
  auto name = env_string("TUN_NAME", "");
  return name.empty() ? std::string("tavrine") : name;
}

bool force_ping_fallback() {
  auto v = lookup_full("TAVRINE_FORCE_PING_FALLBACK");
  return v && (*v == "1" || *v == "true" || *v == "TRUE" || *v == "yes" || *v == "YES");
}

std::chrono::seconds communication_timeout() {
  static const std::chrono::seconds value{env_u64("COMMUNICATION_TIMEOUT_SECS", 600)};
  return value;
}

namespace {

std::optional<std::string> trimmed_setting(const std::string& name) {
  auto v = lookup_full(name);
  if (!v) return std::nullopt;
  auto t = tavrine_controller_api::ip::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> env_controller_grpc_url() {
  return trimmed_setting("TAVRINE_CONTROLLER_GRPC_URL");
}

// An index needs digits alone and a value from 1 to 4294967295. "0", "+3" and 4294967296 therefore
// become names, as does a number too big for 64 bits.
std::optional<BoundInterface> env_udp_bound_if() {
  auto v = trimmed_setting("TAVRINE_UDP_BOUND_IF");
  if (!v) return std::nullopt;
  BoundInterface bound;
  // Only plain decimal digits name an index.
  bool digits = v->find_first_not_of("0123456789") == std::string::npos;
  auto n = digits ? parse_env_u64(*v) : std::nullopt;
  if (n && *n > 0 && *n <= UINT32_MAX) {
    bound.index = static_cast<std::uint32_t>(*n);
  } else {
    bound.name = *v;
  }
  return bound;
}

}  // namespace tavrine_agent::agent::env
