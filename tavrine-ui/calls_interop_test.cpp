// The agent-call tasks and the status watcher against a python3-grpcio stand-in of the agent:
// the requests they send, the notifications and statuses they post, and the watcher's reconnect
// and polling times on a virtual clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/testing/port_child.hpp"
#include "tavrine-agent/grpc/status_convert.hpp"
#include "tavrine-ui/calls.hpp"
#include "tavrine-ui/fixtures.hpp"
#include "tavrine-ui/menus.hpp"
#include "tavrine-ui/watcher.hpp"

namespace tavrine_ui {
namespace {

namespace st = tavrine_agent::agent::status;
using namespace fixtures;

// A temporary folder that is deleted with its contents at the end of the test. Declare it before
// the agent that uses it: locals are destroyed in reverse order, so the agent stops before its
// files go.
class Folder {
 public:
  Folder() {
    char t[] = "/tmp/tavrine-ui-calls.XXXXXX";
    // The template is a local array, but assigning to `path` copies the name out of it.
    path = ::mkdtemp(t);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The stream is a temporary, so it is flushed and closed before the function returns and a reader
// started afterwards finds the whole text.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The stand-in agent with its script; stops when destroyed.
class FakeAgent {
 public:
  // args() runs while `child_` is being initialised, so the script is on disk before the process
  // starts. The token file and the client follow once the port is known.
  FakeAgent(const Folder& dir, const std::string& script_json)
      : dir_(dir), child_(args(dir, script_json)) {
    port = child_.port;
    write_file(dir.path / "auth.token", "tok\n");
    // Dereferences the result of create without a check, so a client that cannot be created is not
    // reported as a test failure here.
    client = std::make_unique<GrpcClient>(
        *GrpcClient::create(dir.path / "auth.token", "tavrine-ui/" + ui_version_text(),
                            "http://127.0.0.1:" + std::to_string(port) + "/"));
  }
  // The calls the agent saw, one JSON text each.
  std::vector<std::string> calls() const {
    // If the agent has logged no call and the file does not exist, the loop reads nothing and the
    // result is empty.
    std::ifstream in(dir_.path / "calls.jsonl");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::uint16_t port = 0;
  std::unique_ptr<GrpcClient> client;

 private:
  // Writes the script first: the agent reads it as it starts.
  static std::vector<std::string> args(const Folder& dir, const std::string& script_json) {
    write_file(dir.path / "script.json", script_json);
    return {TAVRINE_PYTHON3, std::string(TAVRINE_SOURCE_DIR) + "/tavrine-ui/fake_agent.py",
            TAVRINE_PROTO_PY_DIR, (dir.path / "script.json").string(),
            (dir.path / "calls.jsonl").string()};
  }

  // Held by reference for calls(), so the folder must outlive the agent.
  const Folder& dir_;
  base::testing::PortChild child_;
};

// What a task posted: "note TITLE | BODY" and "status" (a snapshot) or "failure TEXT".
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> seen;
  Poster poster() {
    // The returned poster captures `this`, so the recorder must outlive each task that posts
    // through it. The lock allows posts from another thread; event kinds other than the two below
    // are dropped.
    return [this](UiEvent e) {
      std::lock_guard lock(mutex);
      if (auto* n = std::get_if<event::ShowNotification>(&e)) {
        seen.push_back("note " + n->title + " | " + n->body);
      } else if (auto* s = std::get_if<event::Status>(&e)) {
        // A Status event carries either a snapshot or a client error. The snapshot's contents are
        // not recorded, only that one arrived.
        if (auto* err = std::get_if<GrpcClientError>(&s->update)) {
          seen.push_back("failure " + err->to_string());
        } else {
          seen.push_back("status");
        }
      }
    };
  }
};

// Writes the status as encoded protobuf bytes and returns the path, which the scripts name
// wherever the agent is to answer with that status.
std::string status_file(const Folder& dir, const st::AgentStatus& s,
                        std::string name = "status.bin") {
  auto bytes = ::rpc::protobuf::encode_to_vec(tavrine_agent::grpc::status_to_proto(s));
  write_file(dir.path / name, std::string(bytes.begin(), bytes.end()));
  return (dir.path / name).string();
}

using V = std::vector<std::string>;

// Runs each unary task once per scripted outcome and compares everything it posted, in order, then
// looks at what the agent received.
TEST(AgentCalls, SendTheirRequestsAndReportEachOutcome) {
  Folder dir;
  std::string status = status_file(dir, connected());
  // Replies are listed per method in the order the cases below use them: the three StartAgent
  // entries serve "start", "start refused" and "start down". Moving a case changes the reply it
  // gets. The single GetStatus entry answers all the refreshes.
  FakeAgent agent(dir, R"({
    "GetStatus": [{"status": ")" +
                           status + R"("}],
    "StartAgent": [{"success": true}, {"success": false, "message": "Agent is not running\nnow"},
                   {"code": 14, "details": "down"}],
    "EnableNetwork": [{"success": true}, {"success": false, "message": "Failed to enable: no"}],
    "DisableNetwork": [{"code": 14, "details": "down"}],
    "AddNetwork": [{"success": false, "message": "Invalid network URL"}],
    "RemoveNetwork": [{"success": false, "message": "Failed to remove network 'x': gone"}, {"success": true}],
    "Logout": [{"success": false, "message": "first\r\nsecond"}, {"success": true}],
    "CheckUpdate": [{"success": false, "message": ""}, {"success": true, "latest_version": "9.9"}],
    "StartUpdate": [{"success": false, "message": ""}, {"success": true}],
    "SetUiSettings": [{"success": true}]
  })");
  ASSERT_NE(agent.port, 0);
  const GrpcClient& c = *agent.client;
  struct Case {
    const char* name;
    std::function<void(const Poster&)> run;
    V posted;
  };
  // How the client words gRPC status code 14, UNAVAILABLE, with the script's details at the end.
  const std::string down =
      "gRPC request failed: code: 'The service is currently unavailable', message: down";
  // `posted` is the full expected list, so a case also proves what is not posted: "add refused"
  // has no "status" because a failed add does not refresh, while "enable refused" has one.
  Case cases[] = {
      {"start",
       [&](const Poster& p) { run_start_agent(c, p); },
       {"note Agent Started | Agent started successfully"}},
      {"start refused",
       [&](const Poster& p) { run_start_agent(c, p); },
       {"note Failed to Start Agent | Agent is not running\nnow"}},
      {"start down",
       [&](const Poster& p) { run_start_agent(c, p); },
       {"note Failed to Start Agent | " + down}},
      {"enable",
       [&](const Poster& p) { run_enable_network(c, p, "https://n/", "Lab"); },
       {"note Lab | Network enabled successfully", "status"}},
      // A reply that says the operation failed is a failure, never a success.
      {"enable refused",
       [&](const Poster& p) { run_enable_network(c, p, "https://n/", "Lab"); },
       {"note Lab | Failed to Enable Network: Failed to enable: no", "status"}},
      {"disable down",
       [&](const Poster& p) { run_disable_network(c, p, "https://n/", "Lab"); },
       {"note Lab | Failed to Disable Network: " + down, "status"}},
      {"add refused",
       [&](const Poster& p) { run_add_network(c, p, "https://u:pw@h/n", "https://****:****@h/n"); },
       {"note https://****:****@h/n | Failed to Add Network: Invalid network URL"}},
      {"remove refused",
       [&](const Poster& p) { run_remove_network(c, p, "https://n/"); },
       {"note Failed to Remove Network | Failed to remove network 'x': gone"}},
      {"remove",
       [&](const Poster& p) { run_remove_network(c, p, "https://n/"); },
       {"note Network Removed | Network removed successfully", "status"}},
      {"logout refused",
       [&](const Poster& p) { run_logout(c, p); },
       {"note Failed to Log out | first\r"}},
      {"logout",
       [&](const Poster& p) { run_logout(c, p); },
       {"note Log out | Successfully logged out", "status"}},
      {"check refused",
       [&](const Poster& p) { run_check_update(c, p); },
       {"note Tavrine Update | Update check failed: the check reported no version"}},
      // The reply's own version is never shown: the refreshed status offers none.
      {"check",
       [&](const Poster& p) { run_check_update(c, p); },
       {"status", "note Tavrine Update | You are using the latest version."}},
      {"start update refused",
       [&](const Poster& p) { run_start_update(c, p); },
       {"note Tavrine Update | Failed to start update: "}},
      {"start update", [&](const Poster& p) { run_start_update(c, p); }, {"status"}},
      {"ui settings", [&](const Poster&) { run_set_ui_settings(c, false); }, {}},
  };
  // Each case gets a fresh recorder. The tasks run to their end on this thread, so `seen` can be
  // read without the lock.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder r;
    k.run(r.poster());
    EXPECT_EQ(r.seen, k.posted);
  }
  // What reached the agent: the requests' fields as sent, the token and the UI's version.
  auto calls = agent.calls();
  // Searches the raw JSON lines, so the expected fragments depend on the order and spacing in
  // which the agent writes its keys.
  auto has = [&](std::string_view text) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  // The agent gets the URL with its real user and password, although the notification for the same
  // call shows them masked.
  EXPECT_TRUE(has(R"("method": "AddNetwork", "authorization": "Bearer tok", "ui_version": ")" +
                  ui_version_text() + R"(", "request": {"config_url": "https://u:pw@h/n"}})"));
  EXPECT_TRUE(has(R"("method": "SetUiSettings", "authorization": "Bearer tok")"));
  EXPECT_TRUE(has(R"("method": "Logout", "authorization": "Bearer tok", "ui_version": ")" +
                  ui_version_text() + R"(", "request": {}})"));  // force false
}

TEST(AgentCalls, ATokenThatCannotBeReadFailsBeforeAnyCall) {
  Folder dir;
  FakeAgent agent(dir, R"({"StartAgent": [{"success": true}]})");
  // Replaces the token after the client was built, and the call still fails on it, so the file is
  // read at call time. The newline in the middle is what makes it invalid; the usual "tok\n" with
  // one at the end is accepted.
  write_file(dir.path / "auth.token", "to\nken\n");
  Recorder r;
  run_start_agent(*agent.client, r.poster());
  EXPECT_EQ(r.seen, V{"note Failed to Start Agent | Failed to read token file: authentication "
                      "token contains invalid characters"});
  // The failure arises in the client, so the agent must have seen no request.
  EXPECT_TRUE(agent.calls().empty());
}

// Three logins against one script, one stream each: a success, a URL that may not be opened
// followed by a refusal, and a stream that stops after its pending event.
TEST(AgentCalls, LoginOpensOnlyWebPagesAndReportsItsEnd) {
  Folder dir;
  std::string status = status_file(dir, connected());
  FakeAgent agent(dir, R"({
    "GetStatus": [{"status": ")" +
                           status + R"("}],
    "Login": [
      {"events": [{"pending": {"verification_url": "https://idp.example.com/device", "user_code": "C",
                               "verification_url_complete": "https://idp.example.com/device?c=C"}},
                  {"succeeded": {"access_token": "t", "email": "a@b"}}]},
      {"events": [{"pending": {"verification_url": "file:///etc/passwd", "user_code": "C"}},
                  {"failed": {"message": "denied"}}]},
      {"events": [{"pending": {"verification_url": "https://x/", "user_code": "C"}}]}
    ]})");
  V opened;
  // Stands in for the browser: it records the URL and reports success, so `opened` shows exactly
  // what would have been launched.
  OpenUrl open = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  Recorder ok;
  run_login(*agent.client, ok.poster(), open);
  // The first "status" is the refresh made once the stream is open, the second the one posted
  // after the success notification.
  EXPECT_EQ(ok.seen,
            (V{"status", "note Login Successful | Successfully logged in as a@b", "status"}));
  // The pending event carried both URLs and the complete one was chosen.
  EXPECT_EQ(opened, V{"https://idp.example.com/device?c=C"});

  Recorder refused;
  run_login(*agent.client, refused.poster(), open);
  // The file URL is reported as not opened, yet the task reads on and also reports the "denied"
  // that ends the stream.
  EXPECT_EQ(refused.seen,
            (V{"status",
               "note Failed to Open Authorization URL | the authorization URL is not an absolute "
               "http or https URL",
               "note Login Failed | denied"}));
  // Still the one URL from the first login: the opener was not called for the file URL.
  EXPECT_EQ(opened.size(), 1u);

  Recorder cut;
  run_login(*agent.client, cut.poster(), open);
  // Only the last post is checked: the end of the stream with no terminal event must reach the
  // user as an error.
  EXPECT_EQ(
      cut.seen.back(),
      "note Failed to Retrieve Login Token | Failed to parse gRPC response: login stream ended "
      "before terminal event. This may indicate a version mismatch. Please ensure the service "
      "is running the same Tavrine version and consider restarting it with: tavrine service "
      "restart");
}

// A clock that never waits: each sleep moves virtual time to its target (or not at all when the
// target has passed) and is recorded; after `wakes` sleeps the watcher is told to end.
class VirtualClock final : public WatcherClock {
 public:
  // `wakes` counts sleeps, including the last one, whose return value ends the watcher.
  explicit VirtualClock(std::size_t wakes) : wakes_(wakes) {}
  TimePoint now() override { return now_; }
  bool sleep_until(TimePoint t) override {
    // Recorded before time moves, so the flag tells whether the target had been reached when the
    // sleep was asked for. A target equal to the present moment counts as passed.
    sleeps.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(t - start_).count(),
                        t <= now_);
    if (t > now_) now_ = t;
    // Added after the wake, so the watcher finds the clock further on at its next look, as if the
    // work after that wake had taken this long.
    if (auto it = extra.find(sleeps.size()); it != extra.end()) now_ += it->second;
    // With `wakes` 4 the first three sleeps return true and the fourth returns false.
    return sleeps.size() < wakes_;
  }
  // (target in seconds from the start, whether it had passed already)
  std::vector<std::pair<long, bool>> sleeps;
  // Time a poll takes after the n-th wake.
  std::map<std::size_t, std::chrono::seconds> extra;

 private:
  TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  // Initialised from `start_`, which must therefore stay declared above it.
  TimePoint now_ = start_;
  std::size_t wakes_;
};

// Four attempts, one per script entry: an error at once, two statuses and a normal end, one status
// and an error, and an error again. The fourth sleep then ends the watcher.
TEST(StatusWatcher, ReopensEveryTwoSecondsAndPostsEachOutcome) {
  Folder dir;
  std::string one = status_file(dir, connected(), "one.bin");
  FakeAgent agent(dir, R"({"WatchStatus": [
      {"code": 14, "details": "starting"},
      {"items": [")" + one +
                           R"(", ")" + one + R"("]},
      {"items": [")" + one +
                           R"("], "end": {"code": 13, "details": "broken"}},
      {"code": 16, "details": "wrong token"}]})");
  VirtualClock clock(4);
  Recorder r;
  run_status_watcher(*agent.client, r.poster(), clock);
  // A stream that ends without an error is still posted as a failure, as the text after the two
  // statuses shows. The code 16 failure, wrong credentials, is followed by the usual pause and not
  // by an early stop.
  EXPECT_EQ(
      r.seen,
      (V{"failure gRPC request failed: code: 'The service is currently unavailable', message: "
         "starting",
         "status", "status",
         "failure gRPC request failed: code: 'The service is currently unavailable', message: "
         "daemon closed the status stream",
         "status", "failure gRPC request failed: code: 'Internal error', message: broken",
         "failure gRPC request failed: code: 'The request does not have valid authentication "
         "credentials', message: wrong token"}));
  // Every pause is exactly 2 s after the moment the attempt ended.
  EXPECT_EQ(clock.sleeps,
            (std::vector<std::pair<long, bool>>{{2, false}, {4, false}, {6, false}, {8, false}}));
}

// Code 12 is gRPC's UNIMPLEMENTED: an agent without the status stream makes the watcher fall back
// to asking for the status at intervals.
TEST(StatusWatcher, PollsEveryTenSecondsWithoutTheStreamAndCatchesUp) {
  Folder dir;
  std::string one = status_file(dir, connected(), "one.bin");
  FakeAgent agent(dir, R"({"WatchStatus": [{"code": 12}],
      "GetStatus": [{"status": ")" +
                           one + R"("}, {"code": 14, "details": "down"}, {"status": ")" + one +
                           R"("}]})");
  VirtualClock clock(5);
  // The second wake comes at 10 s, so the clock then stands at 35 s. The targets 20 and 30 have
  // passed by then and are recorded as true, while 40 is still ahead.
  clock.extra[2] = std::chrono::seconds(25);  // the poll due at 10 s takes 25 s
  Recorder r;
  run_status_watcher(*agent.client, r.poster(), clock);
  // Wakes one to four are each followed by a poll that posts its outcome; the fifth ends the
  // watcher before another poll. The second poll gets the scripted "down", and polling goes on
  // after it.
  EXPECT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(
      r.seen[1],
      "failure gRPC request failed: code: 'The service is currently unavailable', message: down");
  // The ticks stay on the 10 s grid; those that fell due during the long poll come at once.
  EXPECT_EQ(clock.sleeps, (std::vector<std::pair<long, bool>>{
                              {0, true}, {10, false}, {20, true}, {30, true}, {40, false}}));
  // The stream was asked for once, never again.
  auto calls = agent.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& l) { return l.find("WatchStatus") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace tavrine_ui
