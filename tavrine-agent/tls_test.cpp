#include "tavrine-agent/tls.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/crypto/credentials.hpp"
#include "tavrine-p2p/tls/node.hpp"

namespace tavrine_agent::tls {
namespace {

// The controller session has no node key, yet it shares the node's parse of the system store.
TEST(ControllerTls, ANodeAndAControllerSessionLoadTheSystemTrustStoreOnce) {
  const auto before = quorel_proto::crypto::system_trust_loads();
  tavrine_p2p_proto::node::NodeOpts opts;
  opts.id = tavrine_p2p_proto::identity::Identity::generate();
  auto node = tavrine_p2p::tls::node::build_tls_configs(opts);
  ASSERT_TRUE(node) << node.error().message();
  auto controller = ClientTlsSession::start("controller.test", "h2");
  ASSERT_TRUE(controller);
  EXPECT_EQ(quorel_proto::crypto::system_trust_loads() - before, 1u);
}

}  // namespace
}  // namespace tavrine_agent::tls
