#include "tavrine-controller-api/controller_json.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::controller {
namespace {

constexpr std::string_view kDevice =
    R"({"challenge":{"type":"device","public_key":"pk","nonce":"n","iat":-5,"exp":9,"extra":[1,{"a":2}]},"hmac":"h","more":null})";

TEST(ControllerJson, ReadsChallengeResponsesAndSkipsUnlistedKeys) {
  auto r = read_device_auth_challenge_response(kDevice);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->challenge.iat, -5);
  EXPECT_EQ(r->hmac, "h");
  auto arr = read_node_auth_challenge_response(R"([["t","pk","n","u",1,2],"h"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->challenge.user_id, "u");
  EXPECT_EQ(read_node_link_response(R"({"shared_secret":"s3"})")->shared_secret, "s3");
  auto joined =
      read_join_networks_with_keys_response(R"({"joined_networks":[{"id":"1","name":"a"}]})");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->joined_networks[0].name, "a");
  EXPECT_TRUE(
      read_join_networks_with_keys_response(R"({"joined_networks":[]})")->joined_networks.empty());
}

TEST(ControllerJson, RefusesMalformedRecords) {
  std::string_view bad[] = {
      R"({"challenge":{"type":"d","public_key":"p","iat":1,"exp":2},"hmac":"h"})",  // no nonce
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":1.5,"exp":2},"hmac":"h"})",  // fraction
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":"1","exp":2},"hmac":"h"})",  // string
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":9223372036854775808,"exp":2},"hmac":"h"})",
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":1e3,"exp":2},"hmac":"h"})",
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":1,"exp":2},"hmac":"h","hmac":"x"})",
      R"({"challenge":["d","p","n",1],"hmac":"h"})",  // array of the wrong length
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":1,"exp":2},"hmac":"h")",
      "\"\xff\"",
  };
  for (auto body : bad) EXPECT_FALSE(read_device_auth_challenge_response(body)) << body;
  auto dup = read_device_auth_challenge_response(bad[5]);
  EXPECT_EQ(dup.error(), "duplicate field `hmac`");
  EXPECT_FALSE(read_join_networks_with_keys_response(R"({"joined_networks":[{"id":"1"}]})"));
  EXPECT_TRUE(read_device_auth_challenge_response(
      R"({"challenge":{"type":"d","public_key":"p","nonce":"n","iat":9223372036854775807,"exp":-9223372036854775808},"hmac":"h"})"));
}

TEST(ControllerJson, WritesCompactJsonInKeyOrder) {
  SignedDeviceChallengeRequest r{
      {"device", "pk", "n\"q", -1, 2}, "h", std::nullopt, {"Ed25519", "c2ln"}};
  std::string out;
  write_signed_challenge_json(out, r);
  EXPECT_EQ(
      out,
      R"({"challenge":{"type":"device","public_key":"pk","nonce":"n\"q","iat":-1,"exp":2},"hmac":"h","label":null,"signature":{"alg":"Ed25519","value":"c2ln"}})");
  std::string node;
  write_signed_node_challenge_json(node,
                                   {{"t", "p", "n", "u", 1, 2}, "h", "lab", {"Ed25519", "v"}});
  EXPECT_EQ(
      node,
      R"({"challenge":{"type":"t","public_key":"p","nonce":"n","user_id":"u","iat":1,"exp":2},"hmac":"h","label":"lab","signature":{"alg":"Ed25519","value":"v"}})");
  std::string keys;
  write_join_keys_request_json(keys, {{"a", "b"}});
  EXPECT_EQ(keys, R"({"join_keys":["a","b"]})");
  keys.clear();
  write_join_keys_request_json(keys, {});
  EXPECT_EQ(keys, R"({"join_keys":[]})");
}

TEST(ControllerJson, SigningMessages) {
  auto as_text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(
      as_text(node_challenge_signing_message("t", "p", "n", "u", 1, 2, "h", std::string("l"))),
      "tpnu12hl");
  EXPECT_EQ(as_text(device_challenge_signing_message("t", "p", "n", 1, 2, "h", std::string("l"))),
            "tpn12hl");
  EXPECT_EQ(as_text(device_challenge_signing_message("t", "p", "n", -7, 2, "h", std::nullopt)),
            "tpn-72h");
  auto m = hmac_request_message(0, {});
  ASSERT_EQ(m.size(), 33u);
  EXPECT_EQ(m[0], '0');
  // SHA-256 of the empty string begins e3 b0 c4 42.
  EXPECT_EQ(m[1], 0xe3);
  EXPECT_EQ(m[2], 0xb0);
  EXPECT_EQ(hmac_request_message(1700000000, {}).size(), 42u);
  EXPECT_EQ(i64_to_decimal_string(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace tavrine_controller_api::controller
