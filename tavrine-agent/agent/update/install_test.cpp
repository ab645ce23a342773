#include "tavrine-agent/agent/update/install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/update/marker.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::update {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "tavrine-install-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  void write(const std::string& name, std::string_view text,
             fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(path / name, std::ios::binary) << text;
    fs::permissions(path / name, perms);
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<fs::path> entries(const fs::path& under) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(under)) out.push_back(e.path());
    return out;
  }
};

TEST(UpdatePackageFileName, LastPlainSegmentOrTheFallback) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://dl.example/dl/setup.exe", "setup.exe"},
      {"https://dl.example/dl/", "dl"},
      {"https://dl.example", "dl.example"},
      {"https://dl.example/a/./", "a"},
      {"https://dl.example/a/..", "tavrine-update-package"},
      {"https://dl.example/dl/setup.exe?v=2", "setup.exe?v=2"},
      {"https://dl.example/dl/a%2Fb", "a%2Fb"},
      {"https://dl.example/c:evil", "tavrine-update-package"},
      {"https://dl.example/dl\\tavrine", "tavrine"},
      {"", "tavrine-update-package"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(update_package_file_name(url), want) << url;
}

// The digest of "abc".
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(VerifyUpdatePackage, OnlyTheOfferedDigestPasses) {
  Folder dir;
  dir.write("pkg", "abc");
  struct Case {
    std::string digest;
    std::string error;  // empty: passes
  };
  std::string upper(kAbc);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {std::string(kAbc), ""},
      {upper, ""},
      {"", "the update offer carries no SHA-256 digest"},
      {"abcd", "is not 64 hexadecimal digits"},
      {std::string(63, '0') + "g", "is not 64 hexadecimal digits"},
      {std::string(64, '0'), "its SHA-256 digest is " + std::string(kAbc) +
                                 ", but the update offer says " + std::string(64, '0')},
  };
  for (const auto& c : cases) {
    auto r = verify_update_package(dir.path / "pkg", c.digest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.digest;
    } else {
      ASSERT_FALSE(r) << c.digest;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  EXPECT_FALSE(verify_update_package(dir.path / "missing", kAbc));
}

// A python3 server on a loopback port of its own: "/pkg" answers the bytes of its file,
// "/missing" 404, "/redirect" a redirect to "/pkg".
class PackageServer {
 public:
  explicit PackageServer(const fs::path& file) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const std::string script = R"(
import http.server, sys
body = open(sys.argv[1], 'rb').read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/redirect':
            self.send_response(302); self.send_header('Location', '/pkg'); self.end_headers(); return
        if self.path != '/pkg':
            self.send_response(404); self.send_header('Content-Length', '9'); self.end_headers()
            self.wfile.write(b'not found'); return
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain; charset=iso-8859-1')
        self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";
    std::string path = file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port_ += c;
    ::close(out[0]);
  }
  ~PackageServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + port_ + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

std::expected<fs::path, UpdateError> download(const std::string& url, const fs::path& root) {
  auto prepared = prepare_update_install(root / "config.toml", url);
  EXPECT_TRUE(prepared);
  auto rt = runtime::Runtime::current_thread();
  return rt.block_on(download_update(prepared->client, url, root / "tmp"));
}

TEST(DownloadUpdate, KeepsTheBytesOfA200AndNothingOfAnyOtherAnswer) {
  Folder dir;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7) % 256);
  dir.write("served", bytes);
  fs::create_directory(dir.path / "tmp");
  PackageServer server(dir.path / "served");

  for (std::string_view path : {"/pkg", "/redirect"}) {
    auto got = download(server.url(path), dir.path);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->filename(), path.substr(1));  // named from the URL asked for
    EXPECT_EQ(dir.read(*got), bytes);            // no charset decoding of a package
    auto folder = got->parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path / "tmp");
    EXPECT_EQ(folder.filename().string().size(), std::string("tavrine-update-").size() + 32);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(folder);
  }

  tavrine_p2p_proto::testing::LogCapture log;
  auto missing = download(server.url("/missing"), dir.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "update download from " + server.url("/missing") + " failed with status 404 Not Found");
  EXPECT_EQ(log.matching("Update download returned non-200 status: 404 Not Found").size(), 1u);
  EXPECT_TRUE(dir.entries(dir.path / "tmp").empty());

  auto refused = download("http://127.0.0.1:9/pkg", dir.path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "failed to send update download request to http://127.0.0.1:9/pkg: "));

  // A download folder that cannot be made: nothing is left, and the error says where.
  auto nowhere = download(server.url("/pkg"), dir.path / "absent");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(
      nowhere.error().to_string().starts_with("failed to create private download directory"));
}

TEST(PrepareUpdateInstall, TheMarkerNeedsTheConfigurationsFolder) {
  auto bare = prepare_update_install("config.toml", "https://dl/x");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(),
            "the config path config.toml has no directory to hold the pending-update marker");
}

// Runs the staged script as the service manager would, with a stand-in program that records
// the service commands it gets and what it was when it got them.
TEST(StageUpdateInstaller, TheScriptStopsReplacesStartsAndCleansUp) {
  Folder dir;
  fs::create_directory(dir.path / "dl");
  const std::string old_program = "#!/bin/sh\necho \"old $*\" >> \"$(dirname \"$0\")/calls\"\n";
  const std::string new_program = "#!/bin/sh\necho \"new $*\" >> \"$(dirname \"$0\")/calls\"\n";
  dir.write("tavrine", old_program, fs::perms::owner_all);
  std::ofstream(dir.path / "dl" / "new tavrine", std::ios::binary) << new_program;
  fs::create_directory(dir.path / "work");

  platform::service::MemoryServiceManager manager;
  auto staged = stage_update_installer(manager, dir.path / "dl" / "new tavrine",
                                       dir.path / "tavrine", dir.path / "install.log");
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_EQ(manager.outside.size(), 1u);
  const auto& argv = manager.outside[0];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], (dir.path / "dl" / kScriptName).string());
  EXPECT_EQ(dir.read(argv[1]), install_script_text());

  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.read(dir.path / "calls"), "old service stop\nnew service start\n");
  EXPECT_EQ(dir.read(dir.path / "tavrine"), new_program);
  EXPECT_EQ(fs::status(dir.path / "tavrine").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir.path / "dl"));
  // Nothing but the program itself is left beside it.
  for (const auto& e : dir.entries(dir.path))
    EXPECT_TRUE(e.filename() == "tavrine" || e.filename() == "calls" || e.filename() == "work")
        << e;

  EXPECT_EQ(stage_update_installer(manager, "pkg", dir.path / "tavrine", {}).error().to_string(),
            "the downloaded installer has no directory to stage from");
  manager.fail_next["run_outside_service"] = 5;
  fs::create_directory(dir.path / "dl");
  auto refused = stage_update_installer(manager, dir.path / "dl" / "p", dir.path / "tavrine", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("failed to start the update installer ("));
}

}  // namespace
}  // namespace tavrine_agent::agent::update

namespace tavrine_agent::agent::update {
namespace {

// The installer task's outcome for each way it can end: the update status, the marker, the
// download folder, whether the script was started, and the one warning.
TEST(RunInstallUpdate, EachEndLeavesTheStatusMarkerAndFolderAsItShould) {
  Folder dir;
  dir.write("served", "package bytes");
  PackageServer server(dir.path / "served");
  std::string good = [&] {
    auto f = dir.path / "digest";
    auto cmd = "sha256sum '" + (dir.path / "served").string() + "' > '" + f.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir.read(f).substr(0, 64);
  }();
  struct Case {
    std::string name;
    std::string url;
    std::string digest;
    bool config_dir_exists;
    bool staging_fails;
    std::optional<status::UpdateState> status;
    bool marker;
    bool folder;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"installs", server.url("/pkg"), good, true, false, status::UpdateState::Installing, true,
       true, ""},
      {"tampered", server.url("/pkg"), std::string(64, 'a'), true, false, std::nullopt, false,
       false, "did not verify and was deleted without running: its SHA-256 digest is "},
      {"no digest", server.url("/pkg"), "", true, false, std::nullopt, false, false,
       "carries no SHA-256 digest"},
      {"404", server.url("/missing"), good, true, false, std::nullopt, false, false,
       "failed with status 404 Not Found"},
      {"no marker", server.url("/pkg"), good, false, false, std::nullopt, false, false,
       "could not record the pending update to 9.9.9; not installing it unrecorded"},
      {"no start", server.url("/pkg"), good, true, true, std::nullopt, false, false,
       "failed to start the update installer ("},
  };
  for (const auto& c : cases) {
    Folder run;
    fs::create_directory(run.path / "tmp");
    if (c.config_dir_exists) fs::create_directory(run.path / "conf");
    auto manager = std::make_shared<platform::service::MemoryServiceManager>();
    if (c.staging_fails) manager->fail_next["run_outside_service"] = 5;
    InstallHost host;
    host.service_manager = [manager]()
        -> std::expected<std::shared_ptr<platform::service::ServiceManager>, std::string> {
      return manager;
    };
    host.temp_root = run.path / "tmp";
    host.program = run.path / "tavrine";
    auto agent = AgentHandle::create(testing::test_config(), runtime::CancellationToken());
    tavrine_p2p_proto::testing::LogCapture log;
    auto rt = runtime::Runtime::current_thread();
    rt.block_on(run_install_update(
        agent.clone(), {c.url, "9.9.9", c.digest, run.path / "conf" / "config.toml"}, host));
    EXPECT_EQ(lock_state(agent.shared(), "test")->update_status, c.status) << c.name;
    EXPECT_EQ(fs::exists(run.path / "conf" / kMarkerName), c.marker) << c.name;
    if (c.marker) {
      EXPECT_EQ(run.read(run.path / "conf" / kMarkerName), "9.9.9\n");
    }
    EXPECT_EQ(!run.entries(run.path / "tmp").empty(), c.folder) << c.name;
    EXPECT_EQ(manager->outside.size(), c.folder ? 1u : 0u) << c.name;
    auto warnings = log.matching("Update task failed: ");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings[0];
      EXPECT_EQ(log.matching("Update installer started for version 9.9.9").size(), 1u);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::update
