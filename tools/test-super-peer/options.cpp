/*
 * Turns the command line into an Options value, or into an error text that main prints above the
 * usage. Parsing makes two passes: the first looks only for --help, the second walks the arguments
 * in order, and the required ones are checked last. Numbers and addresses go through strict
 * parsers that refuse trailing characters and out-of-range values, so a bad argument ends parsing
 * at once instead of falling back to a default.
 */
#include "tools/test-super-peer/options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace test_super_peer {

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be local to this file and main could not link to it.
const char* const kUsage =
    "usage: test-super-peer --listen ADDR:PORT --cert CERT.pem --key KEY.pem [--counters FILE]\n"
    "       test-super-peer --help\n"
    "         [--signal-status N] [--connect-udp-status N] [--no-tunneling]\n"
    "         [--omit-header connect-udp-bind|capsule-protocol|proxy-public-address]...\n"
    "         [--compression ack|silence|close] [--fin-after-response] [--reject-0rtt]\n"
    "         [--h2-alpn PROTO] [--settings-delay-ms N] [--no-extended-connect] [--drop-udp]\n"
    "         [--alt-svc-port N] [--no-alt-svc] [--no-quic-forwarding]\n";

namespace {

// Reads a whole decimal number from 0 to `max` inclusive. from_chars skips no spaces and takes no
// sign for an unsigned type, so "-1" is refused, and a number too big for 64 bits sets `ec`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `p` must reach the end, or "80x" would pass as 80.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<base::SocketAddr> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:8443" `close` is 4: the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6.
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // An IPv6 address must be bracketed: "::1:443" splits at its last colon into "::1" and "443",
    // and the colon left in the host gives it away.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  auto p = parse_number(port, 65535);
  if (!p) return std::nullopt;
  base::SocketAddr out;
  out.port = static_cast<std::uint16_t>(*p);
  base::Ipv4Addr v4;
  base::Ipv6Addr v6;
  // inet_pton takes numeric addresses only, so a name such as "host" fails both attempts and
  // nothing is looked up. It needs a terminated string, which is why `host` is a copy and not a
  // view.
  if (inet_pton(AF_INET, host.c_str(), v4.octets.data()) == 1) {
    out.ip = v4;
  } else if (inet_pton(AF_INET6, host.c_str(), v6.octets.data()) == 1) {
    out.ip = v6;
  } else {
    return std::nullopt;
  }
  return out;
}

std::expected<Options, OptionsError> parse_options(std::span<const std::string> args) {
  Options o;
  // Runs before any validation, so --help wins even after an unknown option or in the place of a
  // value. The result then holds defaults apart from `help`.
  for (const std::string& a : args) {
    if (a == "--help") {
      o.help = true;
      return o;
    }
  }
  bool have_listen = false;
  auto fail = [](std::string t) { return std::unexpected(OptionsError{std::move(t)}); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and advances the loop's own index, so the loop does not read the
    // value as an option. `a` was bound before that and still names the option in error texts.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // The result is the error, so an empty one means success. The parser caps the number at 999
    // and the test here adds the lower bound of 100.
    auto status = [&](std::uint16_t& out) -> std::optional<OptionsError> {
      auto v = value();
      auto n = v ? parse_number(*v, 999) : std::nullopt;
      if (!n || *n < 100) return OptionsError{"not an HTTP status for " + a};
      out = static_cast<std::uint16_t>(*n);
      return std::nullopt;
    };
    if (a == "--listen") {
      auto v = value();
      auto addr = v ? parse_socket_addr(*v) : std::nullopt;
      if (!addr) return fail("not an address for --listen: " + v.value_or(""));
      o.listen = *addr;
      have_listen = true;
    } else if (a == "--cert" || a == "--key" || a == "--counters" || a == "--h2-alpn") {
      auto v = value();
      // Refusing an empty value lets an empty path keep its meaning of "not given", both in the
      // final check and for the counters file.
      if (!v || v->empty()) return fail("missing value for " + a);
      (a == "--cert"       ? o.cert_path
       : a == "--key"      ? o.key_path
       : a == "--counters" ? o.counters_path
                           : o.h2_alpn) = *v;
    } else if (a == "--signal-status") {
      if (auto e = status(o.signal_status)) return std::unexpected(*e);
    } else if (a == "--connect-udp-status") {
      if (auto e = status(o.connect_udp_status)) return std::unexpected(*e);
    } else if (a == "--no-tunneling") {
      o.no_tunneling = true;
    } else if (a == "--omit-header") {
      auto v = value();
      if (!v ||
          (*v != "connect-udp-bind" && *v != "capsule-protocol" && *v != "proxy-public-address")) {
        return fail(
            "--omit-header takes connect-udp-bind, capsule-protocol or "
            "proxy-public-address");
      }
      // Repeated switches add up, and naming a header twice changes nothing.
      o.omit_response_headers.insert(*v);
    } else if (a == "--compression") {
      auto v = value();
      // An empty optional equals none of these strings, so a missing value ends in the same error
      // as an unknown one.
      if (v == "ack") {
        o.compression = CompressionAnswer::Ack;
      } else if (v == "silence") {
        o.compression = CompressionAnswer::Silence;
      } else if (v == "close") {
        o.compression = CompressionAnswer::Close;
      } else {
        return fail("--compression takes ack, silence or close");
      }
    } else if (a == "--fin-after-response") {
      o.fin_after_response = true;
    } else if (a == "--reject-0rtt") {
      o.reject_0rtt = true;
    } else if (a == "--settings-delay-ms") {
      auto v = value();
      auto n = v ? parse_number(*v, 600000) : std::nullopt;
      if (!n) return fail("not a delay for --settings-delay-ms");
      o.settings_delay_ms = static_cast<std::uint32_t>(*n);
    } else if (a == "--no-extended-connect") {
      o.no_extended_connect = true;
    } else if (a == "--drop-udp") {
      o.drop_udp = true;
    } else if (a == "--alt-svc-port") {
      auto v = value();
      auto n = v ? parse_number(*v, 65535) : std::nullopt;
      if (!n) return fail("not a port for --alt-svc-port");
      o.alt_svc_port = static_cast<std::uint16_t>(*n);
    } else if (a == "--no-alt-svc") {
      o.no_alt_svc = true;
    } else if (a == "--no-quic-forwarding") {
      o.no_quic_forwarding = true;
    } else {
      return fail("unknown option " + a);
    }
  }
  // The address has no value that means "not given", hence the flag; for the two paths emptiness
  // is enough.
  if (!have_listen || o.cert_path.empty() || o.key_path.empty()) {
    return fail("--listen, --cert and --key are required");
  }
  return o;
}

}  // namespace test_super_peer
