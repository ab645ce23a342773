// 1,200-byte QUIC datagrams one way over 127.0.0.1 through the async endpoint and connection
// (the overlay's hot path), on the real runtime and real sockets. Prints the payload rate at the
// receiver and the heap allocations per datagram over the middle half of the run, counted in the
// whole process: socket to application on the receiver, application to socket on the sender,
// and the acknowledgements back.
//
// The sender stays at most a window of datagrams ahead of what the receiver has read, so that
// nothing is lost on loopback and the count shows the steady state, not loss recovery.
//
//   build/default/bench/quic_datagram_bench [DATAGRAMS [WINDOW]]   (default 500000, 512)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/loopback_datagrams.hpp"
#include "runtime/notify.hpp"

namespace {

using namespace bench_loopback;

struct Credit {
  Counter counter;
  runtime::Notify read;
};

runtime::Task<Result> paced(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n,
                            std::uint64_t window) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto credit = std::make_shared<Credit>();
  runtime::spawn([](quorel::Connection server, std::shared_ptr<Credit> c) -> runtime::Task<void> {
    std::vector<quorel::Bytes> slots(64);
    for (;;) {
      auto got = co_await server.read_datagrams(slots);
      if (!got) co_return;
      for (std::size_t i = 0; i < *got; ++i) slots[i] = {};
      c->counter.seen(*got);
      c->read.notify_one();
    }
  }(conns->second, credit));
  auto& client = conns->first;
  co_await await_datagram_room(client);
  const quorel::Bytes payload(std::vector<std::uint8_t>(kPayload, 0x5a));
  AllocWindow alloc_window{n};
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    alloc_window.at(i);
    while (i - std::min(i, credit->counter.received.load()) >= window) {
      auto wait = credit->read.notified();
      if (i - std::min(i, credit->counter.received.load()) < window) break;
      co_await wait;
    }
    if (!client.send_datagram(payload)) co_return Result{};
  }
  co_await settle(credit->counter, n);
  client.close(quorel_proto::VarInt::from_u32(0), {});
  co_return finish(credit->counter, start, alloc_window);
}

}  // namespace

namespace {

// A positive count, or the usage message and exit 2: an argument meant for another benchmark
// (--benchmark_min_time=...) used to read as 0 datagrams, and a run that moved nothing printed
// 0 allocations per datagram.
std::uint64_t count_arg(const char* arg, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(arg, &end, 10);
  if (errno != 0 || end == arg || *end != '\0' || v == 0 || arg[0] == '-') {
    std::fprintf(stderr,
                 "quic_datagram_bench: %s must be a positive count, not '%s'\n"
                 "usage: quic_datagram_bench [DATAGRAMS [WINDOW]]\n",
                 what, arg);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? count_arg(argv[1], "DATAGRAMS") : 500000;
  const std::uint64_t window = argc > 2 ? count_arg(argv[2], "WINDOW") : 512;
  Result r;
  {
    h3_quorel::testing::LoopbackQuic p(2);
    r = p.rt.block_on(paced(p, n, window));
  }
  if (!r.ok) {
    std::fprintf(stderr, "the run failed\n");
    return 1;
  }
  std::printf("quic datagrams sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(r.received),
              r.gbit, r.allocs_per_datagram);
  return 0;
}
