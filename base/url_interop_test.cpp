// Differential test: every input of testdata/url/inputs.json is parsed here and by Node's URL
// class, and the two must agree on success and on every component they expose.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace base {
namespace url_interop_test {

constexpr const char* kInputs = TAVRINE_TEST_DATA_DIR "/testdata/url/inputs.json";
constexpr const char* kScript = TAVRINE_TEST_DATA_DIR "/testdata/url/node_url.js";

// Runs the oracle and returns its standard output, or nothing when it did not exit cleanly.
std::optional<std::string> run_node() {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(TAVRINE_NODE, TAVRINE_NODE, kScript, kInputs, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

std::string port_text(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : std::string();
}

TEST(UrlInterop, AgreesWithNodeOnEveryInput) {
  std::ifstream file(kInputs);
  ASSERT_TRUE(file) << kInputs;
  const auto entries = nlohmann::json::parse(file);
  const auto output = run_node();
  ASSERT_TRUE(output.has_value()) << "node failed";
  const auto results = nlohmann::json::parse(*output);
  ASSERT_EQ(results.size(), entries.size());

  std::size_t parsed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string input =
        entry.is_string() ? entry.get<std::string>() : entry["input"].get<std::string>();
    std::optional<std::string> base_text;
    if (entry.is_object() && entry["base"].is_string())
      base_text = entry["base"].get<std::string>();
    // Where Node departs from the standard, the entry says what the standard gives instead.
    nlohmann::json oracle = results[i];
    if (entry.is_object() && entry.contains("standard")) {
      for (const auto& [key, value] : entry["standard"].items()) oracle[key] = value;
    }
    SCOPED_TRACE(testing::Message() << "input " << nlohmann::json(input).dump()
                                    << (base_text ? " base " + *base_text : std::string()));

    std::expected<Url, UrlError> url = std::unexpected(UrlError::kRelativeUrlWithoutBase);
    if (base_text) {
      const auto base = Url::parse(*base_text);
      ASSERT_TRUE(base.has_value());
      url = base->join(input);
    } else {
      url = Url::parse(input);
    }

    ASSERT_EQ(url.has_value(), oracle["ok"].get<bool>())
        << (url ? "parsed to " + std::string(url->href())
                : "failed: " + std::string(to_string(url.error())));
    if (!url) continue;
    ++parsed;
    EXPECT_EQ(url->href(), oracle["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), oracle["protocol"].get<std::string>());
    EXPECT_EQ(url->username(), oracle["username"].get<std::string>());
    EXPECT_EQ(url->password(), oracle["password"].get<std::string>());
    EXPECT_EQ(url->host(), oracle["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), oracle["hostname"].get<std::string>());
    EXPECT_EQ(port_text(*url), oracle["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), oracle["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), oracle["search"].get<std::string>());
    EXPECT_EQ(url->hash(), oracle["hash"].get<std::string>());
    EXPECT_EQ(url->origin(), oracle["origin"].get<std::string>());
  }
  // Guards against an oracle that rejects everything, which would make the test vacuous.
  EXPECT_GT(parsed, entries.size() / 2);
}

}  // namespace url_interop_test
}  // namespace base
