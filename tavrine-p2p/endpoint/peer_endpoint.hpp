// The connect future of one candidate dial: starts the QUIC connect to a peer's candidate, checks
// that the peer proved the expected key, adopts the connection into the endpoint and records it
// for the peer, and releases the endpoint's dial bookkeeping on every way out, including being
// dropped unfinished. Polled by the candidate dial task; holds no lock while it waits.
#pragma once

#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/path_state.hpp"

namespace tavrine_p2p::endpoint {

inline constexpr std::string_view kDialGivenUpReason = "dial given up before the handshake completed";

// Watches a connection and reports its adoption to the endpoint state; records it for the peer
// with `origin` as its candidate kind. `complete`: adopted after its handshake.
WatchedConnection adopt_connection(const PeerEndpoint& endpoint, quorel::Connection conn,
                                   const AttemptKey& key, RelayContext relay, std::uint8_t origin,
                                   bool complete);

class ConnectFuture {
 public:
  using Output = std::expected<WatchedConnection, PeerIdentityError>;
  struct EarlyData {
    quorel::Connection connection;
    quorel::ZeroRttAcceptance acceptance;
  };
  struct Done {};

  ConnectFuture(CandidateConnect connect, AttemptKey key, RelayContext relay, PeerEndpoint endpoint,
                CandidateKind origin, bool early_data_enabled);
  ConnectFuture(ConnectFuture&& other) noexcept;
  ConnectFuture& operator=(ConnectFuture&&) = delete;
  // Gives up a pending dial: an early-data connection is closed with code 0 and
  // "dial given up before the handshake completed"; an unsettled attempt is ended.
  ~ConnectFuture();

  runtime::Poll<Output> poll(runtime::Context& cx);
  // Ends a dial given up for its deadline as one that nothing answered.
  void end_unanswered();

 private:
  Output fail_identity(quorel::Connection& c);

  std::variant<quorel::Connecting, EarlyData, Done> state_;
  AttemptKey key_;
  RelayContext relay_;
  std::optional<WatchedConnection> adopted_;
  std::optional<PeerEndpoint> endpoint_;
  CandidateKind origin_;
  bool settled_ = false;
  bool early_data_enabled_ = false;
};

class PeerEndpointCandidateAttempt {
 public:
  PeerEndpointCandidateAttempt(std::vector<SocketAddr> relay_addrs, SocketAddr candidate, PubKey peer,
                               PeerEndpoint endpoint, CandidateKind kind)
      : relay_addrs_(std::move(relay_addrs)),
        candidate_(candidate),
        peer_(peer),
        endpoint_(std::move(endpoint)),
        kind_(kind) {}
  PeerEndpointCandidateAttempt(PeerEndpointCandidateAttempt&& other) noexcept;
  // An attempt whose connect never ran ends its attempt in the endpoint state.
  ~PeerEndpointCandidateAttempt();

  // Starts the connect. Errors: EndpointClosed, DuplicateEndpoint, Rejected.
  std::expected<ConnectFuture, PeerEndpointError> connect();

  AttemptKey key() const { return AttemptKey{candidate_, peer_}; }

 private:
  std::vector<SocketAddr> relay_addrs_;
  SocketAddr candidate_;
  PubKey peer_;
  std::optional<PeerEndpoint> endpoint_;
  CandidateKind kind_;
};

}  // namespace tavrine_p2p::endpoint
