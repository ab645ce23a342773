// The one error type of the super-peer client and its connections, with constructors named for
// its variants. The record and its display texts live with the signalling protocol; this header
// is what the client and its connection steps include.
#pragma once

#include <cstdint>
#include <string>

#include "tavrine-p2p-proto/super_peer/client/client.hpp"

namespace tavrine_p2p::super_peer::client {

using SuperPeerClientError = tavrine_p2p_proto::super_peer::client::SuperPeerClientError;

namespace spc_error {
using K = SuperPeerClientError::Kind;
inline SuperPeerClientError with_cause(K kind, std::string cause) {
  SuperPeerClientError e;
  e.kind = kind;
  e.cause = std::move(cause);
  return e;
}
inline SuperPeerClientError with_status(K kind, std::uint16_t status) {
  SuperPeerClientError e;
  e.kind = kind;
  e.status = status;
  return e;
}
inline SuperPeerClientError with_number(K kind, std::uint64_t number) {
  SuperPeerClientError e;
  e.kind = kind;
  e.number = number;
  return e;
}
inline SuperPeerClientError plain(K kind) { return with_cause(kind, {}); }
}  // namespace spc_error

inline SuperPeerClientError QuicConnect(std::string t) {
  return spc_error::with_cause(spc_error::K::QuicConnect, std::move(t));
}
inline SuperPeerClientError H3Build(std::string t) {
  return spc_error::with_cause(spc_error::K::H3Build, std::move(t));
}
inline SuperPeerClientError SignalConnect(std::string t) {
  return spc_error::with_cause(spc_error::K::SignalConnect, std::move(t));
}
inline SuperPeerClientError SignalNotAccepted(std::uint16_t status) {
  return spc_error::with_status(spc_error::K::SignalNotAccepted, status);
}
inline SuperPeerClientError MasqueConnect(std::string t) {
  return spc_error::with_cause(spc_error::K::MasqueConnect, std::move(t));
}
inline SuperPeerClientError InvalidConnectUdpResponse() {
  return spc_error::plain(spc_error::K::InvalidConnectUdpResponse);
}
inline SuperPeerClientError MasqueUnsupported() {
  return spc_error::plain(spc_error::K::MasqueUnsupported);
}
inline SuperPeerClientError TunnelingDisabled() {
  return spc_error::plain(spc_error::K::MasqueTunnelingDisabled);
}
inline SuperPeerClientError TunnelRefused(std::uint16_t status) {
  return spc_error::with_status(spc_error::K::MasqueTunnelRefused, status);
}
inline SuperPeerClientError ServiceUnavailable() {
  return spc_error::plain(spc_error::K::MasqueServiceUnavailable);
}
inline SuperPeerClientError CapsuleEncode(std::string t) {
  return spc_error::with_cause(spc_error::K::CapsuleEncode, std::move(t));
}
inline SuperPeerClientError CapsuleSend(std::string t) {
  return spc_error::with_cause(spc_error::K::CapsuleSend, std::move(t));
}
inline SuperPeerClientError CapsuleRead(std::string t) {
  return spc_error::with_cause(spc_error::K::CapsuleRead, std::move(t));
}
inline SuperPeerClientError CompressionAckMissing() {
  return spc_error::plain(spc_error::K::CompressionAckMissing);
}
inline SuperPeerClientError CompressionRefused() {
  return spc_error::plain(spc_error::K::CompressionContextRefused);
}
inline SuperPeerClientError UnknownTunnelStream(std::uint64_t stream_id) {
  return spc_error::with_number(spc_error::K::UnknownTunnelStream, stream_id);
}
inline SuperPeerClientError TunnelLimitReached(std::uint64_t limit) {
  return spc_error::with_number(spc_error::K::TunnelLimitReached, limit);
}
inline SuperPeerClientError TunnelClosed(std::string t) {
  return spc_error::with_cause(spc_error::K::TunnelClosed, std::move(t));
}

// The three causes that leave a path usable for signalling only; they are not failures.
inline bool is_signal_only_cause(const SuperPeerClientError& e) {
  using K = SuperPeerClientError::Kind;
  return e.kind == K::MasqueTunnelingDisabled || e.kind == K::MasqueUnsupported ||
         e.kind == K::MasqueTunnelRefused;
}

// The text that the HTTP/2 or HTTP/3 status fields show.
inline std::string to_string(const SuperPeerClientError& e) { return e.message(); }

}  // namespace tavrine_p2p::super_peer::client
