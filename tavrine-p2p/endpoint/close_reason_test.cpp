#include "tavrine-p2p/endpoint/close_reason.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/frame.hpp"

namespace tavrine_p2p::endpoint {
namespace {

quorel_proto::ConnectionError app_close(std::uint64_t code, std::string_view reason) {
  return quorel_proto::ConnectionError::application_closed(
      quorel_proto::frame::ApplicationClose{code, quorel_proto::Bytes::copy_from(reason)});
}

TEST(ConnectionCloseReason, ApplicationClosesKeepTheNodeReasonAndShowTheirText) {
  struct Case {
    std::uint64_t code;
    std::string_view reason;
    std::optional<PeerCloseReason> node_reason;
    std::string_view text;
  } cases[] = {
      {5, "", PeerCloseReason::NoPeerCommunication, "closed by peer (code 5)"},
      {9, "abc", std::nullopt, "closed by peer: abc (code 9)"},
      {2, "", std::nullopt, "closed by peer (code 2)"},
      {3, "unknown peer", PeerCloseReason::UnknownPeer, "closed by peer: unknown peer (code 3)"},
      {7, "\xff", PeerCloseReason::TransportRetired, "closed by peer: \xEF\xBF\xBD (code 7)"},
  };
  for (const auto& c : cases) {
    auto r = close_reason_from_connection_error(app_close(c.code, c.reason));
    auto* by_peer = std::get_if<ConnectionCloseReason::ClosedByPeer>(&r.v);
    ASSERT_TRUE(by_peer);
    EXPECT_EQ(by_peer->code, c.code);
    EXPECT_EQ(by_peer->reason, c.node_reason) << c.code;
    EXPECT_EQ(r.to_string(), c.text);
  }
}

TEST(ConnectionCloseReason, OtherEndsMapToTheirVariants) {
  using E = quorel_proto::ConnectionError;
  EXPECT_EQ(close_reason_from_connection_error(E::timed_out()).to_string(), "timed out");
  EXPECT_EQ(close_reason_from_connection_error(E::locally_closed()).to_string(), "closed");
  EXPECT_EQ(close_reason_from_connection_error(E::reset()).to_string(), "reset by peer");
  EXPECT_TRUE(std::holds_alternative<ConnectionCloseReason::HandshakeFailed>(
      close_reason_from_connection_error(E::version_mismatch()).v));
  auto aborted = close_reason_from_connection_error(E::connection_closed(quorel_proto::frame::ConnectionClose{
      quorel_proto::TransportErrorCode::PROTOCOL_VIOLATION, {}, quorel_proto::Bytes::copy_from("bad")}));
  ASSERT_TRUE(std::holds_alternative<ConnectionCloseReason::AbortedByPeer>(aborted.v));
  EXPECT_TRUE(aborted.to_string().starts_with("aborted by peer: "));
  EXPECT_TRUE(aborted.to_string().ends_with(": bad"));
}

TEST(PeerCloseReason, CodesAndWireReasons) {
  EXPECT_EQ(close_code(PeerCloseReason::UnknownPeer), 3u);
  EXPECT_EQ(close_code(PeerCloseReason::TransportRetired), 7u);
  EXPECT_EQ(wire_reason(PeerCloseReason::LostRace), "lost connection race");
  EXPECT_EQ(close_code_name(4), "lost race to selected connection");
  EXPECT_EQ(close_code_name(2), "");
  EXPECT_EQ((PeerIdentityError{PeerIdentityError::Kind::PeerIdentityMissing, {}}.to_string()),
            "peer did not provide a valid identity");
  EXPECT_EQ((PeerEndpointError{PeerEndpointError::Kind::Rejected, "endpoint stopping"}.to_string()),
            "connect failed: endpoint stopping");
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
