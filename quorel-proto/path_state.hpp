// Per-path protocol state that the connection keeps for every multipath path: addresses,
// validation by PATH_CHALLENGE / PATH_RESPONSE with its backoff, the anti-amplification
// counters, the peer's path status and observed-address reports, the queue of PATH_RESPONSEs
// owed, and packet-number allocation with skipping against optimistic acknowledgements.
// Sans-I/O: times are passed in; the owning connection's lock covers every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {

struct NetworkPath {
  SocketAddr remote;
  std::optional<IpAddr> local_ip;

  // No local IP; an IPv6 remote loses its flow info, and its scope id unless it is link-local
  // unicast (fe80::/10) or multicast (ff00::/8), where the scope names the interface.
  static NetworkPath from_remote(const SocketAddr& remote);
  // "(local: <unspecified>, remote: 192.0.2.7:4433)".
  std::string to_string() const;
  // The same remote; a path without a local IP matches any local IP.
  bool matches(const NetworkPath& current) const;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

enum class PathStatus : std::uint8_t { Available = 0, Backup = 1 };
const char* to_string(PathStatus s);

enum class PathResponseOutcome : std::uint8_t { Validated, NoChallenge, OffPath };

struct PathValidation {
  PathResponseOutcome outcome;
  // OffPath: where the challenge was sent and where the path is now.
  NetworkPath challenge_path;
  NetworkPath current_path;
};

// The validation and bookkeeping part of a path's state.
class PathValidationState {
 public:
  struct Challenge {
    NetworkPath network_path;
    Instant sent;
    // Sent in a datagram of at least 1200 bytes. One the anti-amplification limit kept shorter
    // proves the address but not that the path carries full-size datagrams.
    bool expanded = true;
  };

  explicit PathValidationState(NetworkPath path) : network_path(std::move(path)) {}

  NetworkPath network_path;
  std::unordered_map<std::uint64_t, Challenge> challenges;
  bool send_new_challenge = false;
  std::uint32_t challenges_lost = 0;
  bool validated = false;
  std::uint64_t total_sent = 0;
  std::uint64_t total_recvd = 0;
  std::optional<frame::ObservedAddr> last_observed_addr_report;
  std::optional<std::pair<std::uint64_t, PathStatus>> remote_status;

  void spend_anti_amplification_budget(std::uint64_t bytes);
  // Inline: every received datagram credits its path.
  void grant_anti_amplification_budget(std::uint64_t bytes) {
    total_recvd = saturating_add(total_recvd, bytes);
    if (!validated) trace_budget();
  }
  // Server side, unvalidated path: whether a datagram may start with `buffered` bytes already
  // in the send buffer.
  bool anti_amplification_blocked(std::uint64_t buffered) const;
  // max(3 x received - sent, 0).
  std::uint64_t budget() const;
  PathValidation on_path_response(Instant now, std::uint64_t token, RttEstimator& rtt);
  std::optional<Instant> earliest_challenge_deadline(const RttEstimator& rtt) const;
  Duration challenge_timeout(const RttEstimator& rtt) const;
  // The new observed address, or nothing for a stale or unchanged report.
  std::optional<SocketAddr> on_observed_address(const frame::ObservedAddr& f);
  // Whether the stored status changed.
  bool on_path_status(PathStatus status, std::uint64_t seq);

 private:
  void trace_budget() const;
};

// PATH_RESPONSE frames owed on one path's data space: at most 32, one per network path (remote
// address and the local IP the challenge arrived on), each answered from where it arrived.
class PathResponses {
 public:
  static constexpr std::size_t kMax = 32;
  struct Entry {
    std::uint64_t packet;
    std::uint64_t token;
    NetworkPath network_path;
    // Bytes heard from the network path since the entry was queued: an answer to an address
    // not yet validated may be three times as large, and no more.
    std::uint64_t received = 0;
  };
  void push(std::uint64_t packet, std::uint64_t token, const NetworkPath& path);
  // Credits a datagram of `bytes` that came from `path` to the response owed there, if any.
  void credit(const NetworkPath& path, std::uint64_t bytes);
  // The token of a response owed on `path` itself (`NetworkPath::matches`), removed from the
  // queue.
  std::optional<std::uint64_t> pop_on_path(const NetworkPath& path);
  // A response owed on another network path than `path`; `pop_off_path` removes the one
  // `next_off_path` shows.
  const Entry* next_off_path(const NetworkPath& path) const;
  std::optional<Entry> pop_off_path(const NetworkPath& path);
  bool empty() const { return pending_.empty(); }
  const std::vector<Entry>& entries() const { return pending_; }

 private:
  std::vector<Entry> pending_;
};

// Packet numbers of one path's application-data space, skipping a number now and then: a gap
// in [0, 64), then one in [64, 128), [128, 256) and so on.
class PacketNumberFilter {
 public:
  explicit PacketNumberFilter(Rng& rng) : next_skipped_(rng.below(64)) {}
  // The number the next packet will get.
  std::uint64_t peek(std::uint64_t next_packet_number) const {
    return next_packet_number == next_skipped_ ? next_packet_number + 1 : next_packet_number;
  }
  // Allocates from `next_packet_number` (which it advances) and returns the packet's number.
  std::uint64_t allocate(std::uint64_t& next_packet_number, Rng& rng);
  // An ACK covering this number is a protocol violation.
  std::optional<std::uint64_t> prev_skipped() const { return prev_skipped_; }
  std::uint64_t next_skipped() const { return next_skipped_; }

 private:
  std::uint64_t next_skipped_;
  std::optional<std::uint64_t> prev_skipped_;
  std::uint32_t exponent_ = 6;
};

}  // namespace quorel_proto
