#include "tavrine-agent/agent/logout.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using Err = ControllerClientError;
using testing::test_config;

struct Script {
  std::expected<std::string, Err> challenge = std::string("{\"challenge\":\"c\"}");
  std::expected<ControllerResponse, Err> unlink = ControllerResponse{200, "{}"};
  std::vector<std::string> requests;
  std::string base_url;
};

class FakeController : public ControllerClient {
 public:
  explicit FakeController(Script* s) : s_(s) {}
  runtime::Task<std::expected<std::string, Err>> request_device_auth_challenge(bool del) override {
    s_->requests.push_back(del ? "GET /nodes/me/auth-challenge?type=device-delete" : "GET other");
    co_return s_->challenge;
  }
  std::string sign_device_auth_challenge(const std::string& c,
                                         const tavrine_p2p_proto::identity::SecretKey&) override {
    return "signed " + c;
  }
  runtime::Task<std::expected<ControllerResponse, Err>> send_controller_json_request(
      std::string method, std::string path, std::string body) override {
    s_->requests.push_back(method + " " + path + " " + body);
    co_return s_->unlink;
  }

 private:
  Script* s_;
};

runtime::Task<void> answer_logouts(EventReceiver rx, int* logouts) {
  while (auto ev = co_await rx.recv()) {
    if (auto* c = std::get_if<event::Command>(&*ev)) {
      if (auto* l = std::get_if<command::Logout>(&c->command)) {
        ++*logouts;
        (void)l->reply.send(CommandResult{});
      }
    }
  }
}

TEST(Logout, OutcomesOfTheControllerDeleteWithAndWithoutForce) {
  struct Case {
    const char* name;
    bool force;
    std::function<void(Script&)> setup;
    LogoutReply reply;
    int logouts;
    const char* log;
  };
  const std::string unreachable = "The controller could not be reached: connection refused";
  const std::vector<Case> cases = {
      {"deleted",
       false,
       [](Script&) {},
       {true, false, ""},
       1,
       "Logout: node deleted on the controller, login cleared"},
      {"deleted, force changes nothing",
       true,
       [](Script&) {},
       {true, false, ""},
       1,
       "Logout: node deleted on the controller, login cleared"},
      {"unlink 404 counts as removed",
       false,
       [](Script& s) {
         s.unlink = ControllerResponse{404, ""};
       },
       {true, false, ""},
       1,
       nullptr},
      {"challenge refused with 404",
       false,
       [](Script& s) {
         s.challenge = std::unexpected(Err{Err::Kind::ResponseError, {}, 404, ""});
       },
       {false, true, "The controller did not remove this device: 404 Not Found"},
       0,
       "Logout failed: The controller did not remove this device: 404 Not Found"},
      {"unreachable",
       false,
       [](Script& s) {
         s.challenge = std::unexpected(Err{Err::Kind::RequestFailed, "connection refused"});
       },
       {false, true, unreachable},
       0,
       "Logout failed: The controller could not be reached"},
      {"unreachable, forced",
       true,
       [](Script& s) {
         s.challenge = std::unexpected(Err{Err::Kind::RequestFailed, "connection refused"});
       },
       {true, true, unreachable},
       1,
       "Logout forced: login cleared on this device only, the node stays on the controller: "
       "The controller could not be reached: connection refused"},
      {"500 with an error member",
       false,
       [](Script& s) {
         s.unlink = ControllerResponse{500, "  {\"error\": \"x\"}\n"};
       },
       {false, true, "The controller did not remove this device: x"},
       0,
       nullptr},
      {"500 without JSON",
       false,
       [](Script& s) {
         s.unlink = ControllerResponse{500, "<html>oops</html>"};
       },
       {false, true, "The controller did not remove this device: 500 Internal Server Error"},
       0,
       nullptr},
      {"unknown status",
       false,
       [](Script& s) {
         s.unlink = ControllerResponse{599, ""};
       },
       {false, true, "The controller did not remove this device: 599 <unknown status code>"},
       0,
       nullptr},
      {"clock skew text as it is",
       false,
       [](Script& s) {
         s.challenge = std::unexpected(Err{Err::Kind::SystemClockSkew,
                                           "This device was not removed from the controller. "
                                           "The clock is off."});
       },
       {false, true, "This device was not removed from the controller. The clock is off."},
       0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    runtime::ManualRuntime rt;
    Script script;
    c.setup(script);
    auto agent = AgentHandle::create(test_config(1), runtime::CancellationToken());
    int logouts = 0;
    auto rx = std::move(*lock_state(agent.shared(), "test")->event_rx);
    auto driver = rt.spawn(answer_logouts(std::move(rx), &logouts));
    ControllerClientFactory factory = [&](std::string base, network::PubKey pk,
                                          std::optional<std::string>) {
      script.base_url = base;
      EXPECT_EQ(pk, agent.shared().state.lock().value()->config.identity.pk);
      return std::expected<std::shared_ptr<ControllerClient>, Err>(
          std::make_shared<FakeController>(&script));
    };
    auto clone = [&]() -> runtime::Task<std::optional<AgentHandle>> { co_return agent.clone(); };
    auto reply = rt.block_on(logout_request(clone, c.force, factory));
    EXPECT_EQ(reply.success, c.reply.success);
    EXPECT_EQ(reply.controller_delete_failed, c.reply.controller_delete_failed);
    EXPECT_EQ(reply.message, c.reply.message);
    EXPECT_EQ(logouts, c.logouts);
    EXPECT_EQ(script.base_url, config::kDefaultControllerUrl);  // not logged in: the default
    ASSERT_FALSE(script.requests.empty());
    EXPECT_EQ(script.requests[0], "GET /nodes/me/auth-challenge?type=device-delete");
    if (script.requests.size() > 1) {
      EXPECT_EQ(script.requests[1], "DELETE /nodes/me/unlink signed {\"challenge\":\"c\"}");
    }
    if (c.log) {
      EXPECT_EQ(log.matching(c.log).size(), 1u);
    }
    if (c.reply.success && !c.reply.controller_delete_failed) {
      EXPECT_TRUE(log.matching("Logout forced").empty());
    }
  }
}

TEST(Logout, NoAgentAndDriverFailures) {
  runtime::ManualRuntime rt;
  Script script;
  ControllerClientFactory factory = [&](std::string, network::PubKey, std::optional<std::string>) {
    return std::expected<std::shared_ptr<ControllerClient>, Err>(
        std::make_shared<FakeController>(&script));
  };
  auto none = []() -> runtime::Task<std::optional<AgentHandle>> { co_return std::nullopt; };
  auto reply = rt.block_on(logout_request(none, false, factory));
  EXPECT_EQ(reply.message, "Agent is not running");
  EXPECT_FALSE(reply.success);
  EXPECT_FALSE(reply.controller_delete_failed);
  EXPECT_TRUE(script.requests.empty());

  // The driver is gone: the delete stands, the reply says why the login was not cleared.
  auto agent = AgentHandle::create(test_config(1), runtime::CancellationToken());
  lock_state(agent.shared(), "test")->event_rx.reset();
  auto clone = [&]() -> runtime::Task<std::optional<AgentHandle>> { co_return agent.clone(); };
  reply = rt.block_on(logout_request(clone, true, factory));
  EXPECT_FALSE(reply.success);
  EXPECT_FALSE(reply.controller_delete_failed);
  EXPECT_EQ(reply.message, "Configuration parse error: Agent driver is not running");

  // A client that cannot be built is the delete's failure.
  ControllerClientFactory broken = [](std::string, network::PubKey, std::optional<std::string>) {
    return std::expected<std::shared_ptr<ControllerClient>, Err>(
        std::unexpect, Err{Err::Kind::Other, "invalid controller URL"});
  };
  reply = rt.block_on(logout_request(clone, false, broken));
  EXPECT_EQ(reply.message, "The controller did not remove this device: invalid controller URL");
  EXPECT_TRUE(reply.controller_delete_failed);
}

}  // namespace
}  // namespace tavrine_agent::agent
