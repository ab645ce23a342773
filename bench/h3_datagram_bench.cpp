// HTTP datagrams of 1,200 bytes through our HTTP/3 client and server, beside plain QUIC datagrams
// of the same size on the same kind of connection, in one run over 127.0.0.1: payload Gbit/s at
// the receiver, heap allocations per datagram in steady state (the middle of the run, both
// sides), and the ratio of the two rates. A plain program; run by hand:
//
//   build/default/bench/h3_datagram_bench [DATAGRAMS]        (default 300000)
//
// The sender keeps the QUIC send queue below its limit, so that nothing is dropped before it
// leaves; the receiver counts what arrives (loopback may still drop under load).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/loopback_datagrams.hpp"
#include "h3-quorel/testing.hpp"

namespace {

using namespace bench_loopback;

runtime::Task<Result> http3(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto sides = co_await build_h3(*conns);
  if (!sides) co_return Result{};
  auto server = sides->server;
  auto client = sides->client;
  auto counter = std::make_shared<Counter>();
  runtime::spawn([](std::shared_ptr<h3::server::Connection> s,
                    std::shared_ptr<Counter> c) -> runtime::Task<void> {
    std::vector<h3::server::RequestStream> keep;
    runtime::spawn([](std::shared_ptr<h3::server::Connection> s,
                      std::shared_ptr<Counter> c) -> runtime::Task<void> {
      auto reader = s->datagram_reader();
      for (;;) {
        auto d = co_await reader.read();
        if (!d) co_return;
        c->seen();
      }
    }(s, c));
    for (;;) {
      auto a = co_await s->accept();
      if (!a || !*a) co_return;
      if (!co_await (*a)->stream.send_response(h3::Response{200, {}})) co_return;
      keep.push_back(std::move((*a)->stream));
    }
  }(server, counter));
  auto tunnel = co_await client->second.send_request(h3_quorel::testing::connect_udp());
  if (!tunnel || !co_await tunnel->recv_response()) co_return Result{};
  auto& quic = conns->first;
  co_await await_datagram_room(quic);
  auto sender = client->first.datagram_sender();
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  const std::uint64_t id = tunnel->id();
  AllocWindow window{n};
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    window.at(i);
    if (!sender.send(id, payload)) co_return Result{};
    if (i % 32 == 31 && !co_await quic.datagram_send_space(256 * 1024)) co_return Result{};
  }
  co_await settle(*counter, n);
  client->first.close(h3::code::H3_NO_ERROR, "");
  co_return finish(*counter, start, window);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  Result q, h;
  {
    h3_quorel::testing::LoopbackQuic p(2);
    q = p.rt.block_on(plain(p, n));
  }
  {
    h3_quorel::testing::LoopbackQuic p(2);
    h = p.rt.block_on(http3(p, n));
  }
  if (!q.ok || !h.ok) {
    std::fprintf(stderr, "a run failed (plain %d, http3 %d)\n", q.ok, h.ok);
    return 1;
  }
  std::printf("quic datagrams  sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(q.received),
              q.gbit, q.allocs_per_datagram);
  std::printf("http3 datagrams sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(h.received),
              h.gbit, h.allocs_per_datagram);
  std::printf("ratio http3/quic=%.3f extra_allocs_per_datagram=%.3f\n",
              q.gbit > 0 ? h.gbit / q.gbit : 0, h.allocs_per_datagram - q.allocs_per_datagram);
  return 0;
}
