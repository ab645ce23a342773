// Fakes of the driver's seams and a rig that holds a running agent state on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "runtime/manual.hpp"
#include "runtime/notify.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver::testing {

inline network::PubKey key_of(char c) {
  return *network::PubKey::from_str(std::string(64, c));
}

using agent::testing::inside_netns;
using agent::testing::run_command;
using agent::testing::url;

class FakeConfigStore : public ConfigStore {
 public:
  CommandResult save(const config::AgentConfig& config) override {
    ++saves;
    last_networks.clear();
    for (const auto& [u, net] : config.network) last_networks.emplace_back(u.href());
    if (fail) return std::unexpected(AgentError::wrapped("disk full"));
    return {};
  }
  int saves = 0;
  bool fail = false;
  std::vector<std::string> last_networks;
};

class FakeLastKnownStore : public known_networks::KnownNetworksStore {
 public:
  known_networks::LastKnownConfigs read_known_networks() override { return saved; }
  CommandResult write_known_networks(const known_networks::LastKnownConfigs& records) override {
    ++saves;
    saved = records;
    return {};
  }
  int saves = 0;
  known_networks::LastKnownConfigs saved;
};

// Answers from a table by URL text; a URL marked held waits until released.
class FakeFetcher : public RecordFetcher {
 public:
  runtime::Task<NetworkFetchOutcome> fetch_record(base::Url u,
                                                  std::optional<config::SecretString> creds,
                                                  network::PubKey) override {
    calls.emplace_back(u.href());
    with_credentials.push_back(creds.has_value());
    while (held.contains(std::string(u.href()))) co_await release.notified();
    auto it = answers.find(std::string(u.href()));
    if (it == answers.end()) co_return std::unexpected(AgentError::wrapped("no such network"));
    co_return it->second;
  }
  std::map<std::string, NetworkFetchOutcome> answers;
  std::set<std::string> held;
  runtime::Notify release;
  std::vector<std::string> calls;
  std::vector<bool> with_credentials;
};

// An apply that completes at once (or when released), or fails.
struct FakeApply {
  bool hold = false;
  bool fail = false;
  bool tun_missing = false;
  runtime::Notify release;
  int spawned = 0;
  std::set<int> held_runs;  // runs started while `hold` was set, until released
  std::vector<runtime::Instant> plan_times;

  void unhold() {
    hold = false;
    held_runs.clear();
    release.notify_waiters();
  }
  void release_run(int run) {
    held_runs.erase(run);
    release.notify_waiters();
  }
  runtime::Task<void> run(int index, components::ApplyPlan plan,
                          std::function<void(std::optional<ApplyResult>)> done) {
    while (held_runs.contains(index)) co_await release.notified();
    if (fail) {
      done(std::nullopt);
    } else {
      // Every step of a successful apply: routes, forwardings and host names as wanted.
      components::apply_routes_as_wanted(plan);
      for (auto& [url, st] : plan.network_table) {
        st.applied_state.forwardings = st.desired_state.forwardings;
        st.applied_state.hostnames = st.desired_state.hostnames;
      }
      done(std::move(plan));
    }
  }
};

// A running agent state with the driver's fakes, on a virtual clock.
struct Rig {
  runtime::ManualRuntime rt;
  runtime::detail::CurrentGuard entered = rt.handle().enter();
  runtime::CancellationToken token;
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  std::shared_ptr<FakeLastKnownStore> last_known = std::make_shared<FakeLastKnownStore>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<FakeApply> apply = std::make_shared<FakeApply>();
  std::shared_ptr<DriverHooks> hooks = std::make_shared<DriverHooks>();
  std::vector<ControllerSessionStart> session_starts;
  std::shared_ptr<int> sessions_alive = std::make_shared<int>(0);
  bool pinned = true;
  int runtime_asked = 0, firewall_asked = 0;
  AgentHandle agent;
  AgentHandle api;  // the counted handle the API server would keep
  std::shared_ptr<AgentShared> shared;
  network::PubKey me;

  // Tasks left running borrow the fakes (a held apply waits on its Notify), so they are dropped
  // before the members that they borrow.
  ~Rig() { rt.shutdown(); }

  explicit Rig(config::AgentConfig cfg =
                   config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()))
      : agent(AgentHandle::create(std::move(cfg), token)),
        api(agent.clone()),
        shared(agent.shared_ptr()) {
    {
      auto guard = lock_state(*shared, "test");
      AgentInner& in = *guard;
      me = in.public_key;
      in.config_store = store;
      in.last_known_store = last_known;
      in.config_fetcher = fetcher;
      in.underlay_pin_probe = [this] { return pinned; };
      in.fetch_cycle_at = rt.now();
    }
    hooks->spawn_controller_session = [this](ControllerSessionStart s) {
      session_starts.push_back(s);
      ++*sessions_alive;
      auto alive = sessions_alive;
      return std::shared_ptr<void>(new int(0), [alive](void* p) {
        --*alive;
        delete static_cast<int*>(p);
      });
    };
    hooks->controller_grpc_override = [] { return std::optional<std::string>(); };
    hooks->tun_device_missing = [this](AgentInner&) { return apply->tun_missing; };
    hooks->spawn_apply = [this](components::ApplyPlan plan,
                                std::function<void(std::optional<ApplyResult>)> done) {
      int index = apply->spawned++;
      if (apply->hold) apply->held_runs.insert(index);
      apply->plan_times.push_back(rt.now());
      runtime::spawn(apply->run(index, std::move(plan), std::move(done)));
    };
  }

  // Runs `fn` on the locked state.
  template <typename Fn>
  auto with(Fn&& fn) {
    auto guard = lock_state(*shared, "test");
    return fn(*guard);
  }

  // Starts the driver task with the uncounted handle; call once.
  runtime::JoinHandle<void> start() {
    return rt.spawn(run_driver_task(AgentDriver(std::move(agent), hooks)));
  }

  // Posts a command built from `args` and its reply sender.
  template <typename C, typename... A>
  std::expected<ReplyReceiver, AgentError> send(A&&... args) {
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    C c{std::forward<A>(args)..., std::move(tx)};
    auto r = send_driver_command(*shared, event::Command{AgentCommand(std::move(c))});
    if (!r) return std::unexpected(r.error());
    return std::move(rx);
  }

  void post(AgentEvent ev) { (void)send_driver_command(*shared, std::move(ev)); }
};

// A definition in which `me` has `ip`, beside a gateway node `f...f` serving *.corp.example.
inline std::shared_ptr<const network::NetworkConfig> definition(const network::PubKey& me,
                                                                std::string_view ip,
                                                                std::string_view name = "corp") {
  std::string text = fmt::format(
      "network = \"10.7.0.0/24\"\nname = \"{}\"\nnode = [\n"
      "  {{ pk = \"{}\", ip = \"{}\", hostname = \"me\" }},\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"gw\" }},\n]\n"
      "[[resource]]\ndest = \"*.corp.example\"\ngw = \"{}\"\ngroups = [\"lan\"]\n"
      "[[policy]]\nsource_groups = [\"ALL\"]\ndestination_groups = [\"lan\"]\n",
      name, me.to_string(), ip, std::string(64, 'f'), std::string(64, 'f'));
  auto c = network::network_config_from_toml(text);
  if (!c) {
    ADD_FAILURE() << c.error().to_string();
    return nullptr;
  }
  return std::make_shared<const network::NetworkConfig>(std::move(*c));
}

// Takes every log line at trace level until stopped, so a test can look for what was logged
// (and what never was) once the agent has finished.
class CapturedLog {
 public:
  CapturedLog() : lines_(std::make_shared<Lines>()) {
    auto filter =
        std::make_shared<base::log::FilterCell>(base::log::Filter::parse_lenient("trace"));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{filter, lines_}}));
    base::log::rebuild_interest();
  }
  ~CapturedLog() { stop(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Puts the previous log outputs back; the lines taken so far stay readable.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    base::log::swap_dispatcher_for_testing(previous_);
    base::log::rebuild_interest();
  }
  std::string text() const {
    std::string all;
    for (const auto& l : lines_->lines) all += l;
    return all;
  }
  // How many lines hold `needle`.
  int count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  struct Lines : base::log::Writer {
    void write(std::string_view line) noexcept override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<base::log::Dispatcher> previous_;
  bool stopped_ = false;
};

}  // namespace tavrine_agent::agent::driver::testing
