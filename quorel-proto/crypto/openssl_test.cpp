/*
 * Checks the QUIC key schedule, packet and header protection, retry tags, HMAC signing and token
 * sealing. It uses fixed vectors, comparison with OpenSSL's EVP interface on random inputs, and
 * round trips with altered data. The packet vectors go through one sender helper that seals first
 * and masks the header second; receivers undo the two steps in the opposite order. The header mask
 * tests share a packet generator and a checker, and differ in how they compute the reference mask.
 * The random generators have fixed seeds, so a reported iteration number can be reproduced as long
 * as the order of draws stays the same.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/test_util.hpp"

namespace quorel_proto::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// The connection id that the initial secrets are derived from. The retry tests use it too, as the
// id that goes into the tag without being a field of the retry packet.
const ConnectionId kDcid = ConnectionId(from_hex("8394c8f03e515708"));

TEST(InitialKeys, Rfc9001Secrets) {
  auto [client, server] = initial_secrets(KeySchedule::V1, kDcid);
  EXPECT_EQ(to_hex({client.begin(), client.end()}),
            "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(to_hex({server.begin(), server.end()}),
            "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  // Second stage: the two secrets just checked are expanded to key, IV and header key. A wrong
  // secret therefore fails here as well, so read the first failure first.
  struct Case {
    std::array<std::uint8_t, 32> secret;
    const char* key;
    const char* iv;
    const char* hp;
  } cases[] = {
      {client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    // The buffer sizes are inputs, not just capacity: HKDF-Expand-Label mixes the requested length
    // into its output. Asking for 32 bytes instead of 16 would change the first 16 bytes too.
    std::vector<std::uint8_t> key(16), iv(12), hp(16);
    hkdf_expand_label(CipherSuite::Aes128Gcm, c.secret, "quic key", key);
    hkdf_expand_label(CipherSuite::Aes128Gcm, c.secret, "quic iv", iv);
    hkdf_expand_label(CipherSuite::Aes128Gcm, c.secret, "quic hp", hp);
    EXPECT_EQ(to_hex(key), c.key);
    EXPECT_EQ(to_hex(iv), c.iv);
    EXPECT_EQ(to_hex(hp), c.hp);
  }
}

// Seals header + payload in place, then applies header protection, as a sender does.
std::vector<std::uint8_t> protect(const Keys& keys, std::vector<std::uint8_t> header,
                                  std::size_t pn_len, std::uint64_t pn,
                                  const std::vector<std::uint8_t>& payload) {
  // `header` ends with the packet number in clear, so the number starts at `header_len - pn_len`.
  // `pn` is passed separately because the nonce needs the full number while the header may hold
  // just its low bytes.
  std::vector<std::uint8_t> pkt = header;
  const std::size_t header_len = pkt.size();
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  // Makes room for the tag behind the payload; encrypt works within the size it is given and takes
  // the bytes before `header_len` as authenticated header.
  pkt.resize(pkt.size() + keys.packet.local->tag_len());
  keys.packet.local->encrypt(0, pn, pkt, header_len);
  // Must follow the sealing: the mask is computed from a sample of the ciphertext, and the header
  // is authenticated in its unmasked form. Swapping the two calls would break both.
  keys.header.local->encrypt(header_len - pn_len, pkt);
  return pkt;
}

// The header is 20 bytes and ends in the two-byte packet number 0001. Its length field 4075 stands
// for 0x75 = 117 bytes: 2 of packet number, 99 of payload and 16 of tag. Changing the payload
// means changing that field too.
TEST(PacketProtection, Rfc9001ServerInitial) {
  auto keys = initial_keys(KeySchedule::V1, kDcid, Side::Server);
  auto header = from_hex("c1000000010008f067a5502a4262b50040750001");
  auto payload = from_hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  auto pkt = protect(keys, header, 2, 1, payload);
  EXPECT_EQ(to_hex(pkt),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
            "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
            "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
            "2158407dd074ee");

  // The client opens it.
  auto client = initial_keys(KeySchedule::V1, kDcid, Side::Client);
  // The packet number offset is 18, the 20 header bytes less the 2 of the number. This has to come
  // before opening, since the clear header is the authenticated data.
  client.header.remote->decrypt(18, pkt);
  EXPECT_EQ(to_hex({pkt.begin(), pkt.begin() + 20}), to_hex(header));
  // Body is a copy without the header. A successful decrypt also cuts the tag off, which is why it
  // can be compared with the payload as a whole.
  std::vector<std::uint8_t> body(pkt.begin() + 20, pkt.end());
  ASSERT_TRUE(client.packet.remote->decrypt(0, 1, std::span(pkt).first(20), body));
  EXPECT_EQ(body, payload);
}

TEST(PacketProtection, Rfc9001ClientInitialHeaderAndSample) {
  // The ClientHello's first 16 bytes fix the sample (GCM is a counter mode), and the sample the
  // protected header.
  auto keys = initial_keys(KeySchedule::V1, kDcid, Side::Client);
  auto header = from_hex("c300000001088394c8f03e5157080000449e00000002");
  auto payload = from_hex("060040f1010000ed0303ebf8fa56f129");
  // Zero padding stands in for the rest of the ClientHello, so the ciphertext after the sample and
  // the tag differ from the published packet and are not compared. The size works out as 22 of
  // header + 1162 + 16 of tag = 1200.
  payload.resize(1162);
  auto pkt = protect(keys, header, 4, 2, payload);
  ASSERT_EQ(pkt.size(), 1200u);
  EXPECT_EQ(to_hex({pkt.begin(), pkt.begin() + 22}),
            "c000000001088394c8f03e5157080000449e7b9aec34");
  // The sample starts 4 bytes after the packet number offset, whatever the number's real length.
  // Here that is 18 + 4 = 22, the first ciphertext byte, because the number takes the full 4
  // bytes.
  EXPECT_EQ(to_hex({pkt.begin() + 22, pkt.begin() + 38}), "d1b1c98dd7689fb8ec11d242b123dc9b");
}

// Covers the 32-byte key sizes, the key update label and a short header, whose first byte has five
// masked bits instead of four.
TEST(PacketProtection, Rfc9001ChaCha20ShortHeader) {
  auto secret = from_hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  std::vector<std::uint8_t> key(32), iv(12), hp(32), ku(32);
  constexpr auto s = CipherSuite::ChaCha20Poly1305;
  hkdf_expand_label(s, secret, "quic key", key);
  hkdf_expand_label(s, secret, "quic iv", iv);
  hkdf_expand_label(s, secret, "quic hp", hp);
  hkdf_expand_label(s, secret, "quic ku", ku);
  EXPECT_EQ(to_hex(key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(to_hex(ku), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // Both directions get the same secret, so one Keys object can seal with its local half and undo
  // the work with its remote half.
  Keys keys{{header_key_from_secret(s, secret), header_key_from_secret(s, secret)},
            {packet_key_from_secret(s, secret), packet_key_from_secret(s, secret)}};
  // 654360564 is 0x2700bff4; the header carries its low three bytes, 00bff4, after the first byte
  // 42. With one payload byte the packet is 4 + 1 + 16 = 21 bytes, and the sample at 1 + 4 = 5
  // ends exactly at its last byte. A shorter payload would leave no whole sample.
  auto pkt = protect(keys, from_hex("4200bff4"), 3, 654360564, from_hex("01"));
  EXPECT_EQ(to_hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  keys.header.remote->decrypt(1, pkt);
  EXPECT_EQ(to_hex({pkt.begin(), pkt.begin() + 4}), "4200bff4");
}

// A random packet for header protection: a long or short header by `iter`, the packet number at
// a random offset and a whole sample after its longest form.
struct HeaderPacket {
  // Index of the first packet number byte, from 1 to 40. The sample starts at this offset plus 4.
  std::size_t pn_offset;
  std::vector<std::uint8_t> bytes;
};
HeaderPacket random_header_packet(std::mt19937_64& rng, int iter) {
  const std::size_t pn_offset = 1 + rng() % 40;
  // 4 bytes for the longest packet number, 16 for the sample and 0 to 7 spare, so samples that end
  // flush with the packet occur as well.
  std::vector<std::uint8_t> pkt(pn_offset + 4 + 16 + rng() % 8);
  for (auto& b : pkt) b = static_cast<std::uint8_t>(rng());
  // Odd iterations give a long header (top bits 11), even ones a short header (01). The low six
  // bits stay random, and the lowest two of them choose the packet number length.
  pkt[0] = static_cast<std::uint8_t>((iter & 1 ? 0xc0 : 0x40) | (rng() & 0x3f));
  return {pn_offset, std::move(pkt)};
}

// `hp` protects the packet with the reference `mask` (the first byte's low bits by header form,
// then the packet number in its own length) and takes it off again.
::testing::AssertionResult mask_round_trips(const HeaderKey& hp, const HeaderPacket& p,
                                            const std::uint8_t* mask) {
  auto want = p.bytes;
  // Read before the first byte is masked, because the mask covers these two bits. A first byte of
  // 0xc1 means a two-byte packet number.
  const std::size_t pn_len = (want[0] & 0x03) + 1;
  // A long header has its low four bits masked and a short one its low five. With a mask byte of
  // 0xff, 0xc1 becomes 0xce and 0x41 becomes 0x5e. The top bit stays clear of the mask, so a
  // receiver can still tell the forms apart.
  want[0] ^= mask[0] & (want[0] & 0x80 ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) want[p.pn_offset + i] ^= mask[1 + i];
  auto pkt = p.bytes;
  hp.encrypt(p.pn_offset, pkt);
  if (pkt != want)
    return ::testing::AssertionFailure()
           << "protected " << to_hex(pkt) << ", want " << to_hex(want);
  // Works on the protected bytes just checked. The number's length can be read only once the first
  // byte is unmasked, so a wrong order inside decrypt shows up here as damaged packet number
  // bytes.
  hp.decrypt(p.pn_offset, pkt);
  if (pkt != p.bytes)
    return ::testing::AssertionFailure()
           << "unprotected " << to_hex(pkt) << ", want " << to_hex(p.bytes);
  return ::testing::AssertionSuccess();
}

// Our ChaCha20 mask against OpenSSL's stream cipher keyed the long way (sample as IV), over
// random keys, samples (counter edge values among them), header forms and offsets.
TEST(HeaderProtection, ChaCha20MaskMatchesOpenSslOverRandomInputs) {
  std::mt19937_64 rng(20261217);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  ASSERT_NE(ref, nullptr);
  for (int iter = 0; iter < 5000; ++iter) {
    std::vector<std::uint8_t> key(32);
    // The first round uses an all-zero key, the later ones random keys.
    for (auto& b : key) b = iter == 0 ? 0 : byte();
    HeaderPacket p = random_header_packet(rng, iter);
    // The sample's first four bytes are the block counter: hit both ends of its range.
    std::uint8_t* sample = p.bytes.data() + p.pn_offset + 4;
    // Written into the packet itself, before the reference mask is computed, so both
    // implementations read the same sample.
    if (iter % 7 == 1) std::memset(sample, 0xff, 4);
    if (iter % 7 == 2) std::memset(sample, 0x00, 4);

    std::uint8_t mask[5] = {};
    // Encrypting zeros with a stream cipher yields the bare keystream, which is the mask. Five
    // bytes are enough: one for the first byte and four for the longest packet number.
    static constexpr std::uint8_t kZero[5] = {};
    int outl = 0;
    // OpenSSL takes a 16-byte IV here, a 4-byte counter followed by a 12-byte nonce, so the sample
    // fits as it is. Initialising again with key and IV restarts the stream, which lets one
    // context serve the whole loop.
    ASSERT_EQ(EVP_EncryptInit_ex(ref, EVP_chacha20(), nullptr, key.data(), sample), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ref, mask, &outl, kZero, 5), 1);
    auto hp = header_key_from_raw(CipherSuite::ChaCha20Poly1305, key);
    ASSERT_TRUE(mask_round_trips(*hp, p, mask)) << "iteration " << iter;
  }
  EVP_CIPHER_CTX_free(ref);
}

// AES header protection against OpenSSL's ECB as a reference, for both suites, over random keys,
// samples, header forms and offsets: the keys this processor gets and the portable ones.
TEST(HeaderProtection, AesMaskMatchesOpenSslEcbOverRandomInputs) {
  struct Factory {
    const char* name;
    // A plain function pointer, so both ways of making a key run through the same loop and see the
    // same kinds of input.
    std::unique_ptr<HeaderKey> (*make)(CipherSuite, std::span<const std::uint8_t>);
  } factories[] = {{"chosen", header_key_from_raw}, {"portable", portable_header_key_from_raw}};
  struct Suite {
    CipherSuite suite;
    const EVP_CIPHER* cipher;
    std::size_t key_len;
  } suites[] = {{CipherSuite::Aes128Gcm, EVP_aes_128_ecb(), 16},
                {CipherSuite::Aes256Gcm, EVP_aes_256_ecb(), 32}};
  std::mt19937_64 rng(20261220);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  ASSERT_NE(ref, nullptr);
  for (const Factory& f : factories) {
    for (const Suite& su : suites) {
      for (int iter = 0; iter < 2000; ++iter) {
        std::vector<std::uint8_t> key(su.key_len);
        for (auto& b : key) b = byte();
        const HeaderPacket p = random_header_packet(rng, iter);

        std::uint8_t mask[16] = {};
        int outl = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ref, su.cipher, nullptr, key.data(), nullptr), 1);
        // The mask is the sample encrypted as a single block, hence ECB and no IV. One whole block
        // comes out of the update directly, so no final call is needed. The checker reads the
        // first 5 of the 16 bytes.
        ASSERT_EQ(EVP_EncryptUpdate(ref, mask, &outl, p.bytes.data() + p.pn_offset + 4, 16), 1);
        auto hp = f.make(su.suite, key);
        ASSERT_TRUE(mask_round_trips(*hp, p, mask))
            << f.name << " key_len " << su.key_len << " iteration " << iter;
      }
    }
  }
  EVP_CIPHER_CTX_free(ref);
}

// Packet keys against OpenSSL's EVP AEAD as a reference, for every suite, over random keys,
// path ids, packet numbers and header and payload lengths (empty payloads and lengths that are
// no multiple of the block among them): the same bytes sealed, either side's output opened by
// the other, and a flipped header, body or tag byte refused. Both the keys this processor gets
// and the portable ones that processors without vector AES get.
TEST(PacketProtection, SealAndOpenMatchEvpOverRandomInputs) {
  struct Factory {
    const char* name;
    std::unique_ptr<PacketKey> (*make)(CipherSuite, std::span<const std::uint8_t>,
                                       std::span<const std::uint8_t, 12>);
  } factories[] = {{"chosen", packet_key_from_raw}, {"portable", portable_packet_key_from_raw}};
  struct Suite {
    CipherSuite suite;
    const EVP_CIPHER* cipher;
    std::size_t key_len;
  } suites[] = {{CipherSuite::Aes128Gcm, EVP_aes_128_gcm(), 16},
                {CipherSuite::Aes256Gcm, EVP_aes_256_gcm(), 32},
                {CipherSuite::ChaCha20Poly1305, EVP_chacha20_poly1305(), 32}};
  std::mt19937_64 rng(20261218);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  ASSERT_NE(ref, nullptr);
  for (const Factory& f : factories) {
    SCOPED_TRACE(f.name);
    for (const auto& su : suites) {
      for (int iter = 0; iter < 400; ++iter) {
        std::vector<std::uint8_t> key(su.key_len);
        for (auto& b : key) b = byte();
        std::array<std::uint8_t, 12> iv;
        for (auto& b : iv) b = byte();
        // Every third iteration uses path 0, which leaves the first four IV bytes unchanged in the
        // nonce.
        const std::uint32_t path_id = iter % 3 == 0 ? 0 : static_cast<std::uint32_t>(rng());
        // The random shift spreads packet numbers over all magnitudes; without it nearly all would
        // be close to 64 bits long. Every fifth iteration uses the small loop number instead.
        const std::uint64_t pn = iter % 5 == 0 ? iter : rng() >> (rng() % 64);
        const std::size_t header_len = 1 + rng() % 60;
        const std::size_t body_len = iter % 11 == 0 ? 0 : rng() % 1500;
        std::vector<std::uint8_t> plain(header_len + body_len + 16);
        // The last 16 bytes, where the tag goes, are filled with noise too, so a seal that relied
        // on zeros there would not match.
        for (auto& b : plain) b = byte();

        // The nonce is the IV XORed with the path id in bytes 0 to 3 and the packet number in
        // bytes 4 to 11, both big-endian. Path 1 with packet 1 flips the lowest bit of nonce[3]
        // and of nonce[11].
        std::uint8_t nonce[12];
        std::memcpy(nonce, iv.data(), 12);
        for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<std::uint8_t>(path_id >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(pn >> (56 - 8 * i));
        auto want = plain;
        int outl = 0;
        std::uint8_t* wp = want.data() + header_len;
        ASSERT_EQ(EVP_EncryptInit_ex(ref, su.cipher, nullptr, key.data(), nonce), 1);
        // A null output pointer marks the input as authenticated data only. The header has to go
        // in before the payload.
        ASSERT_EQ(EVP_EncryptUpdate(ref, nullptr, &outl, want.data(), static_cast<int>(header_len)),
                  1);
        ASSERT_EQ(EVP_EncryptUpdate(ref, wp, &outl, wp, static_cast<int>(body_len)), 1);
        // The tag can be fetched only after the final call. That call adds no bytes for these
        // ciphers, so the tag follows the body directly.
        ASSERT_EQ(EVP_EncryptFinal_ex(ref, wp + body_len, &outl), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ref, EVP_CTRL_AEAD_GET_TAG, 16, wp + body_len), 1);

        auto k = f.make(su.suite, key, iv);
        auto sealed = plain;
        k->encrypt(path_id, pn, sealed, header_len);
        ASSERT_EQ(to_hex(sealed), to_hex(want)) << "iteration " << iter;

        auto header = std::span<const std::uint8_t>(want).first(header_len);
        // Opens OpenSSL's output rather than our own, so a mistake shared by our seal and open
        // cannot cancel itself out.
        std::vector<std::uint8_t> body(want.begin() + static_cast<std::ptrdiff_t>(header_len),
                                       want.end());
        auto opened = k->decrypt_in_place(path_id, pn, header, body);
        ASSERT_TRUE(opened) << "iteration " << iter;
        // The result is the plaintext length without the tag. The buffer keeps its size here, so
        // only the first `body_len` bytes are compared.
        ASSERT_EQ(*opened, body_len);
        ASSERT_TRUE(std::equal(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body_len),
                               plain.begin() + static_cast<std::ptrdiff_t>(header_len)));

        // One flipped byte anywhere: the header, the ciphertext or the tag.
        auto bad = want;
        // XOR with 1 to 255 rather than 0 to 255: a zero would leave the packet intact and the
        // refusal below would fail at random.
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        std::vector<std::uint8_t> bad_body(bad.begin() + static_cast<std::ptrdiff_t>(header_len),
                                           bad.end());
        EXPECT_FALSE(k->decrypt_in_place(path_id, pn, std::span(bad).first(header_len), bad_body))
            << "iteration " << iter;
        // A fresh copy of the ciphertext, since `body` was decrypted in place above. Only the
        // packet number differs, so the refusal comes from the nonce.
        std::vector<std::uint8_t> again(want.begin() + static_cast<std::ptrdiff_t>(header_len),
                                        want.end());
        EXPECT_FALSE(k->decrypt_in_place(path_id, pn + 1, header, again)) << "iteration " << iter;
      }
      // Shorter than a tag: refused, nothing read past the end.
      auto k = f.make(su.suite, std::vector<std::uint8_t>(su.key_len, 1),
                      std::array<std::uint8_t, 12>{});
      std::vector<std::uint8_t> tiny(15);
      EXPECT_FALSE(k->decrypt_in_place(0, 0, {}, tiny));
    }
  }
  EVP_CIPHER_CTX_free(ref);
}

// Both cases take the header protection off properly first, so the header and packet number are
// right and the refusal can come only from the changed body or path id.
TEST(PacketProtection, TamperedPacketFailsToOpen) {
  auto keys = initial_keys(KeySchedule::V1, kDcid, Side::Client);
  auto server = initial_keys(KeySchedule::V1, kDcid, Side::Server);
  auto header = from_hex("c300000001088394c8f03e5157080000449e00000002");
  std::vector<std::uint8_t> payload(100, 0x01);
  auto pkt = protect(keys, header, 4, 2, payload);
  server.header.remote->decrypt(18, pkt);
  std::vector<std::uint8_t> body(pkt.begin() + 22, pkt.end());
  // Byte 10 of the body is byte 32 of the packet, inside the header sample at 22 to 37. Flipping
  // it before the header was unmasked would have changed the mask as well and damaged the header.
  body[10] ^= 1;
  EXPECT_FALSE(server.packet.remote->decrypt(0, 2, std::span(pkt).first(22), body));
  // A path id other than the one sealed with changes the nonce.
  auto pkt2 = protect(keys, header, 4, 2, payload);
  server.header.remote->decrypt(18, pkt2);
  std::vector<std::uint8_t> body2(pkt2.begin() + 22, pkt2.end());
  EXPECT_FALSE(server.packet.remote->decrypt(1, 2, std::span(pkt2).first(22), body2));
}

TEST(Retry, Rfc9001AndDraft29IntegrityTags) {
  struct Case {
    KeySchedule schedule;
    const char* packet;
  } cases[] = {
      {KeySchedule::V1, "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
      {KeySchedule::Draft,
       "ffff00001d0008f067a5502a4262b5746f6b656ed16926d81f6f9ca2953a8aa4575e1e49"},
  };
  for (const auto& c : cases) {
    auto pkt = from_hex(c.packet);
    // The tag is the last 16 bytes and covers what comes before it, together with the connection
    // id.
    std::span<const std::uint8_t> body(pkt.data(), pkt.size() - 16);
    auto tag = retry_tag(c.schedule, kDcid, body);
    EXPECT_EQ(to_hex({tag.begin(), tag.end()}), to_hex({pkt.end() - 16, pkt.end()}));
    // Whatever the split between header and rest, as long as the rest holds the tag.
    for (std::size_t split = 0; split + 16 <= pkt.size(); ++split) {
      EXPECT_TRUE(is_valid_retry(c.schedule, kDcid, std::span(pkt).first(split),
                                 std::span(pkt).subspan(split)));
    }
    // One byte further: the rest is 15 bytes, too short for a tag, and is refused although the
    // joined bytes are still correct.
    EXPECT_FALSE(is_valid_retry(c.schedule, kDcid, std::span(pkt).first(pkt.size() - 15),
                                std::span(pkt).subspan(pkt.size() - 15)));
    // Changes a byte in front of the tag, so the same split that passed at 20 now fails.
    pkt[5] ^= 1;
    EXPECT_FALSE(
        is_valid_retry(c.schedule, kDcid, std::span(pkt).first(20), std::span(pkt).subspan(20)));
  }
}

// Draft versions carry the draft number in the low byte. The table checks both ends of the older
// schedule, 0x1d (29) and 0x20 (32), and the neighbours on each side: 0x1c is unknown and 0x21
// already uses the V1 schedule.
TEST(KeySchedule, VersionTable) {
  EXPECT_EQ(key_schedule_for(0x00000001), KeySchedule::V1);
  EXPECT_EQ(key_schedule_for(0xff000020), KeySchedule::Draft);
  EXPECT_EQ(key_schedule_for(0xff00001d), KeySchedule::Draft);
  EXPECT_EQ(key_schedule_for(0xff000021), KeySchedule::V1);
  EXPECT_EQ(key_schedule_for(0xff000022), KeySchedule::V1);
  EXPECT_EQ(key_schedule_for(0xff00001c), std::nullopt);
  EXPECT_EQ(key_schedule_for(0x00000002), std::nullopt);
}

TEST(Secrets, KeyUpdateMovesBothDirectionsOneGeneration) {
  auto secret = from_hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  // The same secret in both directions lets the remote key of a generation open what its local key
  // sealed.
  Secrets a{CipherSuite::ChaCha20Poly1305, secret, secret};
  auto gen0 = a.next_packet_keys();
  // Each call returns keys and also moves the stored secrets on. After the first call the local
  // secret equals the "quic ku" expansion of the starting one, so calling twice skips a
  // generation.
  EXPECT_EQ(to_hex(a.local), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  auto gen1 = a.next_packet_keys();
  // A packet sealed with generation 1 opens only with generation 1.
  std::vector<std::uint8_t> pkt = {0x40, 1, 2, 3};
  pkt.resize(pkt.size() + 16);
  gen1.local->encrypt(0, 7, pkt, 1);
  std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
  // The failing attempt gets its own copy, so the second one starts from untouched ciphertext
  // whatever the first leaves in its buffer.
  auto copy = body;
  EXPECT_FALSE(gen0.remote->decrypt(0, 7, std::span(pkt).first(1), copy));
  EXPECT_TRUE(gen1.remote->decrypt(0, 7, std::span(pkt).first(1), body));
}

// A deferred key is the same key as the keyed one of its secret, used as it is or once keyed.
TEST(DeferredPacketKey, SealsAndOpensAsTheKeyedKeyOfItsSecret) {
  const CipherSuite suites[] = {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm,
                                CipherSuite::ChaCha20Poly1305};
  for (CipherSuite suite : suites) {
    SCOPED_TRACE(static_cast<int>(suite));
    // The secret has to be as long as the suite's hash output, so its size changes with the suite.
    std::vector<std::uint8_t> secret(hash_len(suite), 0x5a);
    auto eager = packet_key_from_secret(suite, secret);
    auto deferred = deferred_packet_key_from_secret(suite, secret);
    EXPECT_EQ(deferred->tag_len(), eager->tag_len());
    EXPECT_EQ(deferred->confidentiality_limit(), eager->confidentiality_limit());
    EXPECT_EQ(deferred->integrity_limit(), eager->integrity_limit());

    // Seals a fixed packet of 2 header bytes, 4 payload bytes and 16 of tag on path 3. With equal
    // inputs, equal output means the two keys and IVs agree.
    auto seal_with = [](const PacketKey& k, std::uint64_t pn) {
      std::vector<std::uint8_t> pkt = {0x40, 1, 2, 3, 4, 5};
      pkt.resize(pkt.size() + 16);
      k.encrypt(3, pn, pkt, 2);
      return pkt;
    };
    // Used before it is keyed: it keys itself on the first packet.
    EXPECT_EQ(seal_with(*deferred, 9), seal_with(*eager, 9));
    auto pkt = seal_with(*eager, 10);
    std::vector<std::uint8_t> body(pkt.begin() + 2, pkt.end());
    EXPECT_TRUE(deferred->decrypt(3, 10, std::span(pkt).first(2), body));

    auto fresh = deferred_packet_key_from_secret(suite, secret);
    // Takes ownership of the deferred key and hands back one that is ready for use; `fresh` must
    // not be used afterwards.
    auto taken = keyed(std::move(fresh));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(seal_with(*taken, 11), seal_with(*eager, 11));
    // A keyed key is passed through, not re-made.
    const PacketKey* before = eager.get();
    // Comparing addresses shows that the same object comes back. This moves `eager` away, so it
    // has to stay the last use in the loop.
    EXPECT_EQ(keyed(std::move(eager)).get(), before);
  }
  // Null is accepted and comes back as null, so a caller may pass on an absent key without a check
  // of its own.
  EXPECT_EQ(keyed(nullptr), nullptr);
}

TEST(HmacKey, SignsAndVerifies) {
  std::uint8_t k[32] = {7};
  HmacKey key(k);
  std::uint8_t sig[32];
  const std::uint8_t data[] = {1, 2, 3};
  key.sign(data, sig);
  EXPECT_TRUE(key.verify(data, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(key.verify(data, sig));

  // RFC 4231, test case 2.
  const std::string jefe = "Jefe", text = "what do ya want for nothing?";
  // A four-byte key, where the first one had 32: the key need not be as long as the hash. Signing
  // overwrites the altered `sig` from above.
  HmacKey rfc({reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size()});
  rfc.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, sig);
  EXPECT_EQ(to_hex({sig, sig + 32}),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The SHA-384 suite's labels, against HKDF-Expand-Label over Python's hmac module.
TEST(KeySchedule, Aes256GcmLabelsExpandOverSha384) {
  // The secret is the bytes 0 to 47, the length of a SHA-384 output. The "quic ku" result is 48
  // bytes for the same reason: it becomes the next secret.
  std::vector<std::uint8_t> secret(48);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* label;
    std::size_t len;
    const char* want;
  } cases[] = {
      {"quic key", 32, "95c517eea81b6469ff8f27a065fd04c1a27b3023591b93e273a9df5f921d1f68"},
      {"quic iv", 12, "a8d8316bf5bb0bbfa74cbf17"},
      {"quic ku", 48,
       "d21f524277390ba96b86484d9c687f850f1e4d1f997033bb"
       "a06051129179a762a94067d065f3f715e83d65a7bf8c79b9"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.len);
    hkdf_expand_label(CipherSuite::Aes256Gcm, secret, c.label, out);
    EXPECT_EQ(to_hex(out), c.want) << c.label;
  }
}

TEST(HandshakeTokenKey, SealsAndOpensUnderTheSameRandomOnly) {
  std::uint8_t prk[32] = {9};
  HandshakeTokenKey key(prk);
  const std::uint8_t r1[16] = {1}, r2[16] = {2};
  std::vector<std::uint8_t> buf = {10, 20, 30};
  ASSERT_TRUE(key.seal(r1, buf));
  // Sealing grows the buffer in place by a 16-byte tag: 3 + 16 = 19.
  EXPECT_EQ(buf.size(), 19u);
  // The attempt with the wrong random value works on a copy, which keeps `buf` intact for the
  // proper open below.
  auto other = buf;
  EXPECT_FALSE(key.open(r2, other));
  auto opened = key.open(r1, buf);
  ASSERT_TRUE(opened);
  // The opened range covers the three plaintext bytes without the tag.
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()),
            (std::vector<std::uint8_t>{10, 20, 30}));
  // One byte less than a tag: the input is refused, not treated as an empty token.
  std::vector<std::uint8_t> short_buf(15);
  EXPECT_FALSE(key.open(r1, short_buf));
}

}  // namespace
}  // namespace quorel_proto::crypto
