#include "tools/test-super-peer/forwarding.hpp"

#include <gtest/gtest.h>

#include "masque-proto/recv_buffer.hpp"

namespace test_super_peer {
namespace {

namespace mp = masque_proto;

base::Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return base::Bytes::copy_from(std::span<const std::uint8_t>(b.begin(), b.size()));
}
base::Bytes cid(std::size_t len, std::uint8_t fill) {
  return base::Bytes::copy_from(std::vector<std::uint8_t>(len, fill));
}

// VCIDs count up from 0x80 in every byte, so each test knows the ones it gets.
struct Fixture {
  std::uint8_t next = 0x80;
  ForwardingProxy proxy{
      [this](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), next++); }};

  // The capsules answered since the last call.
  std::vector<mp::Capsule> answers() {
    mp::RecvBuffer in;
    in.extend(proxy.answers.freeze());
    std::vector<mp::Capsule> out;
    while (!in.empty()) {
      auto c = mp::read_capsule(in);
      EXPECT_TRUE(c) << "the proxy wrote a capsule that does not decode";
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  }
};

// A short header naming `dcid`, then a payload byte.
std::vector<std::uint8_t> short_header(const base::Bytes& dcid) {
  std::vector<std::uint8_t> p{0x40};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(0xAA);
  return p;
}

TEST(ForwardingProxy, RegistrationsAreAnsweredWithSameLengthVcids) {
  Fixture f;
  ASSERT_TRUE(f.proxy.on_capsule(mp::RegisterClientCidCapsule{0, cid(8, 1)}));
  ASSERT_TRUE(f.proxy.on_capsule(mp::RegisterTargetCidCapsule{0, cid(12, 2), cid(16, 3)}));
  auto a = f.answers();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0], mp::Capsule(mp::AckClientCidCapsule{cid(8, 1), cid(8, 0x80)}));
  EXPECT_EQ(a[1], mp::Capsule(mp::AckTargetCidCapsule{cid(12, 2), cid(12, 0x81), cid(16, 3)}));
  EXPECT_EQ(f.proxy.claimed, std::vector<base::Bytes>{cid(12, 0x81)});
}

TEST(ForwardingProxy, RawPacketsSwapOnlyWhatStandsRegistered) {
  Fixture f;
  f.proxy.on_capsule(mp::RegisterClientCidCapsule{0, cid(8, 1)});
  f.proxy.on_capsule(mp::RegisterTargetCidCapsule{0, cid(8, 2), {}});
  (void)f.answers();
  const base::Bytes client_vcid = cid(8, 0x80), target_vcid = cid(8, 0x81);

  // Towards the target: the target VCID becomes the target's CID.
  auto up = short_header(target_vcid);
  ASSERT_TRUE(f.proxy.to_target(up));
  EXPECT_EQ(up, short_header(cid(8, 2)));

  // Towards the client: nothing raw before the client confirmed its VCID.
  auto down = short_header(cid(8, 1));
  EXPECT_FALSE(f.proxy.to_client(down));
  f.proxy.on_capsule(mp::AckClientVcidCapsule{cid(8, 1), client_vcid, {}});
  ASSERT_TRUE(f.proxy.to_client(down));
  EXPECT_EQ(down, short_header(client_vcid));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  };
  auto long_header = short_header(target_vcid);
  long_header[0] = 0xC0;
  const std::vector<Case> untouched = {
      {"a long header", long_header},
      {"an unknown VCID", short_header(cid(8, 0x55))},
      {"a cut VCID", std::vector<std::uint8_t>{0x40, 0x81, 0x81}},
      {"an empty packet", {}},
  };
  for (auto c : untouched) {
    const auto before = c.packet;
    EXPECT_FALSE(f.proxy.to_target(c.packet)) << c.what;
    EXPECT_EQ(c.packet, before) << c.what;
  }
}

TEST(ForwardingProxy, ClosedRegistrationsStopForwarding) {
  Fixture f;
  f.proxy.on_capsule(mp::RegisterClientCidCapsule{0, cid(8, 1)});
  f.proxy.on_capsule(mp::RegisterTargetCidCapsule{0, cid(8, 2), {}});
  f.proxy.on_capsule(mp::AckClientVcidCapsule{cid(8, 1), cid(8, 0x80), {}});
  f.proxy.on_capsule(mp::CloseClientCidCapsule{0, cid(8, 1)});
  f.proxy.on_capsule(mp::CloseTargetCidCapsule{0, cid(8, 2)});
  auto down = short_header(cid(8, 1));
  auto up = short_header(cid(8, 0x81));
  EXPECT_FALSE(f.proxy.to_client(down));
  EXPECT_FALSE(f.proxy.to_target(up));
  EXPECT_EQ(f.proxy.released, std::vector<base::Bytes>{cid(8, 0x81)});
}

TEST(ForwardingProxy, UnusableCidsAreRejected) {
  struct Case {
    const char* what;
    mp::Capsule capsule;
    mp::Capsule answer;
  };
  const std::vector<Case> cases = {
      {"an empty client CID", mp::RegisterClientCidCapsule{0, {}},
       mp::RejectClientCidCapsule{0, {}}},
      {"a client CID beyond QUIC's 20 bytes", mp::RegisterClientCidCapsule{0, cid(21, 1)},
       mp::RejectClientCidCapsule{0, cid(21, 1)}},
      {"an empty target CID", mp::RegisterTargetCidCapsule{0, {}, {}},
       mp::RejectTargetCidCapsule{0, {}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.proxy.on_capsule(c.capsule)) << c.what;
    auto a = f.answers();
    ASSERT_FALSE(a.empty()) << c.what;
    EXPECT_EQ(a[0], c.answer) << c.what;
    EXPECT_EQ(f.proxy.rejected, 1u) << c.what;
  }
}

TEST(ForwardingProxy, SpentRegistrationsAreGrantedAgainUpToTheBound) {
  Fixture f;
  std::uint64_t grants = 0, acks = 0, rejects = 0, last_grant = 0;
  for (std::uint64_t i = 0; i < ForwardingProxy::kMaxRegistrations + 3; ++i) {
    f.proxy.on_capsule(mp::RegisterClientCidCapsule{0, cid(8, static_cast<std::uint8_t>(i))});
    for (const auto& c : f.answers()) {
      if (auto* m = std::get_if<mp::MaxConnectionIdsCapsule>(&c)) {
        ++grants;
        EXPECT_GT(m->maximum, last_grant);
        EXPECT_GE(m->maximum, 3u) << "a grant below 3 ends the client's tunnel";
        last_grant = m->maximum;
      }
      acks += std::holds_alternative<mp::AckClientCidCapsule>(c);
      rejects += std::holds_alternative<mp::RejectClientCidCapsule>(c);
    }
  }
  EXPECT_EQ(last_grant, ForwardingProxy::kMaxRegistrations);
  EXPECT_EQ(acks, ForwardingProxy::kMaxRegistrations);
  EXPECT_EQ(rejects, 3u);
  EXPECT_GT(grants, 1u);
}

TEST(ForwardingProxy, OtherCapsulesAreNotItsOwn) {
  Fixture f;
  EXPECT_FALSE(f.proxy.on_capsule(mp::DatagramCapsule{bytes({0, 1})}));
  EXPECT_FALSE(f.proxy.on_capsule(mp::CompressionCloseCapsule{4}));
  EXPECT_TRUE(f.answers().empty());
}

}  // namespace
}  // namespace test_super_peer
