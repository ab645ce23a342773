#include "tavrine-agent/agent/bundle/scrub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

using base::Base64Alphabet;
using base::Base64Padding;
using config::testing::TempDir;
using config::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> forms(std::span<const std::uint8_t> b) {
  return {base::base64_encode(b, Base64Alphabet::kStandard, Base64Padding::kPadded),
          base::base64_encode(b, Base64Alphabet::kStandard, Base64Padding::kNone),
          base::base64_encode(b, Base64Alphabet::kUrlSafe, Base64Padding::kPadded),
          base::base64_encode(b, Base64Alphabet::kUrlSafe, Base64Padding::kNone),
          base::hex_encode_lower(b),
          base::hex_encode_upper(b)};
}

config::AgentConfig agent_config() {
  auto id = tavrine_p2p_proto::identity::Identity::generate();
  auto c = config::AgentConfig::deserialize(
      "[identity]\nsk = \"" + base::hex_encode_lower(id.sk.bytes()) +
      "\"\n\n[[network]]\nconfig_url = \"https://netuser1:pa%24%24word9@defs.example.com/n\"\n"
      "\n[[network]]\nconfig_url = \"https://onlyusr@defs.example.com/m\"\n"
      "\n[[network]]\nconfig_url = \"https://ab:short7x@defs.example.com/k\"\n"
      "\n[controller]\nshared_secret = \"c2hhcmVkLXNlY3JldC12YWx1ZQ==\"\n"
      "\n[bundle]\ntoken = \"upload-token-abcdef\"\n");
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

// Every spelling of every secret the configuration holds is gone from a line; what is not a
// secret (the public half of the key, short passwords) stays.
TEST(SecretScrubber, RemovesEveryFormOfEverySecret) {
  auto config = agent_config();
  SecretScrubber s = build_bundle_scrubber(config);
  std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";  // 48 hex digits
  s.add_secret(token + "\n");
  const auto& sk = config.identity.sk.bytes();
  std::vector<std::string> secrets = forms(sk);
  secrets.push_back(token);
  for (auto& f : forms(bytes_of(token))) secrets.push_back(f);
  for (auto& f : forms(*base::hex_decode(token))) secrets.push_back(f);
  for (std::string_view text : {"c2hhcmVkLXNlY3JldC12YWx1ZQ==", "upload-token-abcdef", "netuser1",
                                "pa$$word9", "pa%24%24word9"}) {
    secrets.emplace_back(text);
    for (auto& f : forms(bytes_of(text))) secrets.push_back(f);
  }
  for (const auto& secret : secrets) {
    std::string line = "before " + secret + " after\n";
    EXPECT_EQ(redact_secrets(s, line), "before [REDACTED] after\n") << secret;
  }
  std::string public_half = base::hex_encode_lower(std::span(sk).subspan(32));
  std::string kept = "pk " + public_half + " onlyusr short7x\n";
  EXPECT_EQ(redact_secrets(s, kept), kept);
  // The decoded bytes of a Base64 shared secret are not looked for.
  EXPECT_EQ(redact_secrets(s, "shared-secret-value"), "shared-secret-value");
}

TEST(SecretScrubber, ShortCandidatesAndOverlapsAndPlainText) {
  SecretScrubber s;
  s.add_secret("seven77");
  s.add_secret("eight888");
  s.insert_secret("eight888-longer");
  EXPECT_EQ(redact_secrets(s, "seven77 eight888 eight888-longer"), "seven77 [REDACTED] [REDACTED]");
  std::string plain = "nothing \xff here";
  EXPECT_EQ(redact_secrets(s, plain), plain);
}

TEST(SecretScrubber, CopiesFilesLineByLine) {
  TempDir dir;
  SecretScrubber s;
  s.add_secret("secret-one-1");
  auto path = dir.path() / "log.txt";
  std::string big(20000, 'x');
  write_file(path, "a secret-one-1\nbad \xff byte secret-one-1\n" + big + "secret-one-1");
  std::string out;
  auto sink = [&](std::string_view line) {
    out.append(line);
    return true;
  };
  ASSERT_TRUE(copy_file_scrubbed(path, sink, s));
  EXPECT_EQ(out, "a [REDACTED]\nbad \xEF\xBF\xBD byte [REDACTED]\n" + big + "[REDACTED]");
  out.clear();
  EXPECT_TRUE(copy_file_scrubbed(dir.path() / "gone.txt", sink, s));
  EXPECT_EQ(out, "");
  auto failing = copy_file_scrubbed(
      path, [](std::string_view) { return false; }, s);
  EXPECT_FALSE(failing);
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
