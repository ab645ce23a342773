// Forwarded mode of a fixed-target tunnel: the registrations that let the proxy forward the inner
// QUIC connection's short-header packets raw, with the destination connection ID swapped for a
// virtual one (VCID) of the same length.
//
// The client arm registers the connection IDs the node's own QUIC stack receives on; the target
// arm registers the target's connection IDs, which the node's packets carry as destination. Each
// arm is Idle, Pending (waiting for budget), InFlight (REGISTER sent), Registered (VCID known) or
// Dead (tunnels for good). Every REGISTER counts against the budget, which only
// MAX_CONNECTION_IDS raises. Owned by one tunnel; no locking.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace masque_proto::client {

// Log target of forwarding events, which the client's capsule and send paths log as well.
inline constexpr std::string_view kForwardingLog = "masque_proto::client::forwarding";

enum class Arm { Client, Target };
// "Client", "Target".
std::string_view to_string(Arm arm);

struct CidArm {
  enum class State { Idle, Pending, InFlight, Registered, Dead };
  State state = State::Idle;
  base::Bytes cid;    // every state but Idle
  base::Bytes token;  // Pending
  base::Bytes vcid;   // Registered
};

struct ShimEvent {
  enum class Kind { Claim, Release };
  Kind kind = Kind::Claim;
  base::Bytes vcid;
  friend bool operator==(const ShimEvent&, const ShimEvent&) = default;
};

// Outcome of `ForwardedMode::swap_in_place`.
enum class SwapOutcome : std::uint8_t { Swapped = 0, NotClaimed = 1, RetiredVcid = 2 };

// A connection ID shorter than this is never registered.
inline constexpr std::size_t kRegistrableCidFloor = 8;
inline constexpr std::uint64_t kInitialRegistrationBudget = 2;
inline constexpr std::size_t kRetiredCidsKept = 8;
// Only packets still in flight name a released VCID, so the newest few cover them; a proxy that
// rotates without end cannot grow the list (or the per-packet scan of it).
inline constexpr std::size_t kRetiredVcidsKept = 8;

class ForwardedMode {
 public:
  CidArm client;
  CidArm target;
  std::deque<base::Bytes> retired_vcids;  // the newest kRetiredVcidsKept, oldest first
  std::deque<base::Bytes> retired_cids;  // the 8 most recently replaced CIDs of either arm
  std::deque<base::Bytes> announce_ready;
  std::deque<ShimEvent> shim_events;
  std::uint64_t registrations_sent = 0;
  std::uint64_t budget = kInitialRegistrationBudget;
  std::optional<std::pair<base::Bytes, base::Bytes>> previous_client;  // (CID, VCID)
  std::optional<base::Bytes> previous_target;

  // The REGISTER capsule for `cid` when the budget allows (the arm goes InFlight), else nothing
  // (the arm waits as Pending with the CID and token).
  std::optional<base::Bytes> send_registration(Arm arm, base::Bytes cid, base::Bytes token);
  // The client arm's answer to an own CID the hook held back or the connection started on.
  std::optional<base::Bytes> register_client_cid(base::Bytes cid);
  // The target arm's answer to a CID the peer announced.
  std::optional<base::Bytes> register_target_cid(base::Bytes cid, base::Bytes token);
  // Learns the target's first CID from its long-header answer while the target arm is Idle.
  std::optional<base::Bytes> observe_target_scid(std::span<const std::uint8_t> packet);
  // (CID, VCID) when the arm became Registered.
  std::optional<std::pair<base::Bytes, base::Bytes>> on_ack(Arm arm, const base::Bytes& cid,
                                                            const base::Bytes& vcid);
  // Accepted when `maximum` is at least 3 and above the current budget.
  bool raise_budget(std::uint64_t maximum);
  // Follows the inner peer onto another receive CID of ours (a short header naming it).
  std::optional<base::Bytes> follow_receive_cid(std::span<const std::uint8_t> packet);
  // Follows the inner connection onto another target CID (an outgoing short header).
  std::optional<base::Bytes> follow_target_cid(std::span<const std::uint8_t> packet);
  // Puts the registered client CID back in place of its VCID in a raw forwarded packet.
  SwapOutcome swap_in_place(std::span<std::uint8_t> packet) const;
  // (client VCID, target VCID) once both arms are Registered.
  std::optional<std::pair<base::Bytes, base::Bytes>> settled_vcids() const;

  std::optional<base::Bytes> pop_announce_ready();
  std::optional<ShimEvent> pop_shim_event();

 private:
  void retire_cid(base::Bytes cid);
  // Releases the client arm's VCID on the shim and remembers it among the retired ones.
  void retire_client_vcid();
  bool is_retired_cid(std::span<const std::uint8_t> cid) const;
};

// The source connection ID of a long-header packet; nothing for a short header, a cut header or
// an empty SCID (the last with a TRACE line).
std::optional<base::Bytes> observe_long_header_scid(std::span<const std::uint8_t> packet);
// CLOSE_CLIENT_CID or CLOSE_TARGET_CID with Reason 0.
base::Bytes encode_close_cid(Arm arm, std::span<const std::uint8_t> cid);

}  // namespace masque_proto::client
