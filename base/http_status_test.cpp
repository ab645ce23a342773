#include "base/http_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpStatusText, CodeAndStandardPhraseOrUnknown) {
  struct Case {
    long code;
    std::string text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {402, "402 Payment Required"},
      {404, "404 Not Found"},
      {425, "425 Too Early"},
      {511, "511 Network Authentication Required"},
      {0, "0 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::http_status_text(c.code), c.text) << c.code;
}

}  // namespace
