#include "quorel-proto/token.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace {

using testing::to_hex;

struct MemoryLog final : TokenLog {
  std::set<std::array<std::uint8_t, 16>> seen;
  bool check_and_insert(const std::array<std::uint8_t, 16>& n, SystemTime,
                        std::chrono::nanoseconds) override {
    return seen.insert(n).second;
  }
};

const std::uint8_t kPrk[32] = {3};
const std::uint8_t kOtherPrk[32] = {4};

SystemTime at(std::int64_t secs) {
  return SystemTime(std::chrono::seconds(secs));
}

class TokenTest : public ::testing::Test {
 protected:
  HandshakeTokenKey key{kPrk};
  SeededRng rng{9};
  MemoryLog log;
  TokenValidation ctx(SystemTime now, const HandshakeTokenKey* k = nullptr) {
    TokenValidation v;
    v.key = k ? k : &key;
    v.retry_token_lifetime = std::chrono::seconds(15);
    v.validation_token_lifetime = std::chrono::seconds(3600);
    v.log = &log;
    v.now = now;
    return v;
  }
  const ConnectionId dcid = ConnectionId::random(8);
};

TEST_F(TokenTest, ValidationTokenLayout) {
  const IpAddr ip = Ipv4Addr{{192, 0, 2, 7}};
  Token t = Token::random(
      ValidationTokenPayload{ip, at(1735689600) + std::chrono::milliseconds(900)}, rng);
  auto bytes = t.encode(key);
  ASSERT_EQ(bytes.size(), 46u);
  std::vector<std::uint8_t> sealed(bytes.begin(), bytes.end() - 16);
  auto plain = key.open(t.nonce, sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(to_hex({plain->begin(), plain->end()}), "0100c00002070000000067748580");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 16, bytes.end()),
            std::vector<std::uint8_t>(t.nonce.begin(), t.nonce.end()));
}

TEST_F(TokenTest, RetryTokenAcceptedFromSameAddressOnly) {
  const SocketAddr client{Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                          4433};
  const auto odcid = ConnectionId::random(8);
  Token t = Token::random(RetryTokenPayload{client, odcid, at(1000)}, rng);
  auto bytes = t.encode(key);
  EXPECT_EQ(bytes.size(), 37u + 32u);

  auto ok = validate_incoming_token(bytes, dcid, ctx(at(1015)), client);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->validated);
  EXPECT_EQ(ok->retry_src_cid, dcid);
  EXPECT_EQ(ok->orig_dst_cid, odcid);

  SocketAddr other_port = client;
  other_port.port = 4434;
  EXPECT_FALSE(validate_incoming_token(bytes, dcid, ctx(at(1015)), other_port));
  EXPECT_FALSE(validate_incoming_token(bytes, dcid, ctx(at(1016)), client));  // expired
}

TEST_F(TokenTest, ValidationTokenIsSingleUseAndIgnoresPort) {
  const SocketAddr client{Ipv4Addr{{10, 0, 0, 1}}, 5000};
  auto bytes = Token::random(ValidationTokenPayload{client.ip, at(1000)}, rng).encode(key);
  SocketAddr moved = client;
  moved.port = 6000;
  auto first = validate_incoming_token(bytes, dcid, ctx(at(1100)), moved);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->validated);
  EXPECT_FALSE(first->retry_src_cid);
  auto second = validate_incoming_token(bytes, dcid, ctx(at(1100)), moved);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->validated);
}

TEST_F(TokenTest, UnusableTokensLeaveTheClientUnvalidated) {
  const SocketAddr client{Ipv4Addr{{10, 0, 0, 1}}, 5000};
  auto good = Token::random(ValidationTokenPayload{client.ip, at(4000)}, rng).encode(key);
  auto tampered = good;
  tampered[2] ^= 1;
  HandshakeTokenKey other(kOtherPrk);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      std::vector<std::uint8_t>(15, 1),
      std::vector<std::uint8_t>(16, 1),
      tampered,
      Token::random(ValidationTokenPayload{client.ip, at(4000)}, rng).encode(other),
      Token::random(ValidationTokenPayload{IpAddr(Ipv4Addr{{10, 0, 0, 2}}), at(4000)}, rng)
          .encode(key),
      Token::random(ValidationTokenPayload{client.ip, at(100)}, rng).encode(key),  // expired
  };
  for (const auto& t : cases) {
    auto r = validate_incoming_token(t, dcid, ctx(at(4500)), client);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->validated);
    EXPECT_EQ(r->orig_dst_cid, dcid);
  }
}

TEST(EndpointConfig, DefaultsAndFreshResetKeys) {
  auto a = EndpointConfig::with_random_reset_key();
  auto b = EndpointConfig::with_random_reset_key();
  EXPECT_FALSE(*a.reset_key == *b.reset_key);
  EXPECT_EQ(a.supported_versions, b.supported_versions);
  ASSERT_EQ(a.supported_versions.size(), 7u);
  EXPECT_EQ(a.supported_versions[0], 1u);
  EXPECT_EQ(a.supported_versions[6], 0xff000022u);
  EXPECT_EQ(a.max_udp_payload_size, 1472u);
  EXPECT_TRUE(a.grease_quic_bit);
  auto gen = a.connection_id_generator_factory();
  EXPECT_EQ(gen->cid_len(), 8u);
  EXPECT_FALSE(gen->cid_lifetime());
  EXPECT_TRUE(gen->validate(gen->generate_cid()));
}

}  // namespace
}  // namespace quorel_proto
