// Identity against independent implementations: openssl reads our PKCS#8 document, and Python's
// own SipHash-1-3 (its bytes hash under PYTHONHASHSEED=0) gives the derived UDP port.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p-proto/testing_subprocess.hpp"

namespace tavrine_p2p_proto::identity {
namespace {

using tavrine_p2p_proto::testing::run_program;

// Openssl acts as the second implementation: it reads the private document written here, derives
// the public key itself and writes that key out for comparison with id.pk. Five fresh keys are
// tried, so agreement does not hang on one seed.
TEST(IdentityInterop, OpensslDerivesTheSamePublicKeyFromOurPkcs8) {
  char dir_template[] = "/tmp/tavrine-pkcs8-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  for (int i = 0; i < 5; ++i) {
    Identity id = Identity::generate();
    auto doc = ed25519_seed_to_pkcs8(id.sk.seed());
    std::string in = dir + "/key.der", out = dir + "/pub.der";
    {
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(doc.data()), doc.size());
    }
    auto r = run_program({"/usr/bin/openssl", "pkey", "-inform", "DER", "-in", in, "-pubout",
                          "-outform", "DER", "-out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> spki((std::istreambuf_iterator<char>(f)), {});
    // The DER public key document for Ed25519 is 44 bytes, a 12-byte header and then the 32-byte
    // key, so taking the last 32 bytes replaces a DER parser.
    auto pk = pub_key_from_trailing_bytes(spki);
    ASSERT_TRUE(pk);
    EXPECT_EQ(*pk, id.pk);
    // Both files go before the next round, so a later pass cannot pick up an earlier key, and the
    // directory is empty when rmdir runs, which it requires.
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
  rmdir(dir.c_str());
}

TEST(IdentityInterop, DerivedUdpPortMatchesPythonSipHash13) {
  std::vector<PubKey> keys;
  // The hashed bytes are the key length, 32 (0x20), as a little-endian 64-bit number, followed by
  // the key itself. Python's hash is signed, so % 2**64 first makes it unsigned; % 43007 then
  // leaves 0 to 43006, and adding 22528 gives ports 22528 to 65534.
  std::string script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    pk = bytes.fromhex(line.strip())\n"
      "    print(22528 + hash(b'\\x20' + 7 * b'\\0' + pk) % 2**64 % 43007)\n";
  std::string input;
  for (int i = 0; i < 200; ++i) {
    keys.push_back(Identity::generate().pk);
    input += keys.back().to_string() + "\n";
  }
  // A fixed PYTHONHASHSEED turns off Python's per-process hash randomisation; without it the
  // printed ports would change from run to run.
  auto r = run_program({TAVRINE_PYTHON3, "-c", script}, input, {{"PYTHONHASHSEED", "0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  // The script prints one port per input line, so the answers are matched to the keys by order
  // alone.
  for (const auto& key : keys) {
    unsigned expected = 0;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(derive_udp_port(key), expected) << key.to_string();
  }
}

}  // namespace
}  // namespace tavrine_p2p_proto::identity
