// The three requests a node sends to a super peer (the /signal channel, the bound CONNECT-UDP
// tunnel and the fixed-target CONNECT-UDP tunnel in forwarded mode), the reader of the "alt-svc"
// answer that names an HTTP/3 port, and the send-capacity step before an HTTP/2 handshake capsule.
//
// The builders only build: every request is an extended CONNECT with the protocol "connect-udp",
// scheme "https" and the caller's authority, and carries no body (its stream stays open for
// capsules). Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/ip_addr.hpp"
#include "masque-proto/http_head.hpp"
#include "masque/client/stream_io.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client::connection {

inline constexpr std::string_view kUserAgent = "tavrine-p2p/1.0.0-rc.5";
inline constexpr std::string_view kSignalPath = "/signal";
inline constexpr std::string_view kConnectUdpProtocol = "connect-udp";
inline constexpr std::size_t kHandshakeSendCapacity = 4096;

// The /signal request; `SignalConnect` with the builder's text when the authority is invalid.
std::expected<masque_proto::RequestHead, SuperPeerClientError> build_signal_request(
    std::string_view authority);
// The bound CONNECT-UDP request (with an empty "ecn-dscp-context-id" when `marking_enabled`);
// `MasqueConnect` with the builder's text when the authority is invalid. HTTP/2 and HTTP/3 alike.
std::expected<masque_proto::RequestHead, SuperPeerClientError> build_connect_udp_request(
    std::string_view authority, bool marking_enabled);
inline std::expected<masque_proto::RequestHead, SuperPeerClientError> build_h2_connect_udp_request(
    std::string_view authority, bool marking_enabled) {
  return build_connect_udp_request(authority, marking_enabled);
}
// The forwarded fixed-target CONNECT-UDP request to `target`; `MasqueConnect` as above.
std::expected<masque_proto::RequestHead, SuperPeerClientError> build_fixed_target_request(
    std::string_view authority, const base::SocketAddr& target);

// The HTTP/3 port the super peer advertises on its own host in its first "alt-svc" value, by its
// first "h3" entry; nothing for a malformed or unusable value. Port 0 names no endpoint and is
// not taken.
std::optional<std::uint16_t> read_alt_svc(const masque_proto::HeaderMap& headers);

// Whether the first "tavrine-masque-tunneling" value says exactly "?0" (no tunnel offered).
bool tunneling_disabled(const masque_proto::HeaderMap& headers);

// What a CONNECT-UDP status means before the answer is validated.
enum class ConnectUdpStatus { Accepted, SignalOnly, Failed };
// 200..299 Accepted; 503 Failed with `ServiceUnavailable`; 404 `MasqueUnsupported` and any other
// status `TunnelRefused`, both SignalOnly; `cause` receives the error of the last two kinds.
ConnectUdpStatus judge_connect_udp_status(std::uint16_t status, SuperPeerClientError& cause);

// The send capacity of an HTTP/2 stream, having asked for 4096 bytes when it has less (a grant
// wakes the task once more). The caller writes a capsule only when the capacity covers it.
// A closed stream fails with a broken pipe "the tunnel's send stream closed during the
// compression handshake"; an HTTP/2 failure with its text.
runtime::Poll<masque::IoResult<std::size_t>> poll_handshake_send_capacity(
    masque::H2SendStream& send, runtime::Context& cx);

}  // namespace tavrine_p2p::super_peer::client::connection
