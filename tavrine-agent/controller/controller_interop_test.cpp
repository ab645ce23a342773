// The controller client, node linking, the device login and the controller session against
// tools/test-controller, which checks every HMAC and signature with its own code.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/controller_session.hpp"
#include "tavrine-agent/agent/device_auth.hpp"
#include "tavrine-agent/agent/testing_script.hpp"
#include "tavrine-agent/controller/auth.hpp"

namespace tavrine_agent::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs one test controller as a child process for the lifetime of the object. The state path
// combines the process id with a counter, so that test programs running side by side, and several
// controllers within one test, do not share a directory. The path is declared before the process
// because the process's arguments are built from it.
struct Controller {
  Controller()
      : state(fs::temp_directory_path() /
              ("tvctl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))),
        process({std::string(TAVRINE_BINARY_DIR) + "/tools/test-controller/test-controller",
                 "--port", "0", "--state", state.string()}) {
    // Port 0 lets the system choose the port, so the child has to say where it listens. The third
    // word of its first line is the REST base and the fifth the gRPC address. Reading the line
    // also waits until the child is up; if the line comes back empty, base stays empty.
    std::istringstream line(process.read_line());
    std::string listening, on, grpc, grpc_addr;
    line >> listening >> on >> base >> grpc >> grpc_addr;
    grpc_url = "http://" + grpc_addr;
  }
  ~Controller() {
    // The process goes first, so that it cannot write into the directory while that is being
    // removed.
    process.stop();
    fs::remove_all(state);
  }
  // Drives the controller's test endpoints. A transport failure is recorded as a test failure and
  // yields a null value; a body that is not JSON yields a discarded value instead of an exception.
  // The HTTP status is not looked at.
  json hook(std::string method, std::string path, json body = json::object()) const {
    http_client::HttpRequest req{
        method, base + path, {{"Content-Type", "application/json"}}, body.dump(), {}};
    auto r = http()->send_blocking(req);
    EXPECT_TRUE(r) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  static std::shared_ptr<const http_client::HttpClient> http() {
    // Built on the first call and shared by every controller in this program; the address is part
    // of each request, not of the client.
    static auto c = *http_client::build_http_client(
        10s, http_client::build_tls_client_config(false), true, std::nullopt);
    return c;
  }
  fs::path state;
  agent::testing::ScriptProcess process;
  std::string base, grpc_url;
  static inline int counter = 0;
};

// An agent state without a driver: a small stand-in answers the store-credentials command.
struct Node {
  // The receiver is moved out of the agent's state, so commands sent to the agent arrive here. The
  // spawned task holds raw pointers to two members, which is why a Node must stay where it was
  // constructed for as long as rt runs.
  explicit Node(const Controller& c) {
    agent::config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
    cfg.controller.emplace();
    cfg.controller->url = c.base;
    pk = cfg.identity.pk;
    agent.emplace(agent::AgentHandle::create(std::move(cfg), runtime::CancellationToken()));
    events.emplace(std::move(*agent::lock_state(agent->shared(), "test")->event_rx));
    rt.spawn(answer_commands(&*events, &stored));
  }
  static runtime::Task<void> answer_commands(agent::EventReceiver* rx,
                                             std::optional<std::string>* stored) {
    // Runs until the queue is closed and drained. Events that are not commands, and commands other
    // than this one, are dropped without a reply.
    while (auto ev = co_await rx->recv()) {
      auto* c = std::get_if<agent::event::Command>(&*ev);
      if (!c) continue;
      if (auto* s = std::get_if<agent::command::SetSharedSecret>(&c->command)) {
        *stored = std::string(s->shared_secret.expose());
        (void)s->reply.send(agent::CommandResult{});
      }
    }
  }
  std::optional<agent::AgentHandle> agent;
  std::optional<agent::EventReceiver> events;
  std::optional<std::string> stored;
  PubKey pk;
  // Last, so that it goes first: its tasks must not outlive the receiver they read.
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
};

// Fixes the email and the last argument, leaving the token as the one thing a test chooses. The
// node is taken by reference and has to outlive the task; the callers run it to its end with
// block_on.
runtime::Task<std::expected<void, std::string>> link(const Node& node, std::string token) {
  return link_node_with_controller(*node.agent, agent::config::SecretString(std::move(token)),
                                   std::string("u@example.test"), {});
}

// A token the test controller issued: its device flow, approved at once.
std::string sign_in(const Controller& c) {
  // The device flow starts with a form post; its answer carries a user code for the person and a
  // device code for the client.
  http_client::HttpRequest req{"POST",
                               c.base + "/oidc/device",
                               {},
                               {},
                               {{"client_id", "tavrine-agent"}, {"scope", "openid email"}}};
  auto auth = json::parse(Controller::http()->send_blocking(req)->body);
  // Approval comes before the token request, so a single exchange is enough and no polling is
  // needed. The user code identifies the login being approved, the device code the one being
  // redeemed.
  c.hook("POST", "/test/device",
         {{"user_code", auth["user_code"]}, {"action", "approve"}, {"email", "u@example.test"}});
  http_client::HttpRequest token{"POST",
                                 c.base + "/oidc/token",
                                 {},
                                 {},
                                 {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                  {"device_code", auth["device_code"]},
                                  {"client_id", "tavrine-agent"}}};
  // If the answer has no access_token, converting the null to a string throws, which fails the
  // calling test at this point.
  return json::parse(Controller::http()->send_blocking(token)->body)["access_token"];
}

TEST(LinkNodeWithController, InsideTheSkewWindowLinksAndTheSecretAuthenticates) {
  Controller c;
  ASSERT_FALSE(c.base.empty());
  Node node(c);
  // 70 s is a real difference but below the 90 s that the client allows, so linking has to go
  // through. The fault is set before link runs, since the clocks are compared while linking.
  c.hook("POST", "/test/faults", {{"skew", -70}});
  auto r = node.rt.block_on(link(node, sign_in(c)));
  ASSERT_TRUE(r) << r.error();
  // The secret got here through the agent's command queue, so this also shows that linking hands
  // the secret over and does not merely report success.
  ASSERT_TRUE(node.stored);
  // The controller takes the node's HMAC over a body with the stored secret.
  auto client = ControllerClient::create(
      c.base, ControllerAuth{ControllerAuth::Hmac{agent::config::SecretString(*node.stored)}},
      node.pk, std::nullopt);
  ASSERT_TRUE(client);
  // The request is signed by a client built from nothing but the stored secret and the node's key.
  // A 200 therefore means that both sides hold the same secret.
  auto joined = node.rt.block_on(
      (*client)->send_controller_request("POST", "/nodes/me/networks/join", "{\"join_keys\":[]}"));
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->status, 200) << joined->text;
}

TEST(LinkNodeWithController, OutsideTheSkewWindowTellsHowToFixTheClock) {
  Controller c;
  Node node(c);
  // Taken before the faults are set and used for both attempts below, so the sign-in itself is not
  // affected by them.
  auto token = sign_in(c);
  // The controller's clock 200 s behind ours: we are ahead of it.
  c.hook("POST", "/test/faults", {{"skew", -200}});
  auto r = node.rt.block_on(link(node, token));
  ASSERT_FALSE(r);
  // The offset of -200 s puts the local clock 200 s ahead: 3 * 60 + 20, hence "3m 20s ahead".
  EXPECT_EQ(r.error(),
            "The local system clock is about 3m 20s ahead of the Tavrine controller's clock. "
            "Tavrine allows at most 90s. Pairing was stopped before this device was linked. "
            "Correct the system time (enabling automatic time synchronization is usually enough) "
            "and try again.");
  // The attempt stopped before any secret reached the agent, as the message claims.
  EXPECT_FALSE(node.stored);
  // With the REST calls refused, the failure is reported for the challenge request, so the result
  // is the status error and not the one about the clock.
  c.hook("POST", "/test/faults", {{"rest_status", 401}});
  auto refused = node.rt.block_on(link(node, token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to get auth challenge: Controller response error 401 Unauthorized");
}

// The login: discovery, authorization, then the token exchange task until the controller's user
// approves, denies, or lets the code expire.
TEST(DeviceAuthFlow, ApprovedDeniedAndExpired) {
  struct Case {
    std::string action;
    std::string outcome;
  };
  const Case cases[] = {{"approve", "succeeded u@example.test"},
                        {"deny", "failed Authorization was denied."},
                        {"expire", "failed Device authorization expired. Please try again."}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.action);
    // Each outcome gets its own controller and node, so a secret stored by the approved login
    // cannot show up in the others.
    Controller c;
    Node node(c);
    auto http = *agent::device_auth::build_oidc_http_client();
    auto provider =
        node.rt.block_on(agent::device_auth::discover_oidc_provider(http, c.base, "tavrine-agent"));
    ASSERT_TRUE(provider) << provider.error();
    auto device = node.rt.block_on(
        agent::device_auth::request_device_authorization(http, *provider, "openid email"));
    ASSERT_TRUE(device) << device.error();
    // Copied now, because device is moved into the flow below while the code is still needed to
    // decide the login.
    std::string user_code = device->user_code;
    // Starting the flow inside block_on makes the call happen on the node's runtime. The lambda is
    // a temporary that lives until block_on returns, so the coroutine may use its captures by
    // reference. The flow itself goes on after that.
    node.rt.block_on([&]() -> runtime::Task<void> {
      agent::device_auth::start_device_auth_flow(
          *node.agent, std::move(*device), std::move(*provider), http,
          [](const agent::AgentHandle& a, agent::config::SecretString t,
             std::optional<std::string> e) {
            // A granted token goes through the same linking as in the tests above. That is why the
            // approved case must end with a stored secret and the other two without one.
            return link_node_with_controller(a, std::move(t), e, {});
          });
      co_return;
    }());
    c.hook("POST", "/test/device",
           {{"user_code", user_code}, {"action", k.action}, {"email", "u@example.test"}});
    std::string outcome;
    // Looks every 100 ms, at most 100 times, so it gives up after about 10 s. The agent's state
    // lock is dropped at the end of its own statement; the flow's lock is held only while the
    // status is read. A login that is still pending leaves the outcome empty, which then fails the
    // comparison.
    for (int i = 0; i < 100 && outcome.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      auto& flow = agent::lock_state(node.agent->shared(), "test")->device_auth_flow;
      auto g = flow.lock();
      if (auto* s = std::get_if<agent::auth::Succeeded>(&(*g)->status))
        outcome = "succeeded " + s->email.value_or("");
      if (auto* f = std::get_if<agent::auth::Failed>(&(*g)->status))
        outcome = "failed " + f->message;
    }
    EXPECT_EQ(outcome, k.outcome);
    EXPECT_EQ(node.stored.has_value(), k.action == "approve");
  }
}

// An empty result means either that the limit passed or that the queue is closed; the caller
// cannot tell the two apart.
runtime::Task<std::optional<agent::AgentEvent>> recv_for(agent::EventReceiver* rx,
                                                         std::chrono::milliseconds limit) {
  auto ev = co_await runtime::timeout(limit, rx->recv());
  if (!ev) co_return std::nullopt;
  co_return std::move(*ev);
}

// The session: a pushed network reaches the driver's queue, an ended stream is taken up again,
// and each rejection status is obeyed.
struct SessionRig {
  // The order matters: the node is registered first because the session needs the secret that this
  // returns, and the queue exists before the session that writes to it. The rig keeps a reference
  // to the controller, so the controller must be declared before it in a test.
  explicit SessionRig(const Controller& c) : controller(c) {
    secret = c.hook("POST", "/test/nodes", {{"public_key", pk.to_string()}})["shared_secret"];
    auto [tx, rx] = runtime::mpsc::unbounded_channel<agent::AgentEvent>();
    events.emplace(std::move(rx));
    rt.block_on([&, tx = tx]() -> runtime::Task<void> {
      handle = agent::controller_session::spawn_controller_session(
          agent::driver::ControllerSessionStart{
              c.grpc_url, agent::config::SecretString(secret), pk, 1, tx, std::nullopt, {}},
          {}, agent::controller_session::open_controller_session);
      co_return;
    }());
  }
  // The next fetch outcome within `limit`, as a word.
  std::string next(std::chrono::milliseconds limit = 15s) {
    // Waits in slices of 200 ms and skips events that are not fetch results. The time is checked
    // only between slices, so the default of 15 s can run over by about one slice.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = rt.block_on(recv_for(&*events, 200ms));
      if (!ev) continue;
      auto* f = std::get_if<agent::event::ControllerFetched>(&*ev);
      if (!f) continue;
      if (!f->result) return "error";
      return std::visit(
          [](auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, agent::controller_fetch::Networks>) {
              std::string out = "networks";
              // The keys of the pushed networks follow the word, so "networks" alone means an
              // empty set.
              for (const auto& [u, n] : r.networks) out += " " + u;
              return out;
            } else if constexpr (std::is_same_v<T,
                                                agent::controller_fetch::AuthenticationRejected>) {
              return "rejected";
            } else if constexpr (std::is_same_v<T, agent::controller_fetch::ControllerError>) {
              return "controller error";
            } else {
              // Covers the alternatives not named above. A new kind of fetch result would be
              // reported as "lost" until it gets its own branch.
              return "lost";
            }
          },
          *f->result);
    }
    return "nothing";
  }
  const Controller& controller;
  PubKey pk = tavrine_p2p_proto::identity::Identity::generate().pk;
  std::string secret;
  std::optional<agent::EventReceiver> events;
  agent::driver::ControllerSessionHandle handle;
  // Declared last and so destroyed first: the session's tasks end before the handle and the queue
  // they use.
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
};

// A network with a single node, whose key is the one given; the tests pass the session's own key.
std::string network_toml(const PubKey& pk) {
  return fmt::format(
      "network = \"10.7.0.0/24\"\nname = \"pushed\"\n[[node]]\npk = \"{}\"\nip = \"10.7.0.1\"\n"
      "hostname = \"me\"\n",
      pk.to_string());
}

TEST(ControllerSession, ReceivesPushesAndReconnectsAfterTheStreamEnds) {
  Controller c;
  SessionRig s(c);
  const std::string id = "3f9a1c2e-0000-4000-8000-000000000001";
  EXPECT_EQ(s.next(), "networks");  // the first push names no network yet
  c.hook("POST", "/test/networks",
         {{"id", id}, {"toml", network_toml(s.pk)}, {"members", {s.pk.to_string()}}});
  EXPECT_EQ(s.next(), "networks controller://" + id);
  // The second push follows the fault, so news of the push and of the ended stream can arrive in
  // either order. The loop below therefore collects three outcomes and asks only that one of them
  // is "lost".
  c.hook("POST", "/test/faults", {{"end_stream_after", 1}});
  c.hook("POST", "/test/networks", {{"id", id}, {"toml", network_toml(s.pk)}, {"members", {}}});
  // The stream the controller ended after a second counts as an outage; the next one pushes again.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(s.next());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lost"), seen.end());
  auto sessions = c.hook("GET", "/test/sessions");
  // Two recorded sessions are the proof of a reconnect; "lost" alone would show only the outage.
  EXPECT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["hello"]["os"], "windows");
}

TEST(ControllerSession, ObeysEachRejectionStatus) {
  struct Case {
    int grpc_status;
    std::string outcome;
  };
  // In gRPC's numbering, 16 is UNAUTHENTICATED and 7 is PERMISSION_DENIED: the controller does not
  // accept this node. 14 is UNAVAILABLE and 13 is INTERNAL, which count as an outage.
  for (const auto& k :
       {Case{16, "rejected"}, Case{7, "rejected"}, Case{14, "lost"}, Case{13, "lost"}}) {
    SCOPED_TRACE(k.grpc_status);
    Controller c;
    // Set before the rig is built, because its constructor already opens the session.
    c.hook("POST", "/test/faults", {{"grpc_status", k.grpc_status}});
    SessionRig s(c);
    EXPECT_EQ(s.next(), k.outcome);
  }
}

}  // namespace
}  // namespace tavrine_agent::controller
