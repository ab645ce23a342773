#include "tavrine-agent/network/credentials.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::network::credentials {
namespace {

TEST(Credentials, RedactsWhatAParserWouldReadAsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pass@defs.example.com:8443/n.toml",
       "https://****@defs.example.com:8443/n.toml"},
      {"https://user@defs.example.com/n", "https://****@defs.example.com/n"},
      {"https://a@b:c@defs.example.com/n", "https://****@defs.example.com/n"},
      {"https://defs.example.com/a@b", "https://defs.example.com/a@b"},
      {"defs.example.com", "defs.example.com"},
      {"file:n@x", "file:n@x"},
      {"https://defs.example.com/n", "https://defs.example.com/n"},
      // Forms the textual scan alone would let through.
      {"https:\\\\u:p@h.example.com\\n", "https://****@h.example.com/n"},
      {"https://u:pa/ss@h.example.com/n", "https://****@h.example.com/n"},
      {"https://u:a?b@h.example.com/", "https://****@h.example.com/"},
      {"https://u:a#b@h.example.com/", "https://****@h.example.com/"},
      {"https://u:p%2Fq@h.example.com/n", "https://****@h.example.com/n"},
      // Not a URL at all: masked textually up to the last "@" of the authority.
      {"https://u:p@h:99999/n", "https://****@h:99999/n"},
      {"x://u:p@", "x://****@"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
}

TEST(Credentials, StripsCredentialsAndKeepsTheFullText) {
  auto url = *base::Url::parse("https://user:pass@defs.example.com/n");
  auto [bare, full] = url_without_credentials(url);
  EXPECT_EQ(bare.href(), "https://defs.example.com/n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->expose(), "https://user:pass@defs.example.com/n");

  auto [same, none] = url_without_credentials(*base::Url::parse("https://@defs.example.com/n"));
  EXPECT_EQ(same.href(), "https://defs.example.com/n");
  EXPECT_FALSE(none);

  auto [no_user, text] =
      url_without_credentials(*base::Url::parse("https://:pw@defs.example.com/n"));
  EXPECT_EQ(no_user.href(), "https://defs.example.com/n");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->expose(), "https://:pw@defs.example.com/n");
}

TEST(Credentials, MasksBothParts) {
  EXPECT_EQ(mask_url_credentials(*base::Url::parse("https://u:p@h.example.com/")),
            "https://****:****@h.example.com/");
  EXPECT_EQ(mask_url_credentials(*base::Url::parse("https://u@h.example.com/")),
            "https://****:****@h.example.com/");
  EXPECT_EQ(mask_url_credentials(*base::Url::parse("https://h.example.com/")),
            "https://h.example.com/");
}

}  // namespace
}  // namespace tavrine_agent::network::credentials
