// The command line of test-super-peer: where it listens, its certificate, and the switches that
// make it misbehave in each way a super-peer client must cope with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/ip_addr.hpp"

namespace test_super_peer {

// How the relay answers the client's COMPRESSION_ASSIGN of the uncompressed context.
enum class CompressionAnswer { Ack, Silence, Close };

struct Options {
  bool help = false;        // --help: print the usage and exit 0; nothing else is read
  base::SocketAddr listen;  // UDP (HTTP/3) and TCP (HTTP/2) on the same address and port
  std::string cert_path, key_path;
  std::string counters_path;  // empty: no counters file

  // Failure switches; the defaults are a well-behaved super peer.
  std::uint16_t signal_status = 200;
  std::uint16_t connect_udp_status = 200;
  bool no_tunneling = false;                    // "tavrine-masque-tunneling: ?0" on /signal
  std::set<std::string> omit_response_headers;  // left out of the CONNECT-UDP response
  CompressionAnswer compression = CompressionAnswer::Ack;
  bool fin_after_response = false;            // ends the CONNECT-UDP stream right after answering
  bool reject_0rtt = false;                   // tickets that a later connection cannot redeem
  std::string h2_alpn = "h2";                 // "http/1.1" offers HTTP/1.1 alone
  std::uint32_t settings_delay_ms = 0;        // holds the HTTP/2 server preface back
  bool no_extended_connect = false;           // no SETTINGS_ENABLE_CONNECT_PROTOCOL on HTTP/2
  bool drop_udp = false;                      // UDP is bound but never read: only HTTP/2 works
  std::optional<std::uint16_t> alt_svc_port;  // default: the listening port
  bool no_alt_svc = false;
  bool no_quic_forwarding = false;  // fixed-target offers of QUIC-aware forwarding go unanswered
};

struct OptionsError {
  std::string text;
};

// The arguments after the program name. With --help anywhere, only `help` is set.
std::expected<Options, OptionsError> parse_options(std::span<const std::string> args);

// "ADDR:PORT" or "[V6]:PORT".
std::optional<base::SocketAddr> parse_socket_addr(std::string_view text);

extern const char* const kUsage;

}  // namespace test_super_peer
