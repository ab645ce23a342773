/*
 * Checks packet opening by playing the peer: fixed secrets give both ends matching keys, the peer
 * side seals a packet, and the KeyState side unprotects and opens it. Short-header packets go
 * through unprotect, which strips header protection, and then decrypt_packet_body, which picks the
 * key generation from the phase bit and the packet number. Both decrypt functions take the state
 * as const, so a detected key update is only reported; the tests move the state with update_keys
 * or by setting fields. Other cases cover stateless resets, levels without keys and the path rule
 * for Initial packets.
 */
#include "quorel-proto/packet_crypto.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace packet_crypto_test {

using crypto::CipherSuite;
using crypto::KeyPair;
using crypto::Keys;
using crypto::PacketKey;
using testing::from_hex;

constexpr std::uint32_t kVersions[] = {1};
const ConnectionId kCid(from_hex("0102030405060708"));

// Keys of both directions from two secrets; `mirror` swaps local and remote.
struct Gen {
  std::vector<std::uint8_t> a, b;
};

// Built afresh on each call because the keys are uniquely owned. With the same Gen, the key one
// side holds as local is the key the mirrored side holds as remote, so what one seals the other
// can open.
KeyPair<std::unique_ptr<PacketKey>> packet_pair(const Gen& g, bool mirror) {
  auto x = crypto::packet_key_from_secret(CipherSuite::Aes128Gcm, g.a);
  auto y = crypto::packet_key_from_secret(CipherSuite::Aes128Gcm, g.b);
  return mirror ? KeyPair<std::unique_ptr<PacketKey>>{std::move(y), std::move(x)}
                : KeyPair<std::unique_ptr<PacketKey>>{std::move(x), std::move(y)};
}

// Both secrets follow from the generation number: gen(1) is 32 bytes of 1 and 32 bytes of 101. Two
// calls with the same number therefore agree without sharing any state.
Gen gen(std::uint8_t n) {
  return {std::vector<std::uint8_t>(32, n), std::vector<std::uint8_t>(32, n + 100)};
}

Keys data_keys(const Gen& g, bool mirror) {
  auto hx = crypto::header_key_from_secret(CipherSuite::Aes128Gcm, g.a);
  auto hy = crypto::header_key_from_secret(CipherSuite::Aes128Gcm, g.b);
  Keys k;
  k.header = mirror ? KeyPair<std::unique_ptr<crypto::HeaderKey>>{std::move(hy), std::move(hx)}
                    : KeyPair<std::unique_ptr<crypto::HeaderKey>>{std::move(hx), std::move(hy)};
  k.packet = packet_pair(g, mirror);
  return k;
}

// A peer's short-header packet sealed with generation `g` and key phase `phase`.
std::vector<std::uint8_t> peer_short(std::uint8_t g, bool phase, std::uint64_t pn,
                                     std::uint8_t first_extra = 0) {
  // Header protection keys stay the same across key updates, so a packet of any generation, even
  // one the receiver cannot open, still gets through header unprotection.
  auto keys = data_keys(gen(0), true);  // header keys of generation 0 never change
  auto pk = packet_pair(gen(g), true);
  Header h = header::Short{false, phase, kCid, PacketNumber::create(pn, 0)};
  std::vector<std::uint8_t> out;
  auto pe = h.encode(out);
  // Set before sealing, so the changed first byte is authenticated along with the rest of the
  // header and the packet still opens.
  out[0] |= first_extra;
  // Thirty one-byte PING frames as plaintext, then 16 bytes of room for the AEAD tag that finish
  // writes.
  out.resize(out.size() + 30, 0x01);
  out.resize(out.size() + 16);
  pe.finish(out, *keys.header.local, std::pair{pn, pk.local.get()}, 0);
  return out;
}

// Generation 0 is current with key phase false, generation 1 is ready as next, and there are no
// previous keys.
KeyState established() {
  KeyState s;
  s.space(SpaceId::Data) = data_keys(gen(0), false);
  s.next_keys = packet_pair(gen(1), false);
  return s;
}

// The bytes are copied, so one sealed packet can be unprotected several times. The result is empty
// when decoding fails, when the packet is dropped, and also for a stateless reset, which carries
// no packet.
std::optional<Packet> unprotect(const std::vector<std::uint8_t>& bytes, const KeyState& s,
                                std::optional<ResetToken> token = {}) {
  auto pd = PartialDecode::create(bytes, 8, kVersions, false);
  if (!pd) return std::nullopt;
  auto r = decrypt_packet(std::move(pd->first), s, token);
  if (!r) return std::nullopt;
  return std::move(r->packet);
}

TEST(DecryptPacket, StatelessResetNeedsTwentyOneBytes) {
  KeyState s = established();
  std::array<std::uint8_t, 16> t;
  t.fill(0xee);
  // With an 8-byte CID the packet number starts at offset 9, and the sample needs 9 + 4 + 16 = 29
  // bytes, so neither length can be unprotected. Only the 21-byte packet reaches the reset test,
  // although both end in the token.
  for (std::size_t len : {20u, 21u}) {
    std::vector<std::uint8_t> pkt(len, 0x40);
    pkt[0] = 0x40;
    std::copy(t.begin(), t.end(), pkt.end() - 16);
    pkt.resize(len);
    auto pd = PartialDecode::create(pkt, 8, kVersions, false);
    ASSERT_TRUE(pd);
    auto r = decrypt_packet(std::move(pd->first), s, ResetToken(t));
    if (len == 20) {
      EXPECT_FALSE(r);  // too short for a reset, too short for a sample
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->packet);
      EXPECT_TRUE(r->stateless_reset);
    }
  }
}

TEST(DecryptPacket, DropsPacketsOfLevelsWithoutKeys) {
  KeyState s;  // no keys at all
  Header hs =
      header::Long{LongType::Handshake, kCid, ConnectionId(), PacketNumber::create(0, 0), 1};
  std::vector<std::uint8_t> out;
  hs.encode(out);
  // The last three bytes are the two-byte length field and a one-byte packet number. 0x40 0x28 is
  // the varint for 40: that one byte plus the 39 appended below.
  out[out.size() - 3] = 0x40;  // length 40
  out[out.size() - 2] = 40;
  out.resize(out.size() + 39, 0);
  auto pd = PartialDecode::create(out, 8, kVersions, false);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->first.encryption_level(), EncryptionLevel::Handshake);

  struct Lines final : base::log::Writer {
    std::vector<std::string> lines;
    void write(std::string_view line) noexcept override { lines.emplace_back(line); }
  };
  auto lines = std::make_shared<Lines>();
  auto cell = std::make_shared<base::log::FilterCell>(
      *base::log::Filter::parse_strict("quorel_proto=debug"));
  auto previous = base::log::swap_dispatcher_for_testing(
      std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, lines}}));
  EXPECT_FALSE(decrypt_packet(std::move(pd->first), s, std::nullopt));
  // Restored before the ASSERT below, which would leave the test early and keep the capturing
  // dispatcher installed for later tests.
  base::log::swap_dispatcher_for_testing(previous);
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_NE(lines->lines[0].find("dropping unexpected packet"), std::string::npos)
      << lines->lines[0];
  EXPECT_NE(lines->lines[0].find("Handshake"), std::string::npos) << lines->lines[0];
}

TEST(DecryptPacketBody, HandshakeOnlyOnPathZero) {
  const ConnectionId dcid(from_hex("aabbccdd"));
  auto client = crypto::initial_keys(crypto::KeySchedule::V1, dcid, crypto::Side::Client);
  KeyState s;
  s.space(SpaceId::Initial) =
      crypto::initial_keys(crypto::KeySchedule::V1, dcid, crypto::Side::Server);
  Header h = header::Initial{dcid, ConnectionId(), Bytes(), PacketNumber::create(0, 0), 1};
  std::vector<std::uint8_t> out;
  auto pe = h.encode(out);
  out.resize(out.size() + 30, 0x01);
  out.resize(out.size() + 16);
  pe.finish(out, *client.header.local, std::pair{std::uint64_t{0}, client.packet.local.get()}, 0);

  for (std::uint32_t path : {1u, 0u}) {
    // Unprotected again for each path, because opening works in place on the packet's buffer.
    auto pkt = unprotect(out, s);
    ASSERT_TRUE(pkt);
    auto r = decrypt_packet_body(*pkt, s, PathId{path}, std::nullopt);
    if (path == 1) {
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().error);
      EXPECT_EQ(r.error().error->reason, "multipath packet on non Data packet number space");
    } else {
      ASSERT_TRUE(r && *r);
      // Only the plaintext is left; the 16-byte tag has been cut off.
      EXPECT_EQ(pkt->payload().size(), 30u);
    }
  }
}

TEST(DecryptPacketBody, ReservedBitsAfterAuthentication) {
  KeyState s = established();
  // 0x10 is one of the two reserved bits of a short header. The packet is sealed with the right
  // key, so the failure comes from the bit and not from the tag.
  auto pkt = unprotect(peer_short(0, false, 3, 0x10), s);
  ASSERT_TRUE(pkt);
  auto r = decrypt_packet_body(*pkt, s, PathId::ZERO, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error->reason, "reserved bits set");
}

TEST(DecryptPacketBody, PeerStartedUpdateUsesNextKeys) {
  KeyState s = established();
  // Phase true differs from the current false and there are no previous keys, so the next
  // generation is tried. Number 10 is above the largest received, 9, which makes the update
  // acceptable.
  auto pkt = unprotect(peer_short(1, true, 10), s);
  ASSERT_TRUE(pkt);
  auto r = decrypt_packet_body(*pkt, s, PathId::ZERO, 9);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->incoming_key_update);
  EXPECT_EQ((*r)->number, 10u);

  // The update carried by an old packet number is an error.
  auto late = unprotect(peer_short(1, true, 8), s);
  // The state is still at generation 0, so this packet also opens with the next keys, but 8 is not
  // above 9.
  auto e = decrypt_packet_body(*late, s, PathId::ZERO, 9);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().error);
  EXPECT_EQ(e.error().error->code, TransportErrorCode::KEY_UPDATE_ERROR);

  // Garbage under any key fails silently.
  auto bad = peer_short(5, true, 11);
  // The phase bit selects generation 1 while the packet was sealed with generation 5.
  // Authentication fails, and since anyone can send such bytes, the failure carries no error that
  // would close the connection.
  auto bp = unprotect(bad, s);
  auto be = decrypt_packet_body(*bp, s, PathId::ZERO, 10);
  ASSERT_FALSE(be);
  EXPECT_FALSE(be.error().error);
}

TEST(UpdateKeys, LocalUpdateAckedByFirstNewPhasePacket) {
  KeyState s = established();
  // After this, generation 1 is current, 0 is previous and 2 is next. No end is recorded, since
  // the peer has not yet shown a packet of the new phase.
  update_keys(s, packet_pair(gen(2), false), std::nullopt, false);
  EXPECT_TRUE(s.key_phase);
  EXPECT_EQ(s.key_phase_budget, 8378608u);  // 2^23 - 10000

  // While end is empty, a packet with the old phase goes to the previous keys whatever its number,
  // so it is not taken for a new update.
  auto old = unprotect(peer_short(0, false, 20), s);
  auto r = decrypt_packet_body(*old, s, PathId::ZERO, 19);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->outgoing_key_update_acked);
  EXPECT_FALSE((*r)->incoming_key_update);

  // A packet in the current phase while end is still empty proves that the peer followed the local
  // update.
  auto fresh = unprotect(peer_short(1, true, 21), s);
  auto f = decrypt_packet_body(*fresh, s, PathId::ZERO, 20);
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->outgoing_key_update_acked);
}

TEST(UpdateKeys, EndSplitsLatePacketsFromANewUpdate) {
  KeyState s = established();
  const Instant t0{};
  // Generations 0 and 2 share phase false, so the phase bit alone cannot tell them apart. The end
  // number does: 99 is below 100 and uses the previous keys, while 130 is past it and uses the
  // next ones.
  update_keys(s, packet_pair(gen(2), false), std::pair{std::uint64_t{100}, t0}, true);
  // Cleared so that the update in packet 130 is not refused as coming too soon after the last one.
  s.previous_keys->unsent_since_peer_update = false;
  auto late = unprotect(peer_short(0, false, 99), s);
  auto r = decrypt_packet_body(*late, s, PathId::ZERO, 120);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->incoming_key_update);

  auto next = unprotect(peer_short(2, false, 130), s);
  auto n = decrypt_packet_body(*next, s, PathId::ZERO, 120);
  ASSERT_TRUE(n && *n);
  EXPECT_TRUE((*n)->incoming_key_update);

  // A second peer update before this side sent anything is refused.
  s.previous_keys->unsent_since_peer_update = true;
  auto again = unprotect(peer_short(2, false, 131), s);
  auto a = decrypt_packet_body(*again, s, PathId::ZERO, 130);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().error->code, TransportErrorCode::KEY_UPDATE_ERROR);
}

}  // namespace packet_crypto_test
}  // namespace quorel_proto
