#include "tavrine-agent/grpc/bundle_handlers.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::grpc {
namespace bundle_handlers_test {

namespace fs = std::filesystem;
using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::StreamItem;
using namespace std::chrono_literals;

// The caller's request stream: what the test sends, until it lets go of the sender.
class RequestStream final : public MessageStream {
 public:
  explicit RequestStream(runtime::mpsc::Receiver<StreamItem> rx) : rx_(std::move(rx)) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    return rx_.poll_recv(cx);
  }

 private:
  runtime::mpsc::Receiver<StreamItem> rx_;
};

struct NextItem {
  MessageStream* stream;
  runtime::Poll<std::optional<StreamItem>> poll(runtime::Context& cx) {
    return stream->poll_next(cx);
  }
};

// A capture on the virtual clock, its events read as they come.
struct Capture {
  runtime::ManualRuntime rt;
  agent::config::testing::TempDir dir;
  std::shared_ptr<logging::CaptureLog> log;
  std::optional<runtime::mpsc::Sender<StreamItem>> requests;
  std::shared_ptr<std::vector<av1::BundleEvent>> events =
      std::make_shared<std::vector<av1::BundleEvent>>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

  explicit Capture(av1::CreateBundleRequest req) {
    auto state = std::make_shared<SharedApiServerState>(ApiServerState{
        agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
        dir.path() / "config.toml", dir.path() / "auth.token", std::nullopt});
    auto service = std::make_shared<ApiService>(
        ApiService{dir.path() / "tavrine", state, dir.path() / "auth.token", {}});
    agent::bundle::CaptureHook hook{
        [this](std::shared_ptr<logging::CaptureLog> l,
               std::string_view) -> std::expected<void, logging::LogCaptureError> {
          log = std::move(l);
          return {};
        },
        [this] { return log; }};
    BundleService svc(service, nullptr, std::move(hook));
    auto [tx, rx] = runtime::mpsc::channel<StreamItem>(4);
    auto stream = std::make_unique<RequestStream>(std::move(rx));
    auto op = svc.create_bundle(StreamingRequest{{}, std::move(stream)});
    requests.emplace(std::move(tx));
    auto sending = requests->send(StreamItem(AnyMessage::from(std::move(req))));
    (void)rt.block_on(std::move(sending));
    auto result = rt.block_on(runtime::poll_fn([&](runtime::Context& cx) { return op->poll(cx); }));
    EXPECT_TRUE(result.has_value());
    rt.spawn([](std::unique_ptr<MessageStream> replies, auto events,
                auto ended) -> runtime::Task<void> {
        for (;;) {
          auto item = co_await NextItem{replies.get()};
          if (!item) break;
          EXPECT_TRUE(*item) << item->error().display();
          if (!*item) break;
          events->push_back(*(*item)->template as<av1::BundleEvent>());
        }
        *ended = true;
      }(std::move(result->stream), events, ended))
        .detach();
    rt.run_until_stalled();
  }

  std::vector<av1::BundleProgress> progress() const {
    std::vector<av1::BundleProgress> out;
    for (const auto& e : *events)
      if (auto* p = std::get_if<av1::BundleProgress>(&e.event)) out.push_back(*p);
    return out;
  }
  bool created() const {
    return !events->empty() && std::holds_alternative<av1::BundleCreated>(events->back().event);
  }
};

av1::CreateBundleRequest request(std::uint64_t seconds, bool rolling) {
  av1::CreateBundleRequest req;
  req.duration_seconds = seconds;
  req.rolling = rolling;
  req.include = {"status", "logs"};
  return req;
}

// One progress event a second from the start, its elapsed time that second; a snapshot every
// 5 s from the start; at the duration one last progress event and the bundle.
TEST(CreateBundle, ProgressEverySecondSnapshotsEveryFiveUntilTheDuration) {
  Capture c(request(12, false));
  c.rt.advance(500ms);
  for (std::uint64_t second = 0; second < 12; ++second) {
    SCOPED_TRACE(second);
    auto p = c.progress();
    ASSERT_EQ(p.size(), second + 1);
    EXPECT_EQ(p.back().elapsed_seconds, second);
    // On the fifth seconds the snapshot and the progress tick are due together.
    if (second % 5 != 0) {
      EXPECT_EQ(p.back().status_snapshots, second / 5 + 1);
    }
    EXPECT_FALSE(c.created());
    c.rt.advance(1s);
  }
  // 12.5 s: the duration has passed.
  c.rt.run_until_stalled();
  ASSERT_TRUE(c.created());
  auto p = c.progress();
  // The deadline and the twelfth second's tick are due together: either may come first.
  ASSERT_GE(p.size(), 13u);
  ASSERT_LE(p.size(), 14u);
  EXPECT_EQ(p.back().elapsed_seconds, 12u);
  EXPECT_EQ(p.back().status_snapshots, 3u);  // at 0, 5 and 10 s
  EXPECT_TRUE(*c.ended);
  const auto& made = std::get<av1::BundleCreated>(c.events->back().event);
  EXPECT_TRUE(fs::exists(made.path));
  EXPECT_EQ(fs::file_size(made.path), made.size);
}

// A rolling capture has no end of its own: it runs until the caller closes its request stream,
// then sends one last progress event and the bundle.
TEST(CreateBundle, RollingCaptureEndsOnlyWhenTheCallerStops) {
  Capture c(request(10, true));
  c.rt.advance(300s);
  EXPECT_EQ(c.progress().size(), 301u);
  EXPECT_FALSE(c.created());
  c.requests.reset();
  c.rt.run_until_stalled();
  ASSERT_TRUE(c.created());
  auto p = c.progress();
  ASSERT_EQ(p.size(), 302u);
  EXPECT_EQ(p.back().elapsed_seconds, 300u);
  // The window keeps the snapshots of the last 10 s: those of 295 and 300 s.
  EXPECT_EQ(p.back().status_snapshots, 2u);
  EXPECT_TRUE(*c.ended);
}

}  // namespace bundle_handlers_test
}  // namespace tavrine_agent::grpc
