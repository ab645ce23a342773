// The sans-I/O protocol endpoint: one per UDP socket. It routes each received datagram to its
// connection, answers what needs no connection (Version Negotiation, stateless resets, Initial
// closes), holds connection attempts until their owner decides on them, and starts outgoing
// connections. It keeps only routing state; the connections themselves are owned by the caller.
//
// Threading: single-threaded state. The async endpoint calls every operation under its own
// lock; nothing here locks, blocks, reads a clock or does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/siphash.hpp"
#include "quorel-proto/buffer_pool.hpp"
#include "quorel-proto/cid_map.hpp"
#include "quorel-proto/config.hpp"
#include "quorel-proto/connection/errors.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel-proto/endpoint_events.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/token.hpp"
#include "quorel-proto/token_store.hpp"

namespace quorel_proto {

class Connection;

// Why `Endpoint::connect` (or the async endpoint) could not start a connection.
struct ConnectError {
  enum class Kind : std::uint8_t {
    EndpointStopping,
    CidsExhausted,
    InvalidServerName,
    InvalidRemoteAddress,
    UnsupportedVersion,
  };
  Kind kind = Kind::EndpointStopping;
  std::string server_name;  // InvalidServerName
  SocketAddr address;       // InvalidRemoteAddress

  static ConnectError from_crypto(const crypto::ConnectError& e);
  // "endpoint stopping", "CIDs exhausted", "invalid server name: {}",
  // "invalid remote address: {}", "unsupported QUIC version".
  std::string to_string() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// What an outgoing connection is started with; consumed by `Endpoint::connect`.
struct ClientConfig {
  std::shared_ptr<const TransportConfig> transport;
  std::shared_ptr<const crypto::ClientConfig> crypto;
  std::shared_ptr<TokenStore> token_store;
  std::function<ConnectionId()> initial_dcid_source;
  std::uint32_t version = 1;
  // The hop limit of the connection's first datagram, none for the socket's: a short one makes it
  // an opener, which passes this host's NAT and expires before the peer's (the same use as the
  // NAT-traversal openers); its retransmission goes out whole.
  std::optional<std::uint8_t> first_datagram_hop_limit;

  // Default transport settings, a token cache of 256 names x 2 tokens, 20-byte random first
  // destination CIDs, version 1.
  static ClientConfig create(std::shared_ptr<const crypto::ClientConfig> crypto);
  ClientConfig& set_transport(std::shared_ptr<const TransportConfig> t);
};

// Logs a warning when a connection attempt is dropped without a decision: its pending record and
// route then stay in the endpoint's tables for good.
class DropWarner {
 public:
  DropWarner() = default;
  DropWarner(DropWarner&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  DropWarner& operator=(DropWarner&& o) noexcept;
  ~DropWarner();
  void dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
};

// A connection attempt waiting for `accept`, `refuse` or `ignore` (exactly one of them).
struct Incoming {
  Instant received_at;
  Packet packet;      // the client's first Initial, header protection removed
  crypto::Keys keys;  // the Initial keys for the client's destination CID
  std::optional<std::vector<std::uint8_t>> rest;
  std::size_t pending_index = 0;
  NetworkPath network_path;
  IncomingToken validation;
  std::optional<EcnCodepoint> ecn;
  DropWarner warner;

  const header::Initial& initial() const { return std::get<header::Initial>(packet.header.get()); }
  const ConnectionId& orig_dst_cid() const { return validation.orig_dst_cid; }
  const SocketAddr& remote_address() const { return network_path.remote; }
  bool remote_address_validated() const { return validation.validated; }
};

// The endpoint's verdict on one datagram.
struct DatagramOutcome {
  // Deliver to that connection (as `ProtoConnectionEvent::Datagram`).
  struct ForConnection {
    ConnectionHandle handle;
    ConnectionDatagram datagram;
  };
  // A new connection attempt; pass it to accept, refuse or ignore.
  struct NewIncoming {
    Incoming incoming;
  };
  // Send now; the bytes are the whole response buffer.
  struct Response {
    Transmit transmit;
  };
  std::variant<ForConnection, NewIncoming, Response> v;
};

struct AcceptFailure {
  ConnectionError cause;
  std::optional<Transmit> response;  // a close for the client, in the response buffer
};

struct AcceptedConnection {
  ConnectionHandle handle;
  std::unique_ptr<Connection> connection;
};

// Hashes of the routing tables. Locally chosen CIDs need no secret key; everything an outside
// party picks (its CIDs, its addresses, reset tokens) is hashed with a per-table random key so
// that it cannot aim entries at one bucket.
// Not noexcept on purpose: the table then keeps each node's hash code, so a lookup steps along a
// bucket comparing stored codes instead of hashing every key it passes, once per datagram.
struct LocalCidHash {
  std::size_t operator()(const ConnectionId& c) const;
};
struct KeyedHash {
  base::SipKey key;
  std::size_t operator()(const ConnectionId& c) const noexcept;
  std::size_t operator()(const SocketAddr& a) const noexcept;
  std::size_t operator()(const NetworkPath& p) const noexcept;
  std::size_t operator()(const ResetToken& t) const noexcept;
};

class Endpoint {
 public:
  // `server_config` absent: the endpoint takes no connection attempts.
  Endpoint(std::shared_ptr<const EndpointConfig> config,
           std::shared_ptr<const ServerConfig> server_config, bool allow_mtud);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // One received datagram (ownership passes). `response` must be empty; an immediate answer is
  // written there and described by the Response outcome. Nothing: dropped or buffered for a
  // pending attempt.
  std::optional<DatagramOutcome> handle(Instant now, const NetworkPath& network_path,
                                        std::optional<EcnCodepoint> ecn,
                                        std::vector<std::uint8_t> datagram,
                                        std::vector<std::uint8_t>& response);

  // Turns an attempt into a connection. `server_config` overrides the endpoint's; one of the two
  // must exist. On failure the attempt's record and route are gone and `response`, when set,
  // holds a close for the client.
  std::expected<AcceptedConnection, AcceptFailure> accept(
      Incoming incoming, Instant now, std::vector<std::uint8_t>& response,
      std::shared_ptr<const ServerConfig> server_config = nullptr);
  // Answers the attempt with a CONNECTION_REFUSED close (in `response`).
  Transmit refuse(Incoming incoming, std::vector<std::uint8_t>& response);
  // Forgets the attempt; nothing is sent.
  void ignore(Incoming incoming);

  // Starts a client connection; its first Initial comes from the connection's transmit path.
  std::expected<AcceptedConnection, ConnectError> connect(Instant now, ClientConfig config,
                                                          const SocketAddr& remote,
                                                          std::string_view server_name);

  // A connection's event for its endpoint; may answer with an event for that connection.
  // `handle` must name a live connection (Drained of an unknown one is logged and ignored).
  std::optional<ProtoConnectionEvent> handle_event(ConnectionHandle handle, EndpointEvent event);

  // True when fewer than a quarter of the local CID space remains (CIDs of 1 to 4 bytes only).
  bool cid_space_exhausted() const;

  std::size_t connection_count() const { return live_connections_; }
  std::size_t pending_incoming_count() const { return pending_live_; }
  std::uint64_t pending_incoming_bytes() const { return pending_incoming_bytes_; }
  const EndpointConfig& config() const { return *config_; }
  // Storage for the datagrams handed to `handle`; shared with this endpoint's connections, which
  // give back what they are done with.
  BufferPool& buffer_pool() const { return *buffer_pool_; }
  const std::shared_ptr<const ServerConfig>& server_config() const { return server_config_; }

 private:
  friend struct EndpointTesting;

  struct PathCids {
    PathId path_id;
    std::vector<std::pair<std::uint64_t, ConnectionId>> cids;  // by sequence number
    std::uint64_t cids_issued = 0;
  };
  struct PathResetToken {
    PathId path_id;
    SocketAddr remote;
    ResetToken token;
  };
  struct ConnectionMeta {
    std::vector<PathCids> loc_cids;
    std::vector<PathResetToken> reset_tokens;
    NetworkPath network_path;
    crypto::Side side = crypto::Side::Client;
    ConnectionId init_cid;
  };
  struct ToConnection {
    ConnectionHandle handle;
    PathId path_id;
  };
  // A local CID's route as its table keeps it: a 32-bit handle keeps the slot to 32 bytes.
  struct LocalRoute {
    std::uint32_t handle = 0;
    PathId path_id;
    static LocalRoute of(ConnectionHandle ch, PathId path);
    ToConnection to() const { return {ConnectionHandle{handle}, path_id}; }
  };
  struct ToPending {
    std::size_t index;
  };
  using DatagramRoute = std::variant<ToConnection, ToPending>;
  struct PendingIncomingBuffer {
    std::vector<ConnectionDatagram> datagrams;
    std::uint64_t bytes = 0;
  };
  // A reset reaches the path whose token it carries: the connection checks it against that one.
  using TokenTable = std::unordered_map<ResetToken, ToConnection, KeyedHash>;

  // The handle the next connection gets: the most recently freed slot, else a new one.
  ConnectionHandle next_handle() const;
  ConnectionHandle insert_connection(ConnectionMeta meta);
  // Registers the endpoint's record of a new connection and its routes.
  void register_connection(ConnectionHandle ch, const ConnectionId& init_cid,
                           const ConnectionId& loc_cid,
                           const std::optional<ConnectionId>& pref_addr_cid,
                           const NetworkPath& network_path, crypto::Side side);
  // Draws a local CID free in `local_cid_routes` and routes it to (ch, path 0); a zero-length
  // CID is not routed.
  ConnectionId new_cid(ConnectionHandle ch, PathId path);
  ProtoConnectionEvent send_new_identifiers(PathId path, Instant now, std::uint64_t count,
                                            ConnectionHandle ch);
  std::optional<Transmit> stateless_reset(Instant now, std::size_t inciting_len,
                                          const NetworkPath& network_path,
                                          const ConnectionId& dst_cid,
                                          std::vector<std::uint8_t>& response);
  void clean_up_incoming(const Incoming& incoming);
  void forget_connection(ConnectionHandle ch);
  void remove_reset_token_route(const SocketAddr& remote, const ResetToken& token,
                                ConnectionHandle owner);
  std::unique_ptr<Connection> add_connection(
      ConnectionHandle ch, std::uint32_t version, const ConnectionId& init_cid,
      const ConnectionId& loc_cid, const ConnectionId& rem_cid, const NetworkPath& network_path,
      Instant now, std::unique_ptr<crypto::Session> session,
      std::shared_ptr<const TransportConfig> transport, bool server,
      std::shared_ptr<const ServerConfig> server_config,
      std::optional<ConnectionId> pref_addr_cid, bool validated,
      std::shared_ptr<TokenStore> token_store, std::string server_name);
  std::optional<DatagramOutcome> handle_first_packet(Instant now, const NetworkPath& network_path,
                                                     std::optional<EcnCodepoint> ecn,
                                                     PartialDecode first,
                                                     std::optional<std::vector<std::uint8_t>> rest,
                                                     std::size_t datagram_len,
                                                     std::vector<std::uint8_t>& response);
  Transmit response_to(const NetworkPath& network_path, std::size_t size) const;
  Transmit initial_close_to(std::uint32_t version, const NetworkPath& network_path,
                            const crypto::Keys& keys, const ConnectionId& dst,
                            const TransportError& reason, std::vector<std::uint8_t>& response);

  std::shared_ptr<const EndpointConfig> config_;
  std::shared_ptr<const ServerConfig> server_config_;
  bool allow_mtud_;
  SeededRng rng_;
  std::unique_ptr<ConnectionIdGenerator> local_cid_generator_;
  std::shared_ptr<BufferPool> buffer_pool_;

  std::vector<std::optional<ConnectionMeta>> connections_;
  std::vector<std::size_t> free_connections_;  // most recently freed last
  std::size_t live_connections_ = 0;

  std::vector<std::optional<PendingIncomingBuffer>> pending_incoming_;
  std::vector<std::size_t> free_pending_;
  std::size_t pending_live_ = 0;
  std::uint64_t pending_incoming_bytes_ = 0;

  std::optional<Instant> last_stateless_reset_;

  CidMap<LocalRoute, LocalCidHash> local_cid_routes_;
  // The route the last packet took: a burst mostly comes for one connection, so most packets
  // need no map search. Cleared with any change of an existing route.
  std::optional<std::pair<ConnectionId, ToConnection>> last_cid_route_;
  std::unordered_map<ConnectionId, DatagramRoute, KeyedHash> initial_dcid_routes_;
  std::unordered_map<NetworkPath, ConnectionHandle, KeyedHash> incoming_path_routes_;
  std::unordered_map<SocketAddr, ConnectionHandle, KeyedHash> outgoing_remote_routes_;
  std::unordered_map<SocketAddr, TokenTable, KeyedHash> reset_token_routes_;
  base::SipKey reset_token_inner_key_;  // hashes each address's token table
};

}  // namespace quorel_proto
