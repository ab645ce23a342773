#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceError, RefusalTextCarriesTheCodeAndTheReport) {
  EXPECT_EQ(ServiceError::refused(1060, "No such service.").text,
            "Command failed with exit code 1060: No such service.");
  EXPECT_EQ(ServiceError::refused(5, "").text,
            "Command failed with exit code 5: Failed to execute command with no output");
  EXPECT_EQ(ServiceError::refused(1073, "x").code, 1073u);
}

// Each operation against each state of the model, with the number it refuses with (0: accepted).
TEST(MemoryServiceManager, OperationsFollowTheManagerRules) {
  struct Row {
    const char* op;
    std::optional<CurrentState> state;  // absent: not installed
    std::uint32_t code;
  };
  const Row rows[] = {
      {"create", std::nullopt, 0},
      {"create", CurrentState::Stopped, kErrorServiceExists},
      {"remove", std::nullopt, kErrorServiceDoesNotExist},
      {"remove", CurrentState::Stopped, 0},
      {"start", std::nullopt, kErrorServiceDoesNotExist},
      {"start", CurrentState::Stopped, 0},
      {"start", CurrentState::Running, kErrorServiceAlreadyRunning},
      {"stop", std::nullopt, kErrorServiceDoesNotExist},
      {"stop", CurrentState::Stopped, kErrorServiceNotActive},
      {"stop", CurrentState::StopPending, kErrorServiceCannotAcceptCtrl},
      {"stop", CurrentState::Running, 0},
      {"query", std::nullopt, kErrorServiceDoesNotExist},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " +
                 (row.state ? std::to_string(static_cast<int>(*row.state)) : "missing"));
    MemoryServiceManager m;
    if (row.state) m.services["tavrine"].status.state = *row.state;
    std::expected<void, ServiceError> r;
    std::string op = row.op;
    if (op == "create") {
      r = m.create(CreateRequest{.name = "tavrine"});
    } else if (op == "remove") {
      r = m.remove("tavrine");
    } else if (op == "start") {
      r = m.start("tavrine");
    } else if (op == "stop") {
      r = m.stop("tavrine");
    } else {
      auto q = m.query("tavrine");
      if (!q) r = std::unexpected(q.error());
    }
    if (row.code == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, row.code);
    }
  }
}

TEST(MemoryServiceManager, RemovingARunningServiceTakesEffectOnceItStops) {
  MemoryServiceManager m;
  m.services["tavrine"].status.state = CurrentState::Running;
  ASSERT_TRUE(m.remove("tavrine"));
  ASSERT_TRUE(m.services.contains("tavrine"));
  EXPECT_EQ(m.remove("tavrine").error().code, kErrorServiceMarkedForDelete);
  ASSERT_TRUE(m.stop("tavrine"));
  EXPECT_FALSE(m.services.contains("tavrine"));
}

TEST(SystemdQuote, QuotesBlanksAndQuotesAndDoublesSpecifiers) {
  const std::pair<std::string, std::string> rows[] = {
      {"/usr/bin/tavrine", "/usr/bin/tavrine"},
      {"/var/lib/My Data/config.toml", "\"/var/lib/My Data/config.toml\""},
      {"a\"b", "\"a\\\"b\""},
      {"c:\\x", "\"c:\\\\x\""},
      {"100%", "100%%"},
      {"$HOME", "$$HOME"},
      {"", "\"\""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(systemd_quote(in), out) << in;
}

CreateRequest full_request() {
  CreateRequest r;
  r.name = "tavrine";
  r.program = "/usr/bin/tavrine";
  r.arguments = {"service",     "run", "--config", "/var/lib/Tavrine Data/config.toml",
                 "--log-level", "info"};
  r.environment = {
      {{"TAVRINE_API_LISTEN", "127.0.0.1:22528"}, {"EMPTY", ""}, {"PRICE", "$5 or 10%"}}};
  r.working_directory = "/var/lib/tavrine data/100%";
  r.user = "tavrine";
  return r;
}

TEST(SystemdUnit, AppliesEveryInstallOption) {
  auto text = systemd_unit_text(full_request());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_NE(text->find("ExecStart=/usr/bin/tavrine service run --config \"/var/lib/Tavrine "
                       "Data/config.toml\" --log-level info\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text->find("Restart=on-failure\nRestartSec=0\n"), std::string::npos);
  EXPECT_NE(text->find("User=tavrine\n"), std::string::npos);
  // A path setting takes no quotes; systemd expands no variables in Environment=.
  EXPECT_NE(text->find("WorkingDirectory=/var/lib/tavrine data/100%%\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("Environment=TAVRINE_API_LISTEN=127.0.0.1:22528\n"), std::string::npos);
  EXPECT_NE(text->find("Environment=EMPTY=\n"), std::string::npos);
  EXPECT_NE(text->find("Environment=\"PRICE=$5 or 10%%\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("WantedBy=multi-user.target\n"), std::string::npos);
}

TEST(SystemdUnit, RefusesWhatTheUnitCannotCarry) {
  struct Row {
    const char* what;
    std::function<void(CreateRequest&)> change;
  };
  const Row rows[] = {
      {"line break in an argument", [](CreateRequest& r) { r.arguments.push_back("a\nb"); }},
      {"environment key",
       [](CreateRequest& r) {
         r.environment->push_back({"A-B", "1"});
       }},
      {"environment value line break",
       [](CreateRequest& r) {
         r.environment->push_back({"A", "1\nExecStart=/bin/sh"});
       }},
      {"empty key",
       [](CreateRequest& r) {
         r.environment->push_back({"", "1"});
       }},
      {"relative working directory", [](CreateRequest& r) { r.working_directory = "data"; }},
      {"working directory ending in a blank",
       [](CreateRequest& r) { r.working_directory = "/var/lib/data "; }},
      {"user with a blank", [](CreateRequest& r) { r.user = "a b"; }},
  };
  for (const auto& row : rows) {
    auto r = full_request();
    row.change(r);
    EXPECT_FALSE(systemd_unit_text(r)) << row.what;
  }
}

struct UnitDir {
  fs::path dir = fs::temp_directory_path() / ("tavrine-unit-" + std::to_string(::getpid()));
  UnitDir() { fs::create_directories(dir); }
  ~UnitDir() { fs::remove_all(dir); }
};

TEST(SystemdManager, CreateWritesTheUnitOnceAndItVerifies) {
  UnitDir d;
  // systemctl stands in as /bin/true: only the written file is under test here.
  auto m = systemd_service_manager({d.dir, "/bin/true"});
  auto request = full_request();
  request.program = "/bin/true";
  request.user.reset();
  ASSERT_TRUE(m->create(request));
  auto unit = d.dir / "tavrine.service";
  ASSERT_TRUE(fs::exists(unit));
  std::ifstream in(unit);
  std::stringstream first;
  first << in.rdbuf();

  auto again = full_request();
  again.arguments = {"service", "run"};
  auto refused = m->create(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kErrorServiceExists);
  std::ifstream in2(unit);
  std::stringstream second;
  second << in2.rdbuf();
  EXPECT_EQ(first.str(), second.str());

  // The unit's own checker must accept it: a quoted path or a stray specifier is a fatal error
  // there, and the unit would never start.
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0) << "systemd-analyze is missing";
  {
    auto cmd = "/usr/bin/systemd-analyze verify --man=no '" + unit.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << out;
  }
}

TEST(ServiceNotifier, WithoutTheNotifySocketIsError1063) {
  const char* saved = std::getenv("NOTIFY_SOCKET");
  std::string keep = saved ? saved : "";
  ::unsetenv("NOTIFY_SOCKET");
  auto n = connect_service_notifier();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, kErrorFailedServiceControllerConnect);
  if (saved) ::setenv("NOTIFY_SOCKET", keep.c_str(), 1);
}

}  // namespace
}  // namespace platform::service

namespace platform::service {
namespace {

struct ProcessDir {
  fs::path path;
  ProcessDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrine-svc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ProcessDir() { fs::remove_all(path); }
};

std::optional<std::uint32_t> code_of(const std::expected<void, ServiceError>& r) {
  if (r) return 0u;
  return r.error().code;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    ::usleep(50'000);
  }
  return false;
}

// The lifecycle a service command and the update installer go through, on a real process.
TEST(ProcessServiceManager, RunsStopsAndRefusesLikeTheManager) {
  ProcessDir dir;
  auto m = process_service_manager(dir.path);
  EXPECT_EQ(code_of(m->start("svc")), kErrorServiceDoesNotExist);
  CreateRequest r{"svc", "/bin/sh", {"-c", "echo started $WHO; exec sleep 30"}};
  r.environment = {{{"WHO", "me"}}};
  r.working_directory = dir.path;
  ASSERT_EQ(code_of(m->create(r)), 0u);
  EXPECT_EQ(code_of(m->create(r)), kErrorServiceExists);
  EXPECT_EQ(m->query("svc")->state, CurrentState::Stopped);
  EXPECT_EQ(code_of(m->stop("svc")), kErrorServiceNotActive);

  ASSERT_EQ(code_of(m->start("svc")), 0u);
  EXPECT_EQ(m->query("svc")->state, CurrentState::Running);
  EXPECT_EQ(code_of(m->start("svc")), kErrorServiceAlreadyRunning);
  std::string line;
  EXPECT_TRUE(eventually([&] {
    std::ifstream log(dir.path / "svc.log");
    std::getline(log, line);
    return !line.empty();
  }));
  EXPECT_EQ(line, "started me");
  ASSERT_EQ(code_of(m->stop("svc")), 0u);
  EXPECT_TRUE(eventually([&] { return m->query("svc")->state == CurrentState::Stopped; }));

  ASSERT_EQ(code_of(m->remove("svc")), 0u);
  EXPECT_EQ(m->query("svc").error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(code_of(m->remove("svc")), kErrorServiceDoesNotExist);

  CreateRequest missing{"gone", dir.path / "no-such-program", {}};
  ASSERT_TRUE(m->create(missing));
  auto started = m->start("gone");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("could not run"), std::string::npos);
  EXPECT_EQ(m->query("gone")->state, CurrentState::Stopped);

  CreateRequest broken{"bad", "/bin/sh", {"a\nb"}};
  EXPECT_FALSE(m->create(broken));
  EXPECT_FALSE(fs::exists(dir.path / "bad.service"));
}

TEST(ProcessServiceManager, OutsideTheServiceOutlivesItsStarterAndHoldsNoDescriptor) {
  ProcessDir dir;
  auto m = process_service_manager(dir.path);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec: a child would hold it open
  auto out = dir.path / "out.txt";
  ASSERT_TRUE(m->run_outside_service(
      {"/bin/sh", "-c", "ls /proc/self/fd | wc -l; ps -o sid= -p $$ | tr -d ' '"}, out));
  ::close(fds[1]);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);  // no copy of the write end left anywhere
  ::close(fds[0]);
  std::string count, sid;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(out);
    count.clear();
    sid.clear();
    std::getline(in, count);
    std::getline(in, sid);
    return !sid.empty();
  }));
  EXPECT_EQ(count, "4");  // 0, 1, 2 and the one ls reads
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_FALSE(m->run_outside_service({(dir.path / "nothing").string()}, {}));
}

}  // namespace
}  // namespace platform::service
