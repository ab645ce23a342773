#include "tavrine-p2p/super_peer/client/connection/requests.hpp"

#include <charconv>

#include "masque-proto/request.hpp"
#include "masque/client/handshake.hpp"

namespace tavrine_p2p::super_peer::client::connection {

namespace mp = masque_proto;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

void finish_request(mp::RequestHead& head) {
  // Replaces any user agent the base request may carry.
  mp::HeaderMap headers;
  for (const auto& f : head.headers.fields()) {
    if (f.name != "user-agent") headers.append(f.name, f.value);
  }
  headers.append("user-agent", std::string(kUserAgent));
  head.headers = std::move(headers);
  head.protocol = std::string(kConnectUdpProtocol);
}

mp::ProxyTarget proxy_target(const base::SocketAddr& target) { return {target.ip, target.port}; }

}  // namespace

std::expected<mp::RequestHead, SuperPeerClientError> build_signal_request(
    std::string_view authority) {
  if (auto ok = mp::check_authority(authority); !ok) {
    return std::unexpected(SignalConnect(ok.error().message()));
  }
  mp::RequestHead head;
  head.method = "CONNECT";
  head.scheme = "https";
  head.authority = std::string(authority);
  head.path = std::string(kSignalPath);
  head.headers.append("capsule-protocol", "?1");
  finish_request(head);
  return head;
}

std::expected<mp::RequestHead, SuperPeerClientError> build_connect_udp_request(
    std::string_view authority, bool marking_enabled) {
  auto head = marking_enabled ? mp::build_connect_udp_request_with_ecn(authority)
                              : mp::build_connect_udp_request(authority);
  if (!head) return std::unexpected(MasqueConnect(head.error().message()));
  finish_request(*head);
  return std::move(*head);
}

std::expected<mp::RequestHead, SuperPeerClientError> build_fixed_target_request(
    std::string_view authority, const base::SocketAddr& target) {
  auto head = mp::build_forwarded_connect_udp_request(authority, proxy_target(target));
  if (!head) return std::unexpected(MasqueConnect(head.error().message()));
  finish_request(*head);
  return std::move(*head);
}

std::optional<std::uint16_t> read_alt_svc(const mp::HeaderMap& headers) {
  const auto value = headers.first("alt-svc");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    const auto eq = entry.find('=');
    if (entry.empty() || eq == std::string_view::npos) return std::nullopt;
    if (trim(entry.substr(0, eq)) == "h3") {
      const std::string_view alt = trim(entry.substr(eq + 1));
      if (alt.empty() || alt.front() != '"') return std::nullopt;
      std::string_view authority = alt.substr(1);
      authority = authority.substr(0, authority.find('"'));
      if (authority.size() < 2 || authority.front() != ':') return std::nullopt;
      std::string_view port = authority.substr(1);
      if (port == "+" || port == "-") return std::nullopt;
      if (port.front() == '+') port.remove_prefix(1);
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
      if (ec != std::errc{} || end != port.data() + port.size() || v > 65535) return std::nullopt;
      // A zero port names nothing to connect to.
      if (v == 0) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest = rest.substr(comma + 1);
  }
}

bool tunneling_disabled(const mp::HeaderMap& headers) {
  const auto v = headers.first("tavrine-masque-tunneling");
  return v && *v == "?0";
}

ConnectUdpStatus judge_connect_udp_status(std::uint16_t status, SuperPeerClientError& cause) {
  if (status >= 200 && status <= 299) return ConnectUdpStatus::Accepted;
  if (status == 503) {
    cause = ServiceUnavailable();
    return ConnectUdpStatus::Failed;
  }
  cause = status == 404 ? MasqueUnsupported() : TunnelRefused(status);
  return ConnectUdpStatus::SignalOnly;
}

runtime::Poll<masque::IoResult<std::size_t>> poll_handshake_send_capacity(
    masque::H2SendStream& send, runtime::Context& cx) {
  using R = masque::IoResult<std::size_t>;
  auto r = masque::write_compression_capsule(send, cx);
  if (r.is_pending()) return runtime::pending;
  if (!r.value()) return R(std::unexpected(r.value().error().io));
  return R(*r.value());
}

}  // namespace tavrine_p2p::super_peer::client::connection
