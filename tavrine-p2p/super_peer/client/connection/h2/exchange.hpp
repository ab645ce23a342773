// The HTTP/2 exchange: on a connection whose server enabled extended CONNECT, open /signal, read
// the tunnel offer and the advertised HTTP/3 port, ask for the bound CONNECT-UDP tunnel and run
// its compression handshake, and hand the driver the path (`SignalOnly` or `Tunnel`) or the
// failure. On HTTP/2 the tunnel's datagrams travel as capsules on the CONNECT-UDP stream.
//
// One operation on the super-peer driver's task. Each of its three waits (the /signal response,
// the CONNECT-UDP response, the compression handshake) drives the connection itself and ends
// after 10 s; the owner of the outcome drives the connection from then on. Dropping the exchange
// releases everything it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "masque/client/tunnel_stream.hpp"
#include "masque/h2/connection.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p-proto/node/node.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client::connection::h2::exchange {

using connect::H2Connection;
using tavrine_p2p_proto::node::SuperPeerUrl;

inline constexpr auto kWaitLimit = std::chrono::seconds(10);
inline constexpr auto kCompressionAckDeadline = std::chrono::seconds(5);
inline constexpr std::size_t kTunnelSendCapacity = 262144;

// The tunnel on the CONNECT-UDP stream: the MASQUE client with its one tunnel, the stream's two
// halves and the receive buffer, which starts with the bytes read past the handshake.
struct H2MasqueTunnel {
  masque::TunnelStream tunnel;
  std::uint64_t stream_id = 0;

  static std::unique_ptr<H2MasqueTunnel> create(masque::EstablishedTunnel established,
                                                std::uint64_t stream_id,
                                                std::unique_ptr<masque::h2::SendStream> send,
                                                std::unique_ptr<masque::h2::RecvStream> recv);
};

struct H2HandshakeOutcome {
  struct SignalOnly {
    masque::h2::Connection h2_conn;
    std::unique_ptr<masque::h2::SendStream> h2_signal_send_stream;
    std::unique_ptr<masque::h2::RecvStream> h2_signal_recv_stream;
    std::int32_t h2_signal_stream_id = 0;
    std::optional<std::uint16_t> advertised_h3_port;
    SuperPeerClientError cause;  // TunnelingDisabled, MasqueUnsupported or TunnelRefused
  };
  struct Tunnel {
    masque::h2::Connection h2_conn;
    std::unique_ptr<masque::h2::SendStream> h2_signal_send_stream;
    std::unique_ptr<masque::h2::RecvStream> h2_signal_recv_stream;
    std::int32_t h2_signal_stream_id = 0;
    std::optional<std::uint16_t> advertised_h3_port;
    std::unique_ptr<H2MasqueTunnel> h2_masque;
    endpoint::transport::TunnelFace h2_face;
    std::vector<base::SocketAddr> relay_public_addresses;
  };
  struct Failed {
    SuperPeerClientError error;
  };
  std::variant<SignalOnly, Tunnel, Failed> v;
};

// The exchange on `conn` for `authority`; a tunnel gets a face opened in `transport` for `url`.
runtime::Task<H2HandshakeOutcome> h2_exchange(
    H2Connection conn, std::string authority, SuperPeerUrl url,
    std::shared_ptr<endpoint::transport::TransportState> transport, bool marking_enabled);

}  // namespace tavrine_p2p::super_peer::client::connection::h2::exchange
