#include "base/fatal.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FatalDeathTest, PrintsTheMessageAndAborts) {
  EXPECT_DEATH(fatal("endpoint state lock poisoned"), "^endpoint state lock poisoned\n$");
  EXPECT_DEATH(fatal("control message buffer too small. Required: {}, Available: {}", 130, 128),
               "^control message buffer too small. Required: 130, Available: 128\n$");
  // Braces in a plain message are not format fields.
  EXPECT_DEATH(fatal(std::string_view("{}")), "^\\{\\}\n$");
}

TEST(FatalDeathTest, LongMessagesArriveWhole) {
  const std::string msg = "begin" + std::string(5000, 'x') + "end";
  EXPECT_DEATH(fatal(msg), "^beginx+end\n$");
}

}  // namespace
}  // namespace base
