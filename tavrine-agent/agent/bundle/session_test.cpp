#include "tavrine-agent/agent/bundle/session.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "tavrine-agent/agent/bundle/bundle_testing.hpp"
#include "tavrine-agent/agent/bundle/sections.hpp"
#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace session_test {

namespace fs = std::filesystem;
using config::testing::TempDir;
using namespace std::chrono_literals;

using bundle_testing::run;

config::AgentConfig agent_config() {
  auto id = tavrine_p2p_proto::identity::Identity::generate();
  auto c = config::AgentConfig::deserialize("[identity]\nsk = \"" +
                                            base::hex_encode_lower(id.sk.bytes()) + "\"\n");
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

// The capture log comes in through the hook, as the logging facility hands it lines.
struct FakeLogging {
  std::shared_ptr<logging::CaptureLog> log;
  CaptureHook hook() {
    return CaptureHook{[this](std::shared_ptr<logging::CaptureLog> l,
                              std::string_view) -> std::expected<void, logging::LogCaptureError> {
                         log = std::move(l);
                         return {};
                       },
                       [this] { return log; }};
  }
};

// Every 5 s for 25 s a log line and a snapshot, then the end: a rolling capture of 10 s keeps
// what the last 10 s wrote (the log in whole segments as long as the window), a continuous one
// everything.
TEST(CaptureSession, RollingModeKeepsOnlyTheLastWindow) {
  struct Case {
    CaptureMode mode;
    std::vector<int> kept;  // the seconds whose line and snapshot are in the bundle
  } cases[] = {
      {CaptureMode::Rolling, {20, 25}},
      {CaptureMode::Continuous, {0, 5, 10, 15, 20, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == CaptureMode::Rolling ? "rolling" : "continuous");
    TempDir dir;
    base::ManualClock clock;
    FakeLogging logging;
    CaptureOptions options;
    options.duration = 10s;
    options.mode = c.mode;
    options.include = *parse_bundle_include("status,logs");
    auto session = CaptureSession::start(dir.path() / "tavrine", options, logging.hook(), clock);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(logging.log);
    for (int t = 0; t <= 25; t += 5) {
      if (t) clock.advance(5s);
      logging::write_capture(*logging.log, fmt::format("line at {}\n", t));
      ASSERT_TRUE((*session)->write_status_snapshot(fmt::format("snapshot at {}\n", t)));
    }
    auto progress = (*session)->progress();
    EXPECT_EQ(progress.elapsed_seconds, 25u);
    EXPECT_EQ(progress.log_lines, c.kept.size());
    EXPECT_EQ(progress.status_snapshots, c.kept.size());

    auto created = (*session)->finish({agent_config(), dir.path() / "config.toml", std::nullopt});
    ASSERT_TRUE(created) << created.error().display();
    std::string zip = created->path.string();
    std::string lines, snapshots;
    for (int t : c.kept) {
      lines += fmt::format("line at {}\n", t);
      snapshots += fmt::format("snapshot at {}\n", t);
    }
    EXPECT_EQ(run("unzip -p '" + zip + "' logs/capture.log"), lines);
    EXPECT_EQ(run("unzip -p '" + zip + "' 'status/*'"), snapshots);
    // The snapshots keep their numbers: the newest is the sixth, whatever was dropped.
    EXPECT_THAT(run("unzip -Z1 '" + zip + "'"), ::testing::HasSubstr("status/0006_"));
    auto manifest = nlohmann::json::parse(run("unzip -p '" + zip + "' manifest.json"));
    EXPECT_EQ(manifest["capture"]["mode"],
              c.mode == CaptureMode::Rolling ? "rolling" : "continuous");
    EXPECT_EQ(manifest["contents"]["status_snapshots"], c.kept.size());
    EXPECT_EQ(manifest["contents"]["log_lines"], c.kept.size());
    // Nothing of the capture is left beside the bundle.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / "tavrine"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{created->path.filename().string()});
  }
}

}  // namespace session_test
}  // namespace tavrine_agent::agent::bundle
