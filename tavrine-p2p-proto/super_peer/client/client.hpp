// The signal stream of a super-peer connection: the Offer and ObservedAddress capsules, the
// capsule framing around them, the receive loop that turns stream bytes into items, and the error
// values of the super-peer client.
//
// Plain functions without state; the one task that drives a super-peer connection calls them and
// owns the buffer of unconsumed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorel-proto/net.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_p2p_proto::super_peer::client {

using identity::PubKey;
using quorel_proto::SocketAddr;

inline constexpr std::uint64_t kOfferCapsuleType = 0x22527;
inline constexpr std::uint64_t kObservedAddressCapsuleType = 0x22529;
inline constexpr std::size_t kMaxCapsuleValueLen = 65536;
// The largest count whose Offer value still fits kMaxCapsuleValueLen (72 + 2 + 18 * 3636).
inline constexpr std::size_t kMaxOfferCandidates = 3636;

struct PeerEndpointCandidate {
  SocketAddr socket_addr;
  friend bool operator==(const PeerEndpointCandidate&, const PeerEndpointCandidate&) = default;
};

struct SignalingCapsulePayload {
  std::uint64_t session_id = 0;
  PubKey src_pk;
  PubKey dst_pk;
  std::vector<PeerEndpointCandidate> candidates;

  // Appends the Offer value; with more than 3636 candidates appends nothing and fails.
  struct TooManyCandidates {
    // "too many peer endpoint candidates for signalling capsule"
    std::string message() const;
  };
  std::expected<void, TooManyCandidates> encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const SignalingCapsulePayload&, const SignalingCapsulePayload&) = default;
};
using TooManyCandidates = SignalingCapsulePayload::TooManyCandidates;

struct OfferCapsule {
  SignalingCapsulePayload payload;
  friend bool operator==(const OfferCapsule&, const OfferCapsule&) = default;
};

struct ObservedAddressCapsule {
  SocketAddr observed_addr;
  friend bool operator==(const ObservedAddressCapsule&, const ObservedAddressCapsule&) = default;
};

// The capsules of the MASQUE layer that may also appear on a signal stream, in their type order.
enum class MasqueCapsuleKind {
  Datagram,
  CompressionAssign,
  CompressionAck,
  CompressionClose,
  EcnDscpContextAssign,
  EcnDscpContextAck,
  EcnDscpContextClose,
  RegisterClientCid,
  RegisterTargetCid,
  AckClientCid,
  AckClientVcid,
  AckTargetCid,
  RejectClientCid,
  RejectTargetCid,
  CloseClientCid,
  CloseTargetCid,
  MaxConnectionIds,
};

// The kind of a known MASQUE capsule type, or nothing for a type the MASQUE layer does not know.
std::optional<MasqueCapsuleKind> masque_capsule_kind(std::uint64_t type);

// A MASQUE capsule met on a signal stream. The signal stream only ever drops these, so the value
// is kept as the raw bytes rather than decoded into the MASQUE layer's records.
struct MasqueCapsule {
  MasqueCapsuleKind kind = MasqueCapsuleKind::Datagram;
  std::vector<std::uint8_t> value;
  friend bool operator==(const MasqueCapsule&, const MasqueCapsule&) = default;
};

struct SuperPeerCapsule {
  std::variant<MasqueCapsule, OfferCapsule, ObservedAddressCapsule> v;
  friend bool operator==(const SuperPeerCapsule&, const SuperPeerCapsule&) = default;
};

struct SuperPeerStreamId {
  std::uint64_t value = 0;
  friend bool operator==(const SuperPeerStreamId&, const SuperPeerStreamId&) = default;
};

struct SignalStreamItem {
  struct ObservedAddress {
    SocketAddr addr;
    friend bool operator==(const ObservedAddress&, const ObservedAddress&) = default;
  };
  std::variant<SignalingCapsulePayload, ObservedAddress> v;
  friend bool operator==(const SignalStreamItem&, const SignalStreamItem&) = default;
};

struct SignalCapsuleError {
  enum class Kind { Incomplete, Invalid, Capsule } kind = Kind::Incomplete;
  std::string text;  // Invalid and Capsule: the message itself

  static SignalCapsuleError incomplete() { return {Kind::Incomplete, {}}; }
  static SignalCapsuleError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static SignalCapsuleError capsule(std::string t) { return {Kind::Capsule, std::move(t)}; }
  // "unexpected end of buffer" for Incomplete, else the text.
  std::string message() const;
  friend bool operator==(const SignalCapsuleError&, const SignalCapsuleError&) = default;
};

// Decodes an Offer value (no capsule header). The keys are taken as they stand.
std::expected<SignalingCapsulePayload, SignalCapsuleError> decode_offer_payload(
    std::span<const std::uint8_t> value);

// Encodes `payload` and appends one capsule of `capsule_type` holding it to `send_buffer`; on
// failure appends nothing.
std::expected<void, TooManyCandidates> write_offer_capsule(const SignalingCapsulePayload& payload,
                                                           std::vector<std::uint8_t>& send_buffer,
                                                           std::uint64_t capsule_type);

// Appends one capsule in the shortest framing. A type of 2^62 or more or a value longer than
// kMaxCapsuleValueLen is a broken invariant.
void write_capsule(std::vector<std::uint8_t>& out, std::uint64_t type,
                   std::span<const std::uint8_t> value);

// Decodes the capsule at the front of `buffer`. On success `buffer` starts after it; on an error
// it is as it was, except for capsules of unknown types, which are skipped. Incomplete means the
// capsule has not fully arrived: keep the bytes and retry once more arrive.
std::expected<SuperPeerCapsule, SignalCapsuleError> decode_signal_capsule(
    std::span<const std::uint8_t>& buffer);

// Decodes every complete capsule in `buffer` read from `stream_id`, in stream order, and leaves
// in it only a trailing partial capsule. Bytes from a stream other than the open signal stream
// (`signal_stream_id`, absent while none is open), and everything after a capsule that fails to
// decode, are discarded; the items before such a capsule are still returned. A failed capsule is
// also reported in `decode_error` when given: the stream's framing is lost with it, so whatever
// the stream carries next cannot be read as capsules, and the caller ends the stream.
std::vector<SignalStreamItem> process_signal_stream(
    std::optional<SuperPeerStreamId> signal_stream_id, SuperPeerStreamId stream_id,
    std::vector<std::uint8_t>& buffer, std::optional<SignalCapsuleError>* decode_error = nullptr);

// Debug forms as the signalling logs print them.
std::string debug_string(const SuperPeerStreamId& id);
std::string debug_string(const PeerEndpointCandidate& c);
std::string debug_string(const std::vector<PeerEndpointCandidate>& list);
std::string debug_string(const SignalingCapsulePayload& p);
std::string debug_string(const SuperPeerCapsule& c);

// The errors of the super-peer client and its connections.
struct SuperPeerClientError {
  enum class Kind {
    QuicConnect,
    H3Build,
    SignalConnect,
    SignalNotAccepted,
    MasqueConnect,
    InvalidConnectUdpResponse,
    MasqueUnsupported,
    MasqueTunnelingDisabled,
    MasqueTunnelRefused,
    MasqueServiceUnavailable,
    CapsuleEncode,
    CapsuleSend,
    CapsuleRead,
    CompressionAckMissing,
    CompressionContextRefused,
    UnknownTunnelStream,
    TunnelLimitReached,
    TunnelClosed,
  } kind = Kind::QuicConnect;
  std::string cause;         // the kinds that carry a cause text
  std::uint16_t status = 0;  // SignalNotAccepted, MasqueTunnelRefused
  std::uint64_t number = 0;  // UnknownTunnelStream (stream id), TunnelLimitReached (count)

  std::string message() const;
};

// "the Super Peer answered a QUIC-forwarding transform that was not offered"
inline constexpr std::string_view kUnofferedQuicForwardingTransform =
    "the Super Peer answered a QUIC-forwarding transform that was not offered";

}  // namespace tavrine_p2p_proto::super_peer::client
