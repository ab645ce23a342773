// test-super-peer: a super peer for tests and the demo. See README.md.
//
//   test-super-peer --listen ADDR:PORT --cert CERT.pem --key KEY.pem [--counters FILE] [switches]
//
// Runs in the foreground, logs one line per connection, signal session and relay on stdout, and
// exits with status 0 on SIGTERM or SIGINT after writing the counters one last time. SIGUSR1 ends
// every fixed-target tunnel, as a super peer closing their streams would.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/async_fd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tools/test-super-peer/server.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

runtime::Task<int> run(std::shared_ptr<test_super_peer::Shared> shared, int sigfd) {
  auto served = co_await test_super_peer::serve(shared);
  if (!served) {
    std::fprintf(stderr, "test-super-peer: %s\n", served.error().c_str());
    co_return 1;
  }
  auto fd = runtime::AsyncFd::create(sigfd);
  if (!fd) co_return 1;
  for (;;) {
    auto signo = co_await runtime::poll_fn([&](runtime::Context& cx) {
      return fd->poll_read_io(cx, [&]() -> std::expected<int, std::error_code> {
        signalfd_siginfo info{};
        if (::read(sigfd, &info, sizeof info) != sizeof info) {
          return std::unexpected(std::error_code(errno, std::system_category()));
        }
        return static_cast<int>(info.ssi_signo);
      });
    });
    if (!signo || *signo != SIGUSR1) break;
    shared->end_fixed_tunnels();
  }
  if (!shared->options.counters_path.empty()) {
    (void)test_super_peer::write_counters(shared->counters, shared->options.counters_path);
  }
  std::printf("stopping\n");
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = test_super_peer::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "test-super-peer: %s\n%s", options.error().text.c_str(),
                 test_super_peer::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(test_super_peer::kUsage, stdout);
    return 0;
  }
  auto shared = std::make_shared<test_super_peer::Shared>(*options);
  auto cert = read_file(options->cert_path);
  auto key = read_file(options->key_path);
  if (!cert || !key) {
    std::fprintf(stderr, "test-super-peer: cannot read %s\n",
                 (!cert ? options->cert_path : options->key_path).c_str());
    return 2;
  }
  shared->cert_pem = std::move(*cert);
  shared->key_pem = std::move(*key);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) return 1;
  // One worker per hardware thread: on one thread, a loaded machine's start of a large mesh left
  // the super peer waiting for a CPU while its clients' packets overflowed the socket.
  runtime::Runtime rt = runtime::Runtime::multi_thread();
  const int rc = rt.block_on(run(shared, sigfd));
  // Connections still open are simply dropped with the process.
  std::fflush(stdout);
  std::_Exit(rc);
}
