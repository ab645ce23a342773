/*
 * Runs upload_support_bundle against a Python sink started as a child process and checks the
 * returned id or error, the `sent` counter and the line the sink records. The sink gets a
 * temporary directory that holds the token it accepts and the record it writes, so the failure
 * tests take a missing record file as proof that nothing was stored. A URL can be built only once
 * the sink has printed its port, which the Sink constructor waits for. Errors are compared through
 * display(), so a change of their wording shows up here.
 */
#include "tavrine-agent/agent/bundle/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asks the external sha256sum, so the expected digest owes nothing to the code under test. The
// first 64 characters of its output are the hex digest; the file name after them is cut off. The
// path goes to the shell in single quotes and must not contain one itself. Without output the
// result is an empty string.
std::string sha256_of(const fs::path& p) {
  std::string out;
  if (FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    ::pclose(f);
  }
  return out.substr(0, 64);
}

// The stand-in service of the scenarios, over plain HTTP on a loopback port of its own.
class Sink {
 public:
  Sink(const TempDir& dir, const std::string& token, const std::string& get_answer = "",
       const std::string& put_delay = "0") {
    write_file(dir.path() / "token", token);
    record_ = dir.path() / "record";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::string script =
        (fs::path(TAVRINE_TEST_DATA_DIR) / ".." / "tests" / "e2e" / "bundle_sink.py").string();
    // These strings are built before the fork, which leaves the child with nothing to allocate
    // between fork and exec.
    std::string token_file = (dir.path() / "token").string(), record = record_.string();
    std::string answer = "--get-answer=" + get_answer, delay = "--put-delay=" + put_delay;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--bind", "127.0.0.1", "--token-file",
              token_file.c_str(), "--record", record.c_str(), answer.c_str(), delay.c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so a child that exits before printing a line ends this
    // loop by end of file instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.substr(line.rfind(':') + 1);
  }
  // SIGKILL also ends a sink that is holding back an answer, as the tests of the bounds make it
  // do; waitpid then reaps the child.
  ~Sink() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view suffix = "/") const {
    return "http://127.0.0.1:" + port_ + std::string(suffix);
  }
  const fs::path& record() const { return record_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  fs::path record_;
};

TEST(BundleUpload, SendsTheWholeFileInPiecesToTheUrlTheServiceNames) {
  TempDir dir;
  Sink sink(dir, "tok-123");
  fs::path bundle = dir.path() / "b.zip";
  // 150000 bytes make three pieces of 65536, 65536 and 18928, so both full pieces and a partial
  // last one are covered.
  std::string bytes(150000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  write_file(bundle, bytes);
  std::atomic<std::uint64_t> sent{0};
  // Trailing slashes of the service URL collapse to one before the path.
  auto id = upload_support_bundle({sink.url("///"), "tok-123"}, bundle, sent);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "e2e-bundle-1");
  EXPECT_EQ(sent.load(), 150000u);
  EXPECT_EQ(read_file(sink.record()), "e2e-bundle-1 " + sha256_of(bundle) + " 150000\n");

  // An empty file is still uploaded and recorded, with size 0. This is the sink's second bundle,
  // so the check looks for its line within the record instead of comparing the whole text.
  fs::path empty = dir.path() / "empty.zip";
  write_file(empty, "");
  std::atomic<std::uint64_t> none{0};
  ASSERT_TRUE(upload_support_bundle({sink.url(), "tok-123"}, empty, none));
  EXPECT_THAT(read_file(sink.record()), HasSubstr("e2e-bundle-2 " + sha256_of(empty) + " 0\n"));
}

TEST(BundleUpload, TellsWhyTheServiceTookNothing) {
  TempDir dir;
  fs::path bundle = dir.path() / "b.zip";
  write_file(bundle, "PK");
  struct Case {
    std::string get_answer;
    std::optional<std::string> token;
    std::string expect;  // a prefix of the error's text
  } cases[] = {
      {"", "wrong",
       "the support bundle service rejected the request: 401 Unauthorized (bad token)"},
      {"", std::nullopt,
       "the support bundle service rejected the request: 401 Unauthorized (bad token)"},
      {"status:500", "tok",
       "the support bundle service rejected the request: 500 Internal Server Error"},
      {"nourl", "tok",
       "the support bundle service returned an unexpected answer: missing field `url`"},
  };
  for (const auto& c : cases) {
    TempDir sink_dir;
    Sink sink(sink_dir, "tok", c.get_answer);
    std::atomic<std::uint64_t> sent{0};
    auto r = upload_support_bundle({sink.url(), c.token}, bundle, sent);
    ASSERT_FALSE(r) << c.get_answer;
    // The text must match in full. With "wrong" sent to a sink that expects "tok", the status "401
    // Unauthorized" and the body " (bad token)" are joined as they are, since the body brings its
    // own leading blank.
    EXPECT_EQ(r.error().display(), c.expect) << c.get_answer;
    EXPECT_FALSE(fs::exists(sink.record()));
  }
  std::atomic<std::uint64_t> sent{0};
  // The file's error is expected although the service cannot be reached either, so the bundle has
  // to be opened before the GET. The same address with an existing bundle, below, gives the
  // connection error.
  auto missing =
      upload_support_bundle({"http://127.0.0.1:9/", std::nullopt}, dir.path() / "gone.zip", sent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to read '" + (dir.path() / "gone.zip").string() +
                                           "': No such file or directory");
  auto closed = upload_support_bundle({"http://127.0.0.1:9/", std::nullopt}, bundle, sent);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().display(), StartsWith("failed to reach the support bundle service: "));
}

TEST(BundleUpload, TheUrlRequestAndTheWholeUploadHaveTheirOwnBounds) {
  using namespace std::chrono_literals;
  TempDir dir;
  fs::path bundle = dir.path() / "b.zip";
  write_file(bundle, std::string(100000, 'z'));
  struct Case {
    std::string what, get_answer, put_delay;
    // Filled in member order: url_timeout, then client_timeout; `read` keeps its default.
    UploadOptions options;
    bool stored;
  } cases[] = {
      // The service never answers the GET: its own bound ends it, long before the client's.
      {"unanswered GET", "hang", "0", {1s, 600s}, false},
      // The PUT is bounded by the client's bound only.
      {"unanswered PUT", "", "-1", {600s, 1s}, false},
      {"PUT answered after the GET's bound", "", "3", {2s, 600s}, true},
  };
  // The failing cases pair a 1 s bound with one of 600 s, so applying the wrong one shows as a
  // very long wait. In the last case the PUT's answer comes after the 2 s bound of the GET and the
  // upload must still succeed.
  for (const auto& c : cases) {
    TempDir sink_dir;
    Sink sink(sink_dir, "tok", c.get_answer, c.put_delay);
    std::atomic<std::uint64_t> sent{0};
    auto r = upload_support_bundle({sink.url(), "tok"}, bundle, sent, c.options);
    if (c.stored) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(read_file(sink.record()), *r + " " + sha256_of(bundle) + " 100000\n");
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().display(),
                StartsWith("failed to reach the support bundle service: Timeout was reached"))
        << c.what;
    EXPECT_FALSE(fs::exists(sink.record())) << c.what;
  }
}

TEST(BundleUpload, AReadErrorMidwayEndsThePutWithNothingStored) {
  TempDir dir;
  Sink sink(dir, "tok");
  fs::path bundle = dir.path() / "b.zip";
  std::string bytes(150000, 'q');
  write_file(bundle, bytes);
  UploadOptions options;
  int reads = 0;
  // Fails as ::read does, with -1 and errno set. The first call delivers 65536 bytes and the
  // second fails, which is why `sent` ends at 65536 and not at 150000.
  options.read = [&reads](int fd, void* buf, std::size_t n) -> ssize_t {
    if (++reads == 2) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buf, n);
  };
  std::atomic<std::uint64_t> sent{0};
  auto r = upload_support_bundle({sink.url(), "tok"}, bundle, sent, options);
  ASSERT_FALSE(r);
  // A read that fails during the PUT surfaces as a failure of the transfer and carries its prefix,
  // unlike a file that cannot be opened, whose text starts with "failed to read".
  EXPECT_EQ(r.error().display(), "failed to reach the support bundle service: failed to read '" +
                                     bundle.string() + "': Input/output error");
  // What was handed over stays counted; the file is as it was and the service kept nothing.
  EXPECT_EQ(sent.load(), 65536u);
  EXPECT_EQ(read_file(bundle), bytes);
  EXPECT_FALSE(fs::exists(sink.record()));
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
