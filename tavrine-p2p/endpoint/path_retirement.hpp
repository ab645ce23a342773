// Path retirement: finds the QUIC paths of a node-peer connection that must not stay open (a
// path whose remote is a super peer's own address, or a path through a super peer whose tunnel
// ended) and closes them; when no usable path would remain, or a path cannot be closed, it
// closes the whole connection with a cause the peer sees as an application close.
//
// Runs on the endpoint task that manages the connection; keeps no state of its own. The path
// records are a snapshot taken by the connection code and used after its lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "quorel-proto/connection/errors.hpp"
#include "tavrine-p2p/endpoint/transport/relay_targets.hpp"

namespace tavrine_p2p::endpoint::path_retirement {

using transport::MasqueRelayTargets;
using transport::SuperPeerAddresses;

enum class ConnectionRetirement : std::uint8_t { MasqueTunnelRetired = 0, ForeignRelayTarget = 1 };
std::string_view to_string(ConnectionRetirement c);

struct RetirePathById {
  std::uint32_t path_id = 0;
  friend bool operator==(const RetirePathById&, const RetirePathById&) = default;
};
struct RetirePath {
  base::SocketAddr path_remote;
  std::uint32_t path_id = 0;
  bool tolerate_closed = false;
  ConnectionRetirement cause = ConnectionRetirement::ForeignRelayTarget;
  friend bool operator==(const RetirePath&, const RetirePath&) = default;
};
struct CloseConnection {
  ConnectionRetirement cause = ConnectionRetirement::ForeignRelayTarget;
  friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
};
using PathRetirementAction = std::variant<RetirePathById, RetirePath, CloseConnection>;

// One path of a connection, its QUIC remote already mapped back at the endpoint boundary.
struct PathRecord {
  std::optional<std::string> super_peer_url;  // present for a relayed path
  base::SocketAddr remote;                    // the peer's real address for a relayed path
  std::uint32_t path_id = 0;
  bool resolved = false;
};

// What retirement needs of one connection; the peer endpoint implements it over its connection
// record (`QuicRetirementTarget` below does it for a bare QUIC connection).
class RetirementTarget {
 public:
  virtual ~RetirementTarget() = default;
  // The path records in ascending path id order.
  virtual std::vector<PathRecord> path_records() = 0;
  // None: the connection has no such path. Otherwise the outcome of closing it.
  virtual std::optional<std::expected<void, quorel_proto::ClosePathError>> close_path(
      std::uint32_t path_id) = 0;
  virtual void close_connection(std::uint64_t code, std::string_view reason) = 0;
  // Sets the connection's transport-retired marker (never cleared).
  virtual void mark_transport_retired() = 0;
  // Log fields.
  virtual std::uint64_t stable_id() = 0;
  virtual std::string remote_pk() = 0;
  virtual std::optional<base::IpAddr> local_ip() = 0;  // of path 0
  virtual std::optional<base::SocketAddr> remote() = 0;
};

// The application close of each cause: 0 "masque relay target", 7 "transport retired".
std::uint64_t close_code(ConnectionRetirement cause);
std::string_view close_reason(ConnectionRetirement cause);

bool path_is_relay_target(const PathRecord& record, const MasqueRelayTargets& table);

std::vector<PathRetirementAction> path_retirement_candidates(
    RetirementTarget& conn, const std::vector<SuperPeerAddresses>& super_peers);
std::vector<PathRetirementAction> path_addresses_match(RetirementTarget& conn,
                                                       const std::string& super_peer_url);
void retire_quic_paths(RetirementTarget& conn, const std::vector<PathRetirementAction>& actions);

}  // namespace tavrine_p2p::endpoint::path_retirement

#include <atomic>
#include <functional>
#include <memory>

#include "quorel/connection.hpp"

namespace tavrine_p2p::endpoint::path_retirement {

// `RetirementTarget` over a QUIC connection handle, with the path records and the transport-
// retired marker supplied by the connection's owner.
class QuicRetirementTarget final : public RetirementTarget {
 public:
  QuicRetirementTarget(quorel::Connection conn, std::uint64_t stable_id, std::string remote_pk,
                       std::function<std::vector<PathRecord>()> records,
                       std::shared_ptr<std::atomic<bool>> transport_retired)
      : conn_(std::move(conn)),
        stable_id_(stable_id),
        remote_pk_(std::move(remote_pk)),
        records_(std::move(records)),
        transport_retired_(std::move(transport_retired)) {}

  std::vector<PathRecord> path_records() override { return records_(); }
  std::optional<std::expected<void, quorel_proto::ClosePathError>> close_path(
      std::uint32_t path_id) override;
  void close_connection(std::uint64_t code, std::string_view reason) override;
  void mark_transport_retired() override { transport_retired_->store(true); }
  std::uint64_t stable_id() override { return stable_id_; }
  std::string remote_pk() override { return remote_pk_; }
  std::optional<base::IpAddr> local_ip() override;
  std::optional<base::SocketAddr> remote() override { return conn_.remote_address(); }

 private:
  quorel::Connection conn_;
  std::uint64_t stable_id_;
  std::string remote_pk_;
  std::function<std::vector<PathRecord>()> records_;
  std::shared_ptr<std::atomic<bool>> transport_retired_;
};

}  // namespace tavrine_p2p::endpoint::path_retirement
