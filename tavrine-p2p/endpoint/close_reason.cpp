/*
 * Maps QUIC connection errors to the endpoint's own close reasons and renders those, and the peer
 * errors built on them, as text. close_reason_from_connection_error produces a
 * ConnectionCloseReason; its to_string gives the readable form and debug the structured one, and
 * PeerIdentityError embeds whichever matches its own method. The numeric close codes 3 to 7 tie
 * together the PeerCloseReason enumerators, the code names and the name table in debug, so these
 * have to change together.
 */
#include "tavrine-p2p/endpoint/close_reason.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "quorel-proto/frame.hpp"

namespace tavrine_p2p::endpoint {

namespace {

// The peer's reason as text; a reason that is not UTF-8 keeps its ASCII and shows U+FFFD for
// the rest.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  if (base::is_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  std::string out;
  // Works byte by byte, so once a single byte is invalid, valid multi-byte characters are lost
  // too: C3 A9 FF becomes three replacement characters, although C3 A9 alone would have been kept
  // as one letter.
  for (std::uint8_t b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

std::string_view wire_reason(PeerCloseReason r) {
  switch (r) {
    case PeerCloseReason::UnknownPeer:
      return "unknown peer";
    case PeerCloseReason::LostRace:
      return "lost connection race";
    case PeerCloseReason::NoPeerCommunication:
      return "no peer communication";
    case PeerCloseReason::PathsStale:
      return "all paths rx stale";
    case PeerCloseReason::TransportRetired:
      return "transport retired";
  }
  return "";
}

std::optional<PeerCloseReason> peer_close_reason_from_code(std::uint64_t code) {
  // Codes 3 to 7 map to enumerator values 0 to 4, so code 5 gives value 2, NoPeerCommunication.
  // The range check must come first: code is unsigned, and code 2 minus 3 would wrap around to a
  // huge number.
  if (code < 3 || code > 7) return std::nullopt;
  return static_cast<PeerCloseReason>(code - 3);
}

// An empty result means the code has no name here, as with 2 or 8, so callers can tell it from a
// known code.
std::string_view close_code_name(std::uint64_t code) {
  switch (code) {
    case 0:
      return "implicit application close";
    case 1:
      return "peer identity missing";
    case 3:
      return "unknown peer";
    case 4:
      return "lost race to selected connection";
    case 5:
      return "no peer communication";
    case 6:
      return "all paths rx stale";
    case 7:
      return "transport retired";
    default:
      return "";
  }
}

std::string ConnectionCloseReason::to_string() const {
  // std::visit needs an overload for every alternative of the variant, so a new alternative
  // without one does not compile, here or in debug.
  struct V {
    std::string operator()(const ClosedByPeer& c) const {
      // Without a reason text the colon is left out. Code 3 alone reads "closed by peer (code 3)";
      // with the text "unknown peer" it reads "closed by peer: unknown peer (code 3)".
      if (c.text.empty()) return fmt::format("closed by peer (code {})", c.code);
      return fmt::format("closed by peer: {} (code {})", lossy_utf8(c.text), c.code);
    }
    std::string operator()(const AbortedByPeer& a) const {
      if (a.text.empty()) return fmt::format("aborted by peer: {}", a.code);
      return fmt::format("aborted by peer: {}: {}", a.code, a.text);
    }
    std::string operator()(const ClosedLocally&) const { return "closed"; }
    std::string operator()(const TimedOut&) const { return "timed out"; }
    std::string operator()(const TransportFailed& t) const { return t.description; }
    std::string operator()(const Reset&) const { return "reset by peer"; }
    std::string operator()(const HandshakeFailed& h) const { return h.description; }
  };
  return std::visit(V{}, v);
}

std::string ConnectionCloseReason::debug() const {
  struct V {
    std::string operator()(const ClosedByPeer& c) const {
      // Indexed by the enumerator's value, so the order has to match PeerCloseReason. Code 4 gives
      // value 1 and prints "Some(LostRace)".
      static constexpr const char* kNames[] = {"UnknownPeer", "LostRace", "NoPeerCommunication",
                                               "PathsStale", "TransportRetired"};
      std::string reason =
          c.reason ? fmt::format("Some({})", kNames[static_cast<int>(*c.reason)]) : "None";
      // {:?} quotes and escapes the text, so line breaks or quotes sent by the peer cannot blur
      // the structure of the output.
      return fmt::format("ClosedByPeer {{ reason: {}, code: {}, text: {:?} }}", reason, c.code,
                         lossy_utf8(c.text));
    }
    std::string operator()(const AbortedByPeer& a) const {
      return fmt::format("AbortedByPeer {{ code: {:?}, text: {:?} }}", a.code, a.text);
    }
    std::string operator()(const ClosedLocally&) const { return "ClosedLocally"; }
    std::string operator()(const TimedOut&) const { return "TimedOut"; }
    std::string operator()(const TransportFailed& t) const {
      return fmt::format("TransportFailed {{ description: {:?} }}", t.description);
    }
    std::string operator()(const Reset&) const { return "Reset"; }
    std::string operator()(const HandshakeFailed& h) const {
      return fmt::format("HandshakeFailed {{ description: {:?} }}", h.description);
    }
  };
  return std::visit(V{}, v);
}

ConnectionCloseReason close_reason_from_connection_error(const quorel_proto::ConnectionError& e) {
  using K = quorel_proto::ConnectionError::Kind;
  using R = ConnectionCloseReason;
  switch (e.kind()) {
    case K::ApplicationClosed: {
      const auto& a = e.application_close();
      auto bytes = a.reason.span();
      // The reason is copied out of the error as raw bytes and decoded only when printed. An
      // application code outside 3 to 7 leaves the reason empty, but the code itself is kept.
      return R{R::ClosedByPeer{peer_close_reason_from_code(a.error_code), a.error_code,
                               std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
    }
    case K::ConnectionClosed: {
      const auto& c = e.connection_close();
      // Unlike an application close, the text is decoded here, so the original bytes are not kept.
      return R{R::AbortedByPeer{c.error_code.description(), lossy_utf8(c.reason.span())}};
    }
    case K::LocallyClosed:
      return R{R::ClosedLocally{}};
    case K::TimedOut:
      return R{R::TimedOut{}};
    case K::TransportError:
      return R{R::TransportFailed{e.to_string()}};
    case K::Reset:
      return R{R::Reset{}};
    // Both kinds share one result and stay distinguishable only by the description text.
    case K::VersionMismatch:
    case K::CidsExhausted:
      return R{R::HandshakeFailed{e.to_string()}};
  }
  // A kind that no case matches is reported as a local close.
  return R{R::ClosedLocally{}};
}

std::string PeerIdentityError::to_string() const {
  if (kind == Kind::PeerIdentityMissing) return "peer did not provide a valid identity";
  // With no reason stored, the text ends after the colon instead of dereferencing an empty value.
  return "connection error: " + (reason ? reason->to_string() : std::string());
}

std::string PeerIdentityError::debug() const {
  if (kind == Kind::PeerIdentityMissing) return "PeerIdentityMissing";
  return "Connection(" + (reason ? reason->debug() : std::string()) + ")";
}

std::string PeerEndpointError::to_string() const {
  switch (kind) {
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::DuplicateEndpoint:
      return "duplicate remote endpoint";
    case Kind::Rejected:
      // `text` is used for Rejected only; the other kinds ignore whatever it holds.
      return "connect failed: " + text;
  }
  return "";
}

std::string PeerEndpointError::debug() const {
  switch (kind) {
    case Kind::EndpointClosed:
      return "EndpointClosed";
    case Kind::DuplicateEndpoint:
      return "DuplicateEndpoint";
    case Kind::Rejected:
      return fmt::format("Rejected({:?})", text);
  }
  return "";
}

}  // namespace tavrine_p2p::endpoint
