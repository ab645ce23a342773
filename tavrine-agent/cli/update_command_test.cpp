#include <gtest/gtest.h>

#include "tavrine-agent/cli/bodies.hpp"

namespace tavrine_agent::cli {
namespace {

using K = UpdateTarget::Kind;

TEST(DecideUpdateTarget, Table) {
  struct Case {
    std::optional<std::string> pinned, offered;
    bool reinstall;
    UpdateTarget want;
  };
  const Case cases[] = {
      {"1.5.0", "9.0.0", false, {K::Install, "1.5.0"}},
      {"1.4.0", std::nullopt, false, {}},
      {"1.4.0", std::nullopt, true, {K::Reinstall, "1.4.0"}},
      {std::nullopt, std::nullopt, true, {}},
      {std::nullopt, "1.5.0", false, {K::Install, "1.5.0"}},
      {std::nullopt, "1.3.0", false, {K::Install, "1.3.0"}},  // versions are not ordered
      {std::nullopt, "1.4.0", false, {}},
      {std::nullopt, "1.4.0", true, {K::Reinstall, "1.4.0"}},
      {"v1.4.0", std::nullopt, false, {K::Install, "v1.4.0"}},
      {"1.4.0 ", std::nullopt, false, {K::Install, "1.4.0 "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_update_target(c.pinned, c.offered, "1.4.0", c.reinstall), c.want)
        << c.pinned.value_or("-") << " " << c.offered.value_or("-") << " " << c.reinstall;
  }
}

}  // namespace
}  // namespace tavrine_agent::cli
