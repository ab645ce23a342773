#include "tavrine-agent/controller/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"

namespace tavrine_agent::controller {
namespace {

namespace fs = std::filesystem;

SecretKey secret_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return SecretKey(tavrine_p2p_proto::identity::keypair_from_seed(seed));
}

// `openssl pkeyutl` as the oracle: the signature verifies over exactly the signing message under
// the node's public key.
bool openssl_verifies(const SecretKey& sk, std::span<const std::uint8_t> message,
                      std::string_view signature_b64) {
  auto dir = fs::temp_directory_path() / ("tvsig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto pkcs8 = tavrine_p2p_proto::identity::ed25519_seed_to_pkcs8(sk.seed());
  std::ofstream(dir / "key.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(pkcs8.data()), pkcs8.size());
  std::ofstream(dir / "msg", std::ios::binary)
      .write(reinterpret_cast<const char*>(message.data()), message.size());
  auto sig = base::base64url_decode(signature_b64);
  EXPECT_TRUE(sig);
  std::ofstream(dir / "sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(sig->data()), sig->size());
  auto d = dir.string();
  auto out = agent::testing::run_command(fmt::format(
      "openssl pkey -inform DER -in {0}/key.der -pubout -out {0}/pub.pem && openssl pkeyutl "
      "-verify -pubin -inkey {0}/pub.pem -rawin -in {0}/msg -sigfile {0}/sig",
      d));
  fs::remove_all(dir);
  return out.find("Signature Verified Successfully") != std::string::npos;
}

TEST(SignChallenges, OpensslVerifiesTheSignatureOverTheSigningMessage) {
  auto sk = secret_key();
  api::NodeAuthChallengeResponse node{
      {"node-link", sk.public_key().to_string(), "n0nce", "user-1", -17, 1766824900}, "mac"};
  for (const auto& label : {std::optional<std::string>{}, std::optional<std::string>{""},
                            std::optional<std::string>{"laptop"}}) {
    SCOPED_TRACE(label.value_or("<none>"));
    auto s = sign_node_auth_challenge(node, sk, label);
    EXPECT_EQ(s.signature.alg, "Ed25519");
    EXPECT_EQ(s.signature.value.size(), 86u);
    EXPECT_EQ(s.label, label);
    auto msg = api::node_challenge_signing_message(
        "node-link", sk.public_key().to_string(), "n0nce", "user-1", -17, 1766824900, "mac", label);
    EXPECT_TRUE(openssl_verifies(sk, msg, s.signature.value));
    // Deterministic.
    EXPECT_EQ(sign_node_auth_challenge(node, sk, label).signature.value, s.signature.value);
  }
  api::DeviceAuthChallengeResponse device{
      {"device-delete", sk.public_key().to_string(), "n2", 10, 20}, "h"};
  auto d = sign_device_auth_challenge(device, sk, std::nullopt);
  auto msg = api::device_challenge_signing_message("device-delete", sk.public_key().to_string(),
                                                   "n2", 10, 20, "h", std::nullopt);
  EXPECT_TRUE(openssl_verifies(sk, msg, d.signature.value));
  std::string json;
  api::write_signed_challenge_json(json, d);
  EXPECT_NE(json.find("\"label\":null"), std::string::npos) << json;
}

TEST(CheckClockSkew, EightySecondsEitherWayPass) {
  struct Case {
    std::int64_t iat, now;
    double rtt;
    bool ok;
    std::int64_t skew;
  };
  const Case cases[] = {
      {1000, 1080, 0.0, true, 0},
      {1000, 1081, 0.0, false, 81},
      {1000, 920, 0.0, true, 0},
      {1000, 919, 0.0, false, -81},
      // Half the round trip (rounded, halves away from zero) is the controller's head start.
      {1000, 1082, 3.0, true, 0},
      {1000, 1083, 3.0, false, 81},
      {1000, 800, 0.4, false, -200},
  };
  for (const auto& c : cases) {
    auto r = check_clock_skew(c.iat, c.now, c.rtt, ChallengePurpose::Pairing);
    EXPECT_EQ(r.has_value(), c.ok) << c.now - c.iat;
    if (!r) {
      EXPECT_EQ(r.error().skew_seconds, c.skew);
      EXPECT_EQ(r.error().allowed_seconds, 90);
    }
  }
  // A hostile iat far in the past cannot wrap into the window.
  EXPECT_FALSE(check_clock_skew(std::numeric_limits<std::int64_t>::min(), 1000, 0,
                                ChallengePurpose::Delete));
}

TEST(CheckChallengeSubject, RefusesAnotherKeyOrType) {
  auto pk = secret_key().public_key();
  EXPECT_TRUE(check_challenge_subject("node-link", pk.to_string(), kNodeLinkChallengeType, pk));
  auto other =
      check_challenge_subject("node-link", std::string(64, 'f'), kNodeLinkChallengeType, pk);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "Authentication failed: the controller's challenge names another node's key");
  auto type =
      check_challenge_subject("device-delete", pk.to_string(), kDeviceAuthChallengeType, pk);
  ASSERT_FALSE(type);
  EXPECT_NE(type.error().to_string().find("'device-delete' where 'device-auth'"),
            std::string::npos);
}

TEST(NodeLabel, GivenOrTheFirstPartOfTheHostName) {
  EXPECT_EQ(node_label(std::string("x"), "host.example"), "x");
  EXPECT_EQ(node_label(std::string(""), "host.example"), "");
  EXPECT_EQ(node_label(std::nullopt, "laptop.corp.example"), "laptop");
  EXPECT_EQ(node_label(std::nullopt, "laptop"), "laptop");
  EXPECT_EQ(node_label(std::nullopt, ".corp"), std::nullopt);
  EXPECT_EQ(node_label(std::nullopt, "J\xc3\xb6rg's laptop.lan"), "J\xc3\xb6rg's laptop");
  EXPECT_EQ(node_label(std::nullopt, "caf\xe9-pc.lan"), "caf\xef\xbf\xbd-pc");
}

TEST(AuthChallengeErrorText, TheGuidanceAloneForASkew) {
  ControllerClientError skew;
  skew.kind = ControllerClientError::Kind::SystemClockSkew;
  skew.skew_seconds = 81;
  skew.allowed_seconds = 90;
  EXPECT_EQ(auth_challenge_error_text(skew), skew.to_string());
  auto refused = ControllerClientError::with_reason(ControllerClientError::Kind::RequestFailed,
                                                    "HTTP request failed: x");
  EXPECT_EQ(auth_challenge_error_text(refused),
            "Failed to get auth challenge: HTTP request failed: HTTP request failed: x");
}

}  // namespace
}  // namespace tavrine_agent::controller
