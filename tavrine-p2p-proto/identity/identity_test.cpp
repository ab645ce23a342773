/*
 * Checks the identity code from hex text and raw bytes up to the TOML table. Published Ed25519
 * vectors anchor the key derivation, and the later tests reuse the first vector's seed and public
 * key as a known good pair. The table tests go through one helper that parses a document and
 * deserializes its identity entry, and they compare exact messages, positions and warnings.
 * Changing the wording of an error or the order of its checks therefore shows up here.
 */
#include "tavrine-p2p-proto/identity/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <vector>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p_proto::identity {
namespace {

// Decodes 64 hex digits by borrowing the public key parser, for seeds as well as for keys. A fatal
// ASSERT cannot be used in a function that returns a value, so bad text records a failure and
// yields zero bytes.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  auto pk = PubKey::from_str(hex);
  EXPECT_TRUE(pk.has_value()) << hex;
  return pk ? pk->bytes() : std::array<std::uint8_t, 32>{};
}

using tavrine_p2p_proto::testing::LogCapture;

// RFC 8032 section 7.1: secret keys (seeds) and their public keys.
TEST(Identity, KeypairFromSeedMatchesRfc8032Vectors) {
  struct Vector {
    const char* seed;
    const char* pk;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
  };
  for (const auto& v : vectors) {
    auto pair = keypair_from_seed(bytes32(v.seed));
    // The pair is the 32-byte seed followed by its 32-byte public key, so its hex form is the two
    // vector strings joined, 128 digits in all.
    EXPECT_EQ(hex_encode_lower(pair), std::string(v.seed) + v.pk);
    Identity id = Identity::from_keypair(pair);
    EXPECT_EQ(id.pk.to_string(), v.pk);
    EXPECT_FALSE(id.pow);
  }
}

TEST(Identity, KeyTextForms) {
  const std::string lower = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = lower;
  // The cast to unsigned char keeps the argument in the range toupper accepts, since plain char
  // may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto pk = PubKey::from_str(upper);
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->to_string(), lower);

  // Each text is given to both parsers. An empty secret_error means that the text must parse as a
  // secret key. Length is checked before digits: "g" plus 63 digits has the 64 characters of a
  // public key, so that parser names character 103 ('g'), while the secret key parser wants 128
  // and reports the length. The doubled key has 128 digits and is accepted although its halves are
  // not a matching pair; that check belongs to deserialize.
  struct Case {
    std::string text;
    std::string pub_error;
    std::string secret_error;
  } cases[] = {
      {lower.substr(1), "Invalid hex string: Invalid hex string length",
       "Invalid hex string: Invalid hex string length"},
      {lower + "a", "Invalid hex string: Invalid hex string length",
       "Invalid hex string: Invalid hex string length"},
      {lower + lower, "Invalid hex string: Invalid hex string length", ""},
      {"g" + lower.substr(1), "Invalid hex string: Invalid hex character: 103",
       "Invalid hex string: Invalid hex string length"},
      {lower.substr(0, 60) + "0g1a", "Invalid hex string: Invalid hex character: 103",
       "Invalid hex string: Invalid hex string length"},
      // both digits of a pair bad: the first one is named
      {lower.substr(0, 10) + "zg" + lower.substr(12),
       "Invalid hex string: Invalid hex character: 122",
       "Invalid hex string: Invalid hex string length"},
      {"", "Invalid hex string: Invalid hex string length",
       "Invalid hex string: Invalid hex string length"},
  };
  for (const auto& c : cases) {
    auto p = PubKey::from_str(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.pub_error) << c.text;
    auto s = SecretKey::from_str(c.text);
    if (c.secret_error.empty()) {
      EXPECT_TRUE(s) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().message(), c.secret_error);
    }
  }
  // 64 digits, the "G" and 63 more make 128 characters, so the length check passes and the digit
  // check is reached. The character is reported as given, 71 for upper-case "G", not 103.
  auto bad_secret = SecretKey::from_str(lower + "G" + lower.substr(1));
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error().message(), "Invalid hex string: Invalid hex character: 71");
}

TEST(Identity, PubKeyFromTrailingBytes) {
  std::vector<std::uint8_t> bytes(44);
  // Each byte holds its own index, so the bytes of a result show where it was cut: from 44 bytes
  // the last 32 start at 44 - 32 = 12 and end at 43.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto short_key = pub_key_from_trailing_bytes(std::span(bytes).first(31));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "Invalid key length");
  // Exactly 32 bytes is the smallest accepted input, and the key is then the whole of it.
  auto exact = pub_key_from_trailing_bytes(std::span(bytes).first(32));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes()[0], 0);
  auto spki = pub_key_from_trailing_bytes(bytes);
  ASSERT_TRUE(spki);
  EXPECT_EQ(spki->bytes()[0], 12);
  EXPECT_EQ(spki->bytes()[31], 43);
}

TEST(Identity, Pkcs8IsTheFixedPrefixAndTheSeed) {
  auto seed = bytes32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto doc = ed25519_seed_to_pkcs8(seed);
  // The prefix is 16 bytes (32 hex digits) and the seed 32, which gives the 48-byte document size
  // expected further down.
  EXPECT_EQ(hex_encode_lower(doc), "302e020100300506032b657004220420" + hex_encode_lower(seed));
}

TEST(Identity, DerivedUdpPortIsStableAndInRange) {
  // The value is fixed across runs and machines; the interop test checks it against an
  // independent SipHash-1-3 for many keys.
  PubKey zero;
  EXPECT_EQ(derive_udp_port(zero), derive_udp_port(zero));
  for (int i = 0; i < 500; ++i) {
    Identity id = Identity::generate();
    std::uint16_t port = derive_udp_port(id.pk);
    // The bounds follow from 22528 plus a remainder modulo 43007: the smallest result is 22528 + 0
    // and the largest 22528 + 43006 = 65534.
    EXPECT_GE(port, 22528);
    EXPECT_LE(port, 65534);
  }
  // The same key under two different pairs of hash arguments must give different hashes, which
  // shows that those arguments take part in the result.
  EXPECT_NE(hash_pub_key(zero, 1, 2), hash_pub_key(zero, 3, 4));
}

TEST(Identity, GeneratedIdentityIsAConsistentKeyPair) {
  Identity a = Identity::generate();
  Identity b = Identity::generate();
  EXPECT_NE(a.pk, b.pk);
  auto pair = keypair_from_seed(a.sk.seed());
  // The secret key holds the full 64 bytes, seed and public half, so deriving the pair again from
  // the seed must reproduce it exactly.
  EXPECT_EQ(a.sk.bytes(), pair);
  EXPECT_EQ(a.pk, a.sk.public_key());
  EXPECT_FALSE(a.pow);
  auto doc = ed25519_seed_to_pkcs8(a.sk.seed());
  EXPECT_EQ(doc.size(), 48u);
  // The last 32 bytes of the document are compared with the first 32 of the secret key, which are
  // the seed.
  EXPECT_TRUE(std::equal(doc.end() - 32, doc.end(), a.sk.bytes().begin()));
}

// kSeed and kPk belong together. kOtherPk is a valid key of a different seed, for cases where the
// halves or the claimed key must disagree.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPk = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kOtherPk = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The text needs a top-level identity entry, because get returns a null pointer for an absent key
// and the result is dereferenced. The entry may be of any TOML type; deserialize is what rejects
// the wrong ones.
std::expected<Identity, IdentityReadError> read(const std::string& toml_text) {
  auto doc = toml::parse(toml_text);
  return Identity::deserialize(*doc.get("identity"));
}

TEST(Identity, ReadsAndWritesTheIdentityTable) {
  // Capturing starts before the first read, so the later counts cover every read in this test.
  LogCapture logs;
  auto id = read("[identity]\nsk = \"" + kSeed + kPk + "\"\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pk.to_string(), kPk);
  EXPECT_FALSE(id->pow);
  EXPECT_EQ(id->serialize(), "sk = \"" + kSeed + kPk + "\"\n");
  EXPECT_TRUE(logs.lines().empty());

  // An unknown key is skipped without an error, and the order of the input does not matter: pow
  // stands before sk here but is written after it.
  auto with_pow = read("[identity]\npow = 7\nunknown = [1, 2]\nsk = \"" + kSeed + kPk + "\"\n");
  ASSERT_TRUE(with_pow);
  EXPECT_EQ(with_pow->pow, 7u);
  EXPECT_EQ(with_pow->serialize(), "sk = \"" + kSeed + kPk + "\"\npow = 7\n");

  // A matching pk is accepted silently; a differing one is ignored with one warning.
  ASSERT_TRUE(read("[identity]\nsk = \"" + kSeed + kPk + "\"\npk = \"" + kPk + "\"\n"));
  EXPECT_TRUE(logs.lines().empty());
  auto claimed = read("[identity]\nsk = \"" + kSeed + kPk + "\"\npk = \"" + kOtherPk + "\"\n");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->pk.to_string(), kPk);
  // The claimed key is not carried along: writing the identity back gives sk alone, so reading
  // that output again would not warn.
  EXPECT_EQ(claimed->serialize(), "sk = \"" + kSeed + kPk + "\"\n");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            " WARN tavrine_p2p_proto::identity: identity carries a public key that "
                            "does not match its secret key; the derived key is used and the one in "
                            "the payload is ignored claimed=\"" +
                            kOtherPk + "\" derived=\"" + kPk + "\""));
}

TEST(Identity, RefusesBadIdentityTables) {
  // Positions count from 1 and point at the offending value: after "sk = " that is column 6, after
  // "pow = " column 7, after "identity = " column 12. A missing sk has no value to point at, so
  // the position is that of the table, 1:1 for its header. A date in place of the table is
  // reported as lacking sk, not as a wrong type.
  struct Case {
    std::string doc;
    std::string message;
    std::uint32_t line, column;
  } cases[] = {
      {"[identity]\npow = 1\n", "missing field `sk`", 1, 1},
      {"identity = 5\n", "invalid type: integer `5`, expected struct IdentityHelper", 1, 12},
      {"identity = \"x\"\n", "invalid type: string \"x\", expected struct IdentityHelper", 1, 12},
      {"identity = [1]\n", "invalid type: array, expected struct IdentityHelper", 1, 12},
      {"identity = 1979-05-27T07:32:00Z\n", "missing field `sk`", 1, 12},
      {"[identity]\nsk = \"" + kSeed + "\"\n", "Invalid hex string: Invalid hex string length", 2,
       6},
      {"[identity]\nsk = 12\n", "invalid type: integer `12`, expected a string", 2, 6},
      {"[identity]\nsk = \"" + kSeed + kPk + "\"\npk = \"" + kPk.substr(1) + "\"\n",
       "Invalid hex string: Invalid hex string length", 3, 6},
      {"[identity]\nsk = \"" + kSeed + kPk + "\"\npow = -1\n",
       "invalid value: integer `-1`, expected u64", 3, 7},
      {"[identity]\nsk = \"" + kSeed + kPk + "\"\npow = \"7\"\n",
       "invalid type: string \"7\", expected u64", 3, 7},
      // the public half is not the seed's public key
      {"[identity]\nsk = \"" + kSeed + kOtherPk + "\"\n",
       "secret key is inconsistent: its public half " + kOtherPk + " is not the public key " + kPk +
           " of its seed",
       2, 6},
  };
  for (const auto& c : cases) {
    auto id = read(c.doc);
    ASSERT_FALSE(id) << c.doc;
    EXPECT_EQ(id.error().message, c.message) << c.doc;
    EXPECT_EQ(id.error().line, c.line) << c.doc;
    EXPECT_EQ(id.error().column, c.column) << c.doc;
  }
}

}  // namespace
}  // namespace tavrine_p2p_proto::identity
