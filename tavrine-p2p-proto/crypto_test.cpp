/*
 * Checks the generator by comparing draws: across lengths around the word and buffer sizes,
 * between two threads, and between a parent and its forked child. The bytes cannot be predicted,
 * so the tests look for differences and not for fixed values.
 */
#include "tavrine-p2p-proto/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace tavrine_p2p_proto::crypto {
namespace {

std::string draw(std::size_t n) {
  std::string s(n, '\0');
  fill_random(std::as_writable_bytes(std::span(s.data(), s.size())));
  return s;
}

TEST(Random, DrawsDistinctBytesOfAnyLength) {
  std::set<std::string> seen;
  for (std::size_t n : {1u, 3u, 4u, 31u, 32u, 255u, 256u, 257u, 1000u}) {
    std::string s = draw(n);
    EXPECT_EQ(s.size(), n);
    // Shorter draws are checked for length only, as a single byte is zero by chance once in 256
    // draws.
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(s.substr(0, 16)).second);
      EXPECT_NE(s, std::string(n, '\0'));
    }
  }
  fill_random({});  // an empty buffer is fine
}

TEST(Random, ThreadsHaveTheirOwnStreams) {
  std::string a, b;
  std::thread t1([&] { a = draw(64); });
  std::thread t2([&] { b = draw(64); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

TEST(Random, ForkedChildDoesNotRepeatTheParentStream) {
  draw(8);  // the parent's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string s = draw(32);
    ssize_t n = write(fds[1], s.data(), s.size());
    // _exit leaves at once, so the child does not go on to run the rest of the test program.
    _exit(n == 32 ? 0 : 1);
  }
  close(fds[1]);
  std::string parent = draw(32);
  std::string child(32, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 32);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace tavrine_p2p_proto::crypto
