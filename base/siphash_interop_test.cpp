// SipHash-1-3 against Python 3's hash() of bytes, which is SipHash-1-3 keyed by the interpreter's
// hash secret: all zero under PYTHONHASHSEED=0, derived from the seed otherwise.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/siphash.hpp"

extern char** environ;

namespace base {
namespace {

constexpr const char* kScript =
    "import sys\n"
    "for h in sys.argv[1:]:\n"
    "    print(hash(bytes.fromhex(h)))\n";

// Runs Python with the given hash seed over the messages; returns one hash per message.
std::vector<std::int64_t> python_hashes(const std::string& seed,
                                        const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::string> args = {TAVRINE_PYTHON3, "-c", kScript};
  for (const auto& m : messages) args.push_back(hex_encode_lower(m));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string seed_var = "PYTHONHASHSEED=" + seed;
  // A clean environment: only the seed (the isolating flags would ignore it).
  std::vector<char*> envp = {seed_var.data(), nullptr};

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << TAVRINE_PYTHON3;

  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::int64_t> hashes;
  std::istringstream lines(out);
  for (std::int64_t h; lines >> h;) hashes.push_back(h);
  return hashes;
}

// The key the interpreter derives from a non-zero PYTHONHASHSEED: its secret's first 16 bytes from
// a linear congruential generator, read as two little-endian words.
SipKey python_seed_key(std::uint32_t seed) {
  std::uint8_t b[16];
  std::uint32_t x = seed;
  for (auto& byte : b) {
    x = x * 214013u + 2531011u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  auto word = [&](int off) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[off + i];
    return v;
  };
  return {word(0), word(8)};
}

std::vector<std::vector<std::uint8_t>> messages() {
  SeededRng rng(2024);
  std::vector<std::vector<std::uint8_t>> out;
  out.emplace_back();  // empty
  for (std::size_t n = 1; n <= 64; ++n) {
    std::vector<std::uint8_t> m(n);
    rng.fill(m);
    out.push_back(std::move(m));
  }
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> m(65 + rng.below(400));
    rng.fill(m);
    out.push_back(std::move(m));
  }
  // The node-port message form: 32 as a little-endian u64, then a 32-byte key.
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> m = {0x20, 0, 0, 0, 0, 0, 0, 0};
    m.resize(40);
    rng.fill(std::span(m).subspan(8));
    out.push_back(std::move(m));
  }
  return out;
}

TEST(SipHashInterop, ZeroKeyMatchesPythonHashOfBytes) {
  const auto msgs = messages();
  const auto py = python_hashes("0", msgs);
  ASSERT_EQ(py.size(), msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(python_hash_bytes(msgs[i]), py[i]) << hex_encode_lower(msgs[i]);
    if (!msgs[i].empty() && py[i] != -2) {
      EXPECT_EQ(siphash13(msgs[i]), static_cast<std::uint64_t>(py[i]));
    }
  }
}

TEST(SipHashInterop, KeyedMatchesPythonUnderSeededSecrets) {
  const auto msgs = messages();
  for (std::uint32_t seed : {1u, 42u, 4294967295u}) {
    const auto py = python_hashes(std::to_string(seed), msgs);
    ASSERT_EQ(py.size(), msgs.size()) << seed;
    const SipKey key = python_seed_key(seed);
    for (std::size_t i = 1; i < msgs.size(); ++i) {
      std::int64_t ours = static_cast<std::int64_t>(siphash13(key, msgs[i]));
      if (ours == -1) ours = -2;
      EXPECT_EQ(ours, py[i]) << "seed " << seed << " " << hex_encode_lower(msgs[i]);
    }
  }
}

}  // namespace
}  // namespace base
