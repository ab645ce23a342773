// The NAT-traversal side of one peer connection: when the client side starts a round in which
// both sides probe each other's advertised addresses (round budget, minimum gaps, coalescing into
// one deferred round, follow-ups while no direct path opens), what the server side notices of the
// peer's rounds, and which of the node's local candidates the connection advertises.
//
// One `NatTraversalState` per connection, behind the connection's "nat traversal state" lock; every
// operation runs with that lock held by the caller and sees the connection only through
// `NatTraversalConnection`, whose calls take none of these locks. Errors of the connection never
// fail the caller: they are logged (silently when the connection is closed) and leave the state as
// it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "quorel-proto/nat_traversal.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_p2p::endpoint::nat_traversal_state {

using base::Duration;
using base::Instant;
using base::IpAddr;
using base::SocketAddr;
using tavrine_p2p_proto::identity::PubKey;

inline constexpr std::uint32_t kRoundBurst = 6;
inline constexpr Duration kTokenRefill = std::chrono::seconds(8);
inline constexpr Duration kOrdinaryGap = std::chrono::seconds(8);
inline constexpr Duration kChangedGap = std::chrono::milliseconds(250);
inline constexpr Duration kInitialSpacing = std::chrono::seconds(1);
inline constexpr Duration kMaxSpacing = std::chrono::seconds(60);
inline constexpr std::size_t kEnoughPaths = 5;
inline constexpr std::size_t kMaxAdvertised = 5;

// Errors of the address operations, with the system's texts.
struct NatAddressError {
  enum class Kind : std::uint8_t { NotNegotiated, Closed, WrongSide, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other: the QUIC layer's text
  std::string to_string() const;
};

// Errors of round initiation.
struct NatRoundError {
  enum class Kind : std::uint8_t { NotNegotiated, Closed, ClientOnly, NotEnoughAddresses, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::string to_string() const;
};

NatAddressError map_address_error(const quorel_proto::NatExtensionError& e);
NatRoundError map_round_error(const quorel_proto::NatExtensionError& e);

// The relayed path the relay settle would keep: none qualifies, one through a proxy (its text),
// or one without proxy text.
struct NoSettledRelay {
  friend bool operator==(NoSettledRelay, NoSettledRelay) = default;
};
struct SettledNoProxy {
  friend bool operator==(SettledNoProxy, SettledNoProxy) = default;
};
using SettledRelayProxy = std::variant<NoSettledRelay, std::string, SettledNoProxy>;

// A super peer's relay addresses, as the connectivity sync publishes them.
struct RelayTargetEntry {
  std::string super_peer;  // the URL's text form
  std::vector<SocketAddr> addrs;
  friend bool operator==(const RelayTargetEntry&, const RelayTargetEntry&) = default;
};

// One connection as the NAT-traversal state sees it.
class NatTraversalConnection {
 public:
  virtual ~NatTraversalConnection() = default;
  virtual std::uint64_t stable_id() const = 0;
  virtual PubKey remote_pk() const = 0;
  virtual SocketAddr remote() const = 0;
  virtual std::optional<IpAddr> local_ip() const = 0;
  virtual bool is_server_side() const = 0;
  virtual bool has_direct_path() const = 0;
  virtual std::size_t open_path_count() const = 0;
  virtual SettledRelayProxy settled_relay_proxy() const = 0;
  // (the addresses this side advertises, the addresses the peer advertised)
  virtual std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, NatAddressError>
  nat_traversal_addresses() const = 0;
  virtual std::expected<std::vector<SocketAddr>, NatAddressError> nat_local_addresses() const = 0;
  // Server side: the peer's candidates of its current round.
  virtual std::expected<std::vector<SocketAddr>, NatAddressError> nat_candidate_addresses() const = 0;
  virtual std::expected<void, NatAddressError> add_nat_traversal_address(const SocketAddr& a) = 0;
  virtual std::expected<void, NatAddressError> remove_nat_traversal_address(const SocketAddr& a) = 0;
  // The addresses the round probes.
  virtual std::expected<std::vector<SocketAddr>, NatRoundError> initiate_nat_traversal_round() = 0;
};

// ::ffff:a.b.c.d becomes a.b.c.d; other IPv6 addresses lose flow label and scope id.
SocketAddr normalize_nat_addr(const SocketAddr& a);

struct LastRound {
  std::set<SocketAddr> local;
  std::set<SocketAddr> remote;
  Instant at{};
};

enum class AddressEvent : std::uint8_t { Added, Removed };

class NatTraversalState {
 public:
  std::optional<std::set<std::string>> relay_super_peers;
  std::vector<SocketAddr> local_addrs;  // sorted, duplicate-free
  std::vector<RelayTargetEntry> relay_targets;
  Duration spacing = kInitialSpacing;
  std::optional<Instant> remote_round_seen_at;
  std::optional<Instant> deferred_round_at;
  // The deferred round is only the follow-up of a round that had no direct path yet, which no
  // trigger has asked for since: it is not needed once that round found one.
  bool deferred_is_follow_up = false;
  std::optional<Instant> budget_refill_at;
  std::uint32_t budget_tokens = kRoundBurst;
  std::optional<LastRound> last_round;
  std::set<SocketAddr> applied_candidates;
  std::optional<std::set<SocketAddr>> remote_round_candidates;
  bool had_direct_path = false;
  std::uint8_t peer_family = 2;  // 0 the peer advertises IPv4, 1 only native IPv6, 2 undetermined

  // Each returns true when it acted: a round was attempted (or, on the server side, a peer round
  // noticed), so the caller counts the poll as progress.
  bool on_direct_path_lost(NatTraversalConnection& c, Instant now);
  bool on_deferred_round(NatTraversalConnection& c, Instant now);
  bool on_update(NatTraversalConnection& c, Instant now, bool lagged);
  // The first look at a new connection: the peer may have advertised its addresses before the
  // update stream was subscribed, and no update will come for them, so a client that already
  // holds some acts as on an update.
  bool on_watch_start(NatTraversalConnection& c, Instant now);
  // `suppress`: another open connection of the peer already has a direct path.
  bool on_offer_without_direct_path(NatTraversalConnection& c, Instant now,
                                    const std::set<SocketAddr>& offer_candidates, bool suppress);
  static void on_address_event(const NatTraversalConnection& c, AddressEvent event,
                               const SocketAddr& address);

  // Stores the relay super peers and syncs the advertised candidates, unless the set is unchanged.
  void resync_connection(NatTraversalConnection& c, const std::set<std::string>& relay_super_peers);
  // Brings the connection's advertised candidates in line with the local candidates.
  void sync_local_candidates(NatTraversalConnection& c);

  // When a round must wait for a budget token; none when one is available. Refills first.
  std::optional<Instant> refill_budget(Instant now);

 private:
  // What the last sync chose its wanted list from, and that list: a sync with the same inputs
  // chooses the same list, so only a change of an input is copied.
  struct SyncInputs {
    SettledRelayProxy proxy;
    std::uint8_t peer_family = 2;
    std::optional<std::set<std::string>> relay_super_peers;
    std::vector<SocketAddr> local_addrs;
    std::vector<RelayTargetEntry> relay_targets;
    std::vector<SocketAddr> wanted;  // sorted, duplicate-free
  };
  std::optional<SyncInputs> last_sync_;
  std::vector<SocketAddr> wanted_candidates(const SettledRelayProxy& proxy) const;
  // Removes and adds until `applied_candidates` is `wanted`; false when a call failed.
  bool apply_wanted(NatTraversalConnection& c, const std::vector<SocketAddr>& wanted);

  bool schedule_round(NatTraversalConnection& c, Instant now, std::set<SocketAddr> local,
                      std::set<SocketAddr> remote, std::string_view trigger, bool changed);
  void run_round(NatTraversalConnection& c, Instant now, std::set<SocketAddr> local,
                 std::set<SocketAddr> remote, std::string_view trigger);
  void spend_token(const NatTraversalConnection& c, Instant now);
};

// The position of the first candidate of `kind` (0 direct, 1 relay) and family flag `family`
// (1 native IPv6, 0 IPv4 or IPv4-mapped).
std::optional<std::size_t> first_candidate_index(const std::vector<SocketAddr>& candidates,
                                                 const std::vector<std::uint8_t>& kinds,
                                                 std::uint8_t kind, std::uint8_t family);

}  // namespace tavrine_p2p::endpoint::nat_traversal_state
