/*
 * Pins the exact wording and classification of the agent's error types. One test runs peer
 * connection failures through classify_peer_connection_error and compares both message and kind.
 * Another wraps std::expected values in context and checks that the wrapper leaves successes alone
 * and keeps the original cause. The last is a table of rendered texts for the remaining error
 * types. The strings are compared literally, so a change of wording in the error code has to be
 * matched here.
 */
#include "tavrine-agent/agent/error.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::agent::error {
namespace {

using components::ConnectionCloseReason;
using components::PeerConnectError;
using components::PeerEndpointError;
using components::PeerIdentityError;
using K = PeerConnectionErrorKind;

// Builds the identity failure that carries a close reason, with the flag set to false. The table
// also has the opposite form, flag true and no close reason, which must classify as Identity
// instead of following the connection's close kind.
PeerConnectError closed(ConnectionCloseReason::Kind kind, std::string text = {}) {
  return {PeerIdentityError{false, ConnectionCloseReason{kind, 7, std::move(text)}}};
}

TEST(ClassifyPeerConnectionError, EachFailureGetsItsKindAndMessage) {
  using namespace std::chrono_literals;
  struct Case {
    PeerConnectError error;
    K kind;
    std::string message;
  };
  // The first row shows that the duration is cut to whole milliseconds, not rounded: 1999900 us is
  // 1999.9 ms and prints as 1999. The 10 s row shows that coarser units are converted, giving
  // 10000 ms. Close reasons built without a text expect a fixed phrase, while those with a text
  // expect that text as the message.
  const Case cases[] = {
      {{PeerConnectError::HandshakeTimedOut{1999900us}},
       K::Timeout,
       "outgoing QUIC handshake timed out after 1999 ms"},
      {{PeerConnectError::HandshakeTimedOut{10s}},
       K::Timeout,
       "outgoing QUIC handshake timed out after 10000 ms"},
      {closed(ConnectionCloseReason::Kind::TimedOut), K::Timeout, "timed out"},
      {closed(ConnectionCloseReason::Kind::TransportFailed, "protocol violation"), K::Transport,
       "protocol violation"},
      {closed(ConnectionCloseReason::Kind::Reset), K::Reset, "reset by peer"},
      {{PeerIdentityError{true, {}}}, K::Identity, "peer did not provide a valid identity"},
      {closed(ConnectionCloseReason::Kind::HandshakeFailed, "bad certificate"), K::Other,
       "bad certificate"},
      {closed(ConnectionCloseReason::Kind::ClosedLocally), K::Other, "connection error: closed"},
      {{PeerEndpointError{PeerEndpointError::Kind::DuplicateRemoteEndpoint, {}}},
       K::Endpoint,
       "duplicate remote endpoint"},
      {{PeerEndpointError{PeerEndpointError::Kind::ConnectFailed, "no route"}},
       K::Endpoint,
       "connect failed: no route"},
  };
  for (const auto& c : cases) {
    // The bindings follow the order of the returned pair, message first and kind second, which is
    // the reverse of the order in Case.
    auto [message, kind] = classify_peer_connection_error(c.error);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(kind, c.kind) << c.message;
  }
  // Fixes the numeric value of the enumerator, so inserting or reordering kinds ahead of Endpoint
  // fails here even though every named comparison above would still pass.
  EXPECT_EQ(static_cast<int>(K::Endpoint), 5);
  auto [by_peer, kind] =
      classify_peer_connection_error(closed(ConnectionCloseReason::Kind::ClosedByPeer, "bye"));
  EXPECT_EQ(kind, K::Other);
  // Only the prefix is required for a close by the peer; how the code and the text "bye" are
  // rendered after it is left open.
  EXPECT_TRUE(by_peer.starts_with("connection error: closed by peer")) << by_peer;
}

TEST(AddErrorContext, WrapsFailuresOnlyAndKeepsTheCause) {
  // Counts how often the context is built, which shows whether make runs lazily.
  int built = 0;
  auto make = [&] {
    ++built;
    return fill_context(context::kReadConfigFile, "/etc/tavrine/config.toml");
  };
  auto ok = add_error_context(std::expected<int, std::string>(3), make);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  // Still zero: the success path must not pay for formatting a context that nobody will read.
  EXPECT_EQ(built, 0);

  auto failed = add_error_context(
      std::expected<int, std::string>(std::unexpected("No such file or directory")), make);
  ASSERT_FALSE(failed);
  EXPECT_EQ(built, 1);
  // The top-level text is the context alone. The underlying cause does not appear in it and has to
  // be read from the end of the chain.
  EXPECT_EQ(failed.error().to_string(), "failed to read config file '/etc/tavrine/config.toml'");
  EXPECT_EQ(failed.error().chain().back(), "No such file or directory");

  // Covers the void form of std::expected, with a context whose argument is already quoted. The
  // quotes in the expected text come from debug_quoted, whereas the config path above gets single
  // quotes from its own template.
  auto filter = add_error_context(std::expected<void, std::string>(std::unexpected("bad")), [] {
    return fill_context(context::kInvalidLogFilter, debug_quoted("info,x=bogus"));
  });
  EXPECT_EQ(filter.error().to_string(), "invalid log filter \"info,x=bogus\"");
  // The quote, the backslash and the newline each become a two-character escape, and a pair of
  // quotes is added around the whole: 6 input characters become 11.
  EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(ErrorTexts, Tables) {
  struct Case {
    std::string text, expected;
  };
  // Fields that a kind does not use are passed as empty or 0 and must leave no trace in the text.
  // For rejected uploads, an empty body and an absent one give the same message, and a body with
  // content is trimmed before it goes in parentheses. The rows that call debug() expect the kind's
  // name, with its arguments in parentheses only where the kind has some.
  const Case cases[] = {
      {PeerNodeError{PeerNodeError::Kind::UdpBindError, "Address in use", 4000, {}}.to_string(),
       "UDP bind error for port 4000: Address in use"},
      {PeerNodeError{PeerNodeError::Kind::SendingDirectError, "refused", 0, "192.0.2.1:5"}
           .to_string(),
       "Sending direct to 192.0.2.1:5 error: refused"},
      {PeerNodeError{PeerNodeError::Kind::PeerNotPresent, {}, 0, {}}.to_string(),
       "PeerAuthorization not present"},
      {GrpcClientError{GrpcClientError::Kind::RequestFailed, "unavailable"}.to_string(),
       "gRPC request failed: unavailable"},
      {GrpcClientError{GrpcClientError::Kind::ResponseParseFailed, "bad tag"}.to_string(),
       "Failed to parse gRPC response: bad tag. This may indicate a version mismatch. Please "
       "ensure the service is running the same Tavrine version and consider restarting it with: "
       "tavrine service restart"},
      {ApiServerError{ApiServerError::Kind::Bind, "in use"}.to_string(),
       "Failed to bind gRPC server: in use"},
      {BundleUploadError::rejected("403 Forbidden", "").to_string(),
       "the support bundle service rejected the request: 403 Forbidden"},
      {BundleUploadError::rejected("403 Forbidden", std::nullopt).to_string(),
       "the support bundle service rejected the request: 403 Forbidden"},
      {BundleUploadError::rejected("403 Forbidden", " quota exceeded \n").to_string(),
       "the support bundle service rejected the request: 403 Forbidden (quota exceeded)"},
      {BundleUploadError{BundleUploadError::Kind::Io, "failed to open '/b.zip'", "denied", {}, {}}
           .to_string(),
       "failed to open '/b.zip': denied"},
      {BundleCaptureError{BundleCaptureError::Kind::AlreadyRunning, {}, {}}.to_string(),
       "a support bundle capture is already running"},
      {DnsLookupError{DnsLookupError::Kind::NameDoesNotExist, {}}.to_string(),
       "DNS lookup: name does not exist"},
      {DnsLookupError{DnsLookupError::Kind::Other, "timeout"}.to_string(), "timeout"},
      {PeerNodeError{PeerNodeError::Kind::UdpBindError, "in use", 9, {}}.debug(),
       "UdpBindError(9, \"in use\")"},
      {DnsLookupError{DnsLookupError::Kind::NoRecords, {}}.debug(), "NoRecords"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace tavrine_agent::agent::error
