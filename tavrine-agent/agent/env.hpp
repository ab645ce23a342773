// Readers of the agent's tuning settings: the variable "TAVRINE_" + suffix (suffix unchanged),
// looked up afresh on every call. None reports an error: an absent variable, a value that is not
// valid UTF-8 and a value that does not parse all give the caller's default. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::env {

// The value exactly as stored (an empty value is returned as empty), else `fallback`.
std::string env_string(std::string_view suffix, std::string fallback);
// On for exactly "true", off for exactly "false", otherwise `fallback`.
bool env_flag(std::string_view suffix, bool fallback);
// An unsigned decimal with one optional leading "+" that fits in 64 bits, otherwise `fallback`.
std::uint64_t env_u64(std::string_view suffix, std::uint64_t fallback);

// The integer rule applied to a text (used by the reader and by settings read under their own
// name).
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

// `TAVRINE_UDP_ADDRS` split at Unicode white space; any word that is not an IP address fails with
// "Invalid udp addresses". No words: an empty list.
inline constexpr std::string_view kInvalidUdpAddrs = "Invalid udp addresses";
std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string_view> parse_udp_addrs(
    std::string_view text);
std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string_view> env_udp_addrs();

// `TAVRINE_UDP_PORT`: empty or blank counts as unset; otherwise the whole untrimmed value must be
// 0..=65535 with an optional "+"; anything else counts as unset.
std::optional<std::uint16_t> parse_udp_port(std::string_view text);
std::optional<std::uint16_t> env_udp_port();

// The local API listen address: "127.0.0.1:22527" when unset; empty disables the server.
inline constexpr std::string_view kDefaultApiListen = "127.0.0.1:22527";
std::string env_api_listen();
inline constexpr std::string_view kApiServerDisabled =
    "gRPC server disabled: no listen address configured (TAVRINE_API_LISTEN is empty)";

// The TUN interface name: "tavrine" when unset or empty.
std::string env_tun_name();

// `TAVRINE_FORCE_PING_FALLBACK`: on for "1", "true", "TRUE", "yes" or "YES".
bool force_ping_fallback();

// `TAVRINE_COMMUNICATION_TIMEOUT_SECS` (default 600), read once at first use and kept for the
// life of the process; safe from any thread.
std::chrono::seconds communication_timeout();

// `TAVRINE_CONTROLLER_GRPC_URL` and `TAVRINE_UDP_BOUND_IF`, trimmed; empty after trimming counts
// as unset.
std::optional<std::string> env_controller_grpc_url();
struct BoundInterface {
  std::optional<std::uint32_t> index;  // a decimal above 0
  std::string name;                    // otherwise
};
std::optional<BoundInterface> env_udp_bound_if();

}  // namespace tavrine_agent::agent::env
