// Packets per second through a TUN device: 1400-byte ICMP echo requests written to the device,
// the kernel's replies read back, one of each per round trip. The ceiling is the same loop as
// plain write(2)/read(2) on the session's own descriptor; beside it the loop through `Device`
// (try_send/try_recv) and through `AsyncDevice` (poll_send/poll_recv inside a runtime task).
// Also counts heap allocations per packet in the steady state.
//
// Runs as root, in a network namespace of its own (unshared at start).
//   build/default/bench/tun_bench [round trips per run, default 200000]
#include <poll.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "runtime/runtime.hpp"
#include "tunkit/builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPacket = 1400;

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An echo request 10.99.0.2 -> 10.99.0.1 of `kPacket` bytes.
std::vector<std::uint8_t> echo_request() {
  std::vector<std::uint8_t> p(kPacket, 0xAB);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xFF;
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 1;
  p[10] = p[11] = 0;
  const std::uint8_t src[4] = {10, 99, 0, 2}, dst[4] = {10, 99, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  const auto hc = checksum(p.data(), 20);
  p[10] = hc >> 8;
  p[11] = hc & 0xFF;
  p[20] = 8;
  p[21] = 0;
  p[22] = p[23] = 0;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = p[27] = 0;
  const auto ic = checksum(p.data() + 20, kPacket - 20);
  p[22] = ic >> 8;
  p[23] = ic & 0xFF;
  return p;
}

struct Result {
  double pps = 0;      // packets (reads plus writes) per second of wall time
  double cpu_pps = 0;  // the same per second of the process's CPU time, which a busy machine
                       // disturbs less
  double allocs_per_packet = 0;
};

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class Loop>
Result measure(std::size_t trips, Loop&& loop) {
  loop(trips / 10);  // warm up
  const auto a0 = base::testing::allocations();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  loop(trips);
  const auto t1 = Clock::now();
  const double c1 = cpu_seconds();
  const auto a1 = base::testing::allocations();
  const double s = std::chrono::duration<double>(t1 - t0).count();
  return Result{2.0 * trips / s, 2.0 * trips / (c1 - c0),
                static_cast<double>(a1 - a0) / (2.0 * trips)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t trips = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  auto built = tunkit::DeviceBuilder()
                   .name("tvbench" + std::to_string(::getpid() % 100000))
                   .mtu(1500)
                   .ipv4("10.99.0.1", "24")
                   .enabled(true)
                   .build();
  if (!built) {
    std::fprintf(stderr, "device: %s\n", built.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<tunkit::Device> device = *built;
  const int fd = device->wintun()->read_event();
  const auto request = echo_request();
  std::vector<std::uint8_t> buf(2048);
  auto stop = tunkit::platform::windows::InterruptEvent::create().value();

  // Drains what the kernel sent on its own (router solicitations) before measuring.
  while (device->try_recv(buf)) {
  }

  // The descriptor carries a virtio-net header in front of every packet (an empty one here).
  std::uint8_t vnet[10] = {};
  auto plain = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const iovec out[2] = {{vnet, sizeof vnet},
                            {const_cast<std::uint8_t*>(request.data()), request.size()}};
      if (::writev(fd, out, 2) < 0) std::abort();
      for (;;) {
        const iovec in[2] = {{vnet, sizeof vnet}, {buf.data(), buf.size()}};
        const ssize_t r = ::readv(fd, in, 2);
        if (r > 10 && buf[9] == 1 && buf[20] == 0) break;
        if (r < 0) {
          pollfd p{fd, POLLIN, 0};
          ::poll(&p, 1, 1000);
        }
      }
    }
  };
  auto through_device = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!device->try_send(request)) std::abort();
      for (;;) {
        auto r = device->try_recv(buf);
        if (r && buf[9] == 1 && buf[20] == 0) break;
        if (!r) (void)device->wait_readable(*stop, std::chrono::seconds(1));
      }
    }
  };

  runtime::Runtime rt = runtime::Runtime::multi_thread(1);
  std::optional<tunkit::AsyncDevice> async_dev;
  if (auto created = tunkit::AsyncDevice::create(device))
    async_dev.emplace(std::move(*created));
  else
    return 1;
  auto through_async = [&](std::size_t n) {
    struct Loop {
      tunkit::AsyncDevice* dev;
      const std::vector<std::uint8_t>* request;
      std::vector<std::uint8_t>* buf;
      std::size_t left;
      bool sent = false;
      runtime::Poll<bool> poll(runtime::Context& cx) {
        while (left > 0) {
          if (!sent) {
            auto s = dev->poll_send(cx, *request);
            if (s.is_pending()) return runtime::pending;
            if (!s.value()) return false;
            sent = true;
          }
          auto r = dev->poll_recv(cx, *buf);
          if (r.is_pending()) return runtime::pending;
          if (!r.value()) return false;
          if ((*buf)[9] == 1 && (*buf)[20] == 0) {
            sent = false;
            --left;
          }
        }
        return true;
      }
    };
    if (!rt.block_on(Loop{&*async_dev, &request, &buf, n})) std::abort();
  };

  std::printf("round trips per run: %zu, %zu-byte packets\n", trips, kPacket);
  // The best of five interleaved runs of each.
  Result best_plain, best_dev, best_async;
  auto keep = [](Result& best, const Result& r) {
    best.pps = std::max(best.pps, r.pps);
    best.cpu_pps = std::max(best.cpu_pps, r.cpu_pps);
    best.allocs_per_packet = std::max(best.allocs_per_packet, r.allocs_per_packet);
  };
  for (int round = 0; round < 5; ++round) {
    keep(best_plain, measure(trips, plain));
    keep(best_dev, measure(trips, through_device));
    keep(best_async, measure(trips, through_async));
  }
  auto row = [&](const char* what, const Result& r) {
    std::printf(
        "%-28s %9.0f packets/s (%.3fx)  %9.0f per CPU second (%.3fx)  %.4f allocations/packet\n",
        what, r.pps, r.pps / best_plain.pps, r.cpu_pps, r.cpu_pps / best_plain.cpu_pps,
        r.allocs_per_packet);
  };
  row("plain read/write (ceiling)", best_plain);
  row("Device try_send/try_recv", best_dev);
  row("AsyncDevice poll_send/recv", best_async);
  async_dev.reset();
  rt.shutdown();
  return 0;
}
