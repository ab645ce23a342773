/*
 * Turns the agent's error values into text: a message for people and a debug form with the variant
 * name and its payload. Most functions switch on the kind and read only the fields that kind uses,
 * so whoever builds an error must fill those fields. Peer connection failures take one more step,
 * in which classify_peer_connection_error reduces a nested error to a message and a coarse kind.
 * Nothing here changes the error it is given or keeps state between calls.
 */
#include "tavrine-agent/agent/error.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent {

namespace components {

// `text` and `code` matter just for the kinds that print them: text "bye" with code 3 gives
// "closed by peer: bye (3)". The two failure kinds return `text` with nothing added, so it must
// make sense alone.
std::string ConnectionCloseReason::to_string() const {
  switch (kind) {
    case Kind::ClosedByPeer:
      return fmt::format("closed by peer: {} ({})", text, code);
    case Kind::AbortedByPeer:
      return fmt::format("aborted by peer: {} ({})", text, code);
    case Kind::ClosedLocally:
      return "closed";
    case Kind::TimedOut:
      return "timed out";
    case Kind::TransportFailed:
    case Kind::HandshakeFailed:
      return text;
    case Kind::Reset:
      return "reset by peer";
  }
  // Reached only if `kind` holds a number outside the enumeration.
  return {};
}

std::string PeerEndpointError::to_string() const {
  switch (kind) {
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::DuplicateRemoteEndpoint:
      return "duplicate remote endpoint";
    case Kind::ConnectFailed:
      return fmt::format("connect failed: {}", inner);
  }
  return {};
}

// A missing identity takes priority and `reason` is then ignored. Otherwise the reason is wrapped,
// so TimedOut reads "connection error: timed out".
std::string PeerIdentityError::to_string() const {
  if (identity_missing) return "peer did not provide a valid identity";
  return fmt::format("connection error: {}", reason.to_string());
}

}  // namespace components

namespace error {

// Replaces the first "{}" and copies the rest as it stands. The value is not scanned, so a path
// that contains "{}" goes in unchanged. Without a placeholder the value is dropped and the text
// comes back as it was.
std::string fill_context(std::string_view text, std::string_view value) {
  auto at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += value;
  // Skips both braces. When the placeholder ends the text, `at + 2` equals its length, and substr
  // gives an empty view there.
  out += text.substr(at + 2);
  return out;
}


std::string_view debug(PeerConnectionErrorKind kind) {
  switch (kind) {
    case PeerConnectionErrorKind::Timeout:
      return "Timeout";
    case PeerConnectionErrorKind::Transport:
      return "Transport";
    case PeerConnectionErrorKind::Reset:
      return "Reset";
    case PeerConnectionErrorKind::Identity:
      return "Identity";
    case PeerConnectionErrorKind::Other:
      return "Other";
    case PeerConnectionErrorKind::Endpoint:
      return "Endpoint";
  }
  // A number outside the enumeration is reported as "Other".
  return "Other";
}

std::pair<std::string, PeerConnectionErrorKind> classify_peer_connection_error(
    const components::PeerConnectError& error) {
  using components::ConnectionCloseReason;
  using K = PeerConnectionErrorKind;
  // std::visit needs an overload for each alternative of the variant, so a new kind of connect
  // error won't compile until it is handled here.
  struct Visitor {
    std::pair<std::string, K> operator()(const components::PeerEndpointError& e) const {
      return {e.to_string(), K::Endpoint};
    }
    std::pair<std::string, K> operator()(const components::PeerIdentityError& e) const {
      // Decided before `reason` is looked at, because to_string ignores the reason in this case
      // too.
      if (e.identity_missing) return {e.to_string(), K::Identity};
      // The first four kinds give the reason's bare text; the closing kinds keep the wrapper.
      // TimedOut yields "timed out" with Timeout, while ClosedLocally yields "connection error:
      // closed" with Other.
      switch (e.reason.kind) {
        case ConnectionCloseReason::Kind::TimedOut:
          return {e.reason.to_string(), K::Timeout};
        case ConnectionCloseReason::Kind::TransportFailed:
          return {e.reason.to_string(), K::Transport};
        case ConnectionCloseReason::Kind::Reset:
          return {e.reason.to_string(), K::Reset};
        case ConnectionCloseReason::Kind::HandshakeFailed:
          return {e.reason.to_string(), K::Other};
        case ConnectionCloseReason::Kind::ClosedByPeer:
        case ConnectionCloseReason::Kind::AbortedByPeer:
        case ConnectionCloseReason::Kind::ClosedLocally:
          return {e.to_string(), K::Other};
      }
      return {e.to_string(), K::Other};
    }
    std::pair<std::string, K> operator()(
        const components::PeerConnectError::HandshakeTimedOut& t) const {
      // Whole milliseconds, with any smaller part dropped: a limit of 10 s prints as 10000 ms.
      auto ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t.after).count());
      return {fmt::format("outgoing QUIC handshake timed out after {} ms", ms), K::Timeout};
    }
  };
  return std::visit(Visitor{}, error.error);
}

namespace {

// Supplies the variant names for PeerNodeError::debug. A new kind needs an entry here, or its
// debug form starts with an empty name.
std::string_view peer_node_name(PeerNodeError::Kind k) {
  using K = PeerNodeError::Kind;
  switch (k) {
    case K::SendFailed:
      return "SendFailed";
    case K::BindParseError:
      return "BindParseError";
    case K::UdpBindError:
      return "UdpBindError";
    case K::TcpBindError:
      return "TcpBindError";
    case K::GetAddrsFailed:
      return "GetAddrsFailed";
    case K::SendingDirectError:
      return "SendingDirectError";
    case K::UdpLocalAddrError:
      return "UdpLocalAddrError";
    case K::PeerNotPresent:
      return "PeerNotPresent";
    case K::HousekeepingFailed:
      return "HousekeepingFailed";
    case K::SendHandleAlreadyCreated:
      return "SendHandleAlreadyCreated";
    case K::RecvBufDisconnected:
      return "RecvBufDisconnected";
    case K::SendHandleClosed:
      return "SendHandleClosed";
    case K::SendToSelf:
      return "SendToSelf";
    case K::NoAsyncRuntimeFound:
      return "NoAsyncRuntimeFound";
  }
  return "";
}

}  // namespace

// `port` is read for the two bind errors and `address` for SendingDirectError. UdpBindError with
// port 5000 and detail "in use" gives "UDP bind error for port 5000: in use". Kinds with a fixed
// sentence ignore `detail`.
std::string PeerNodeError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::SendFailed:
      return fmt::format("Send failed: {}", detail);
    case K::BindParseError:
      return fmt::format("Bind parse error: {}", detail);
    case K::UdpBindError:
      return fmt::format("UDP bind error for port {}: {}", port, detail);
    case K::TcpBindError:
      return fmt::format("TCP bind error for port {}: {}", port, detail);
    case K::GetAddrsFailed:
      return fmt::format("Get addrs failed: {}", detail);
    case K::SendingDirectError:
      return fmt::format("Sending direct to {} error: {}", address, detail);
    case K::UdpLocalAddrError:
      return fmt::format("UDP local_addr error: {}", detail);
    case K::PeerNotPresent:
      return "PeerAuthorization not present";
    case K::HousekeepingFailed:
      return fmt::format("Housekeeping failed: {}", detail);
    case K::SendHandleAlreadyCreated:
      return "Send handle for peer already exists";
    case K::RecvBufDisconnected:
      return "Recv buf is closed";
    case K::SendHandleClosed:
      return "Send handle is closed due to node drop";
    case K::SendToSelf:
      return "Cannot send message to yourself";
    case K::NoAsyncRuntimeFound:
      return "No async runtime found";
  }
  return {};
}

// Kinds fall into three shapes: name with port or address plus detail, bare name, and name with
// detail. `detail` goes through debug_quoted, while the port and address are printed as they are.
std::string PeerNodeError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::UdpBindError:
    case K::TcpBindError:
      return fmt::format("{}({}, {})", peer_node_name(kind), port, debug_quoted(detail));
    case K::SendingDirectError:
      return fmt::format("{}({}, {})", peer_node_name(kind), address, debug_quoted(detail));
    case K::PeerNotPresent:
    case K::SendHandleAlreadyCreated:
    case K::RecvBufDisconnected:
    case K::SendHandleClosed:
    case K::SendToSelf:
    case K::NoAsyncRuntimeFound:
      return std::string(peer_node_name(kind));
    // Takes the kinds whose payload is `detail` alone. A new kind also lands here without a
    // compiler warning, so one with no payload or with extra fields must be listed above.
    default:
      return fmt::format("{}({})", peer_node_name(kind), debug_quoted(detail));
  }
}

std::string GrpcClientError::to_string() const {
  switch (kind) {
    case Kind::AuthTokenReadFailed:
      return fmt::format("Failed to read token file: {}", detail);
    case Kind::ClientBuildFailed:
      return fmt::format("Failed to build gRPC client: {}", detail);
    case Kind::RequestUrlBuildFailed:
      return fmt::format("gRPC request failed: invalid request URL: {}", detail);
    case Kind::RequestFailed:
      return fmt::format("gRPC request failed: {}", detail);
    case Kind::ResponseParseFailed:
      // `detail` lands mid-message and is followed by a full stop and the advice, so it reads best
      // as a phrase without its own full stop.
      return fmt::format(
          "Failed to parse gRPC response: {}. This may indicate a version mismatch. Please ensure "
          "the service is running the same Tavrine version and consider restarting it with: "
          "tavrine service restart",
          detail);
  }
  return {};
}

std::string GrpcClientError::debug() const {
  // Indexed by the number of `kind`, so the names must stay in the order of the enumeration, one
  // for each enumerator. Inserting a kind in the middle without its name would shift the later
  // ones.
  static constexpr std::string_view kNames[] = {"AuthTokenReadFailed", "ClientBuildFailed",
                                                "RequestUrlBuildFailed", "RequestFailed",
                                                "ResponseParseFailed"};
  auto name = kNames[static_cast<int>(kind)];
  // This variant prints its payload as a named field. Doubled braces are how fmt writes a literal
  // brace.
  if (kind == Kind::ResponseParseFailed)
    return fmt::format("{} {{ reason: {} }}", name, debug_quoted(detail));
  return fmt::format("{}({})", name, debug_quoted(detail));
}

std::string ApiServerError::to_string() const {
  switch (kind) {
    case Kind::TokenGeneration:
      return fmt::format("Failed to generate authentication token: {}", detail);
    case Kind::Bind:
      return fmt::format("Failed to bind gRPC server: {}", detail);
    case Kind::Serve:
      return fmt::format("Failed to serve gRPC API: {}", detail);
  }
  return {};
}

std::string ApiServerError::debug() const {
  // Same rule as above: order and count must match ApiServerError::Kind.
  static constexpr std::string_view kNames[] = {"TokenGeneration", "Bind", "Serve"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind)], debug_quoted(detail));
}

// Builds the Rejected kind with the body already formatted, so to_string can append it directly.
// An absent body and a blank one both leave `rejected_detail` empty, and the message then ends
// after the status.
BundleUploadError BundleUploadError::rejected(std::string status,
                                              std::optional<std::string_view> body) {
  BundleUploadError e;
  e.kind = Kind::Rejected;
  e.status = std::move(status);
  if (body) {
    auto b = *body;
    // ASCII blanks only; other Unicode spaces stay in the text.
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    auto first = b.find_first_not_of(kBlank);
    if (first != std::string_view::npos) {
      // Can't fail here, as a non-blank character has already been found.
      auto last = b.find_last_not_of(kBlank);
      // Both ends are inclusive, hence the + 1. Body "  denied\n" has first 2 and last 7, so 6
      // characters are taken and the result is " (denied)". The leading space separates it from
      // the status: "403 Forbidden (denied)".
      e.rejected_detail = fmt::format(" ({})", b.substr(first, last - first + 1));
    }
  }
  return e;
}

std::string BundleUploadError::to_string() const {
  switch (kind) {
    case Kind::NoBundle:
      return "no support bundle to upload";
    case Kind::Io:
      // Io adds no wording of its own, so `context` must say what was attempted.
      return fmt::format("{}: {}", context, detail);
    case Kind::Unreachable:
      return fmt::format("failed to reach the support bundle service: {}", detail);
    case Kind::Rejected:
      return fmt::format("the support bundle service rejected the request: {}{}", status,
                         rejected_detail);
    case Kind::UnexpectedAnswer:
      return fmt::format("the support bundle service returned an unexpected answer: {}", detail);
  }
  return {};
}

std::string BundleUploadError::debug() const {
  switch (kind) {
    case Kind::NoBundle:
      return "NoBundle";
    case Kind::Io:
      return fmt::format("Io {{ context: {}, source: {} }}", debug_quoted(context),
                         debug_quoted(detail));
    case Kind::Unreachable:
      return fmt::format("Unreachable({})", debug_quoted(detail));
    case Kind::Rejected:
      // The detail shown here is the formatted one, with its leading space and parentheses, not
      // the body as received.
      return fmt::format("Rejected {{ status: {}, detail: {} }}", debug_quoted(status),
                         debug_quoted(rejected_detail));
    case Kind::UnexpectedAnswer:
      return fmt::format("UnexpectedAnswer({})", debug_quoted(detail));
  }
  return {};
}

// `context` is used for Io alone; LogCapture has its own opening words and needs just `detail`.
std::string BundleCaptureError::to_string() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "a support bundle capture is already running";
    case Kind::LogCapture:
      return fmt::format("failed to start the log capture: {}", detail);
    case Kind::Io:
      return fmt::format("{}: {}", context, detail);
  }
  return {};
}

std::string BundleCaptureError::debug() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "AlreadyRunning";
    case Kind::LogCapture:
      return fmt::format("LogCapture({})", debug_quoted(detail));
    case Kind::Io:
      // The field printed as "source" is `detail`, the text of the underlying I/O error.
      return fmt::format("Io {{ context: {}, source: {} }}", debug_quoted(context),
                         debug_quoted(detail));
  }
  return {};
}

// Other returns `text` without the "DNS lookup:" opening that the two fixed messages have, so the
// text must explain itself.
std::string DnsLookupError::to_string() const {
  switch (kind) {
    case Kind::NameDoesNotExist:
      return "DNS lookup: name does not exist";
    case Kind::NoRecords:
      return "DNS lookup: no records of the queried type";
    case Kind::Other:
      return text;
  }
  return {};
}

// `text` appears for Other alone; a value left in it under another kind is not shown.
std::string DnsLookupError::debug() const {
  switch (kind) {
    case Kind::NameDoesNotExist:
      return "NameDoesNotExist";
    case Kind::NoRecords:
      return "NoRecords";
    case Kind::Other:
      return fmt::format("Other({})", debug_quoted(text));
  }
  return {};
}

}  // namespace error
}  // namespace tavrine_agent::agent
