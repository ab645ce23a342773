// Plain UDP over loopback through the socket layer, batched the way the QUIC connection driver
// batches (segmentation offload, 10 segments a send) and received with coalescing: the ceiling a
// QUIC transfer on the same machine is measured against.
//
//   udp_ceiling [--bytes N] [--segment-size S] [--segments K] [--v6] [--no-gso] [--no-gro]
//
// One sender thread and one receiver thread; the run ends once N bytes are sent and the receiver
// has drained what arrived. Prints one line: received throughput in Gbit/s, CPU seconds (both
// threads) per GB received, and the counts behind them.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "quorel-udp/udp.hpp"

namespace {

using quorel_udp::Transmit;
using quorel_udp::UdpSocketState;
using quorel_udp::UdpSockRef;

// With the defaults a run sends 1 GiB in batches of 10 x 1200 = 12000 bytes over IPv4.
struct Options {
  std::uint64_t bytes = 1ull << 30;
  std::size_t segment_size = 1200;
  std::size_t segments = 10;
  bool v6 = false;
  bool gso = true;
  bool gro = true;
};

// Serves bad arguments and failed socket calls alike, and ends the process with status 2. A run
// that finishes but receives nothing returns 1 from main instead.
[[noreturn]] void usage(std::string_view why) {
  fmt::print(stderr,
             "udp_ceiling: {}\nusage: udp_ceiling [--bytes N] [--segment-size S] [--segments K] "
             "[--v6] [--no-gso] [--no-gro]\n",
             why);
  std::exit(2);
}

// Moves `i` onto the option's value, so the loop in parse goes on with the argument after it;
// `argv[i - 1]` is then the option's name in both messages. errno is cleared first because
// strtoull reports overflow through it. "10k" fails on the leftover `k`, an empty argument on `end
// == argv[i]`, and "-1" wraps to 2^64 - 1 and fails the upper bound.
std::uint64_t number(int& i, int argc, char** argv, std::uint64_t lo, std::uint64_t hi) {
  if (++i >= argc) usage(fmt::format("{} needs a value", argv[i - 1]));
  char* end = nullptr;
  errno = 0;
  const auto v = std::strtoull(argv[i], &end, 10);
  if (errno != 0 || end == argv[i] || *end != '\0' || v < lo || v > hi) {
    usage(fmt::format("{} takes a number from {} to {}", argv[i - 1], lo, hi));
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--bytes") {
      o.bytes = number(i, argc, argv, 1, 1ull << 40);
    } else if (a == "--segment-size") {
      o.segment_size = number(i, argc, argv, 1, 65000);
    } else if (a == "--segments") {
      o.segments = number(i, argc, argv, 1, 64);
    } else if (a == "--v6") {
      o.v6 = true;
    } else if (a == "--no-gso") {
      o.gso = false;
    } else if (a == "--no-gro") {
      o.gro = false;
    } else {
      usage(fmt::format("unknown argument {}", a));
    }
  }
  // Checked after the loop because the two options may come in either order. 1200 x 64 = 76800 is
  // refused although each value is in its own range: a segmented send is handed to the kernel as
  // one buffer, which has to fit the UDP payload limit.
  if (o.segment_size * o.segments > 65000) usage("a batch must stay under 65000 bytes");
  return o;
}

// Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back
// into `ss`, from which `addr` is filled. The caller owns the returned descriptor.
int bound_socket(bool v6, quorel_udp::SocketAddr& addr) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) usage(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    len = sizeof sin6;
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof sin;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    usage(fmt::format("bind: {}", std::strerror(errno)));
  }
  const int buf = 16 << 20;
  // The FORCE variant may exceed the system's buffer limit but needs CAP_NET_ADMIN; the plain
  // option is the fallback and is capped by that limit. Neither failure stops the run, so the
  // buffers may end up below 16 MiB.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  if (v6) {
    quorel_udp::Ipv6Addr a;
    // The address bytes are copied as they are, in network order; only the port is converted to
    // host order.
    std::memcpy(a.octets.data(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, 16);
    addr = {a, ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)};
  } else {
    quorel_udp::Ipv4Addr a;
    std::memcpy(a.octets.data(), &reinterpret_cast<sockaddr_in&>(ss).sin_addr, 4);
    addr = {a, ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)};
  }
  return fd;
}

// Counts the calling thread's CPU time only, so each thread has to take both of its readings
// itself.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool would_block(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  quorel_udp::SocketAddr rx_addr, tx_addr;
  const int rx = bound_socket(opt.v6, rx_addr);
  const int tx = bound_socket(opt.v6, tx_addr);
  auto rs = UdpSocketState::create(UdpSockRef(rx));
  auto ts = UdpSocketState::create(UdpSockRef(tx));
  if (!rs || !ts) usage("socket configuration failed");
  // Done after create(), so that this setting is the last one applied to the socket.
  if (!opt.gro) {
    const int off = 0;
    ::setsockopt(rx, SOL_UDP, UDP_GRO, &off, sizeof off);
  }
  // The effective batch: 64 requested segments on a socket that allows 32 become 32, and without
  // segmentation offload each send carries one. The printed result shows this number, not the
  // requested one.
  const std::size_t segments =
      opt.gso ? std::min(opt.segments, (*ts)->max_gso_segments()) : std::size_t{1};

  std::atomic<bool> sender_done{false};
  std::atomic<std::uint64_t> sent{0};
  // Plain variables, since each is written by one thread and main reads them only after both
  // joins.
  double tx_cpu = 0, rx_cpu = 0;
  std::uint64_t received = 0, datagrams = 0;
  std::chrono::steady_clock::time_point last_rx;
  const auto start = std::chrono::steady_clock::now();

  std::thread receiver([&] {
    const double cpu0 = thread_cpu_seconds();
    constexpr std::size_t kBatch = 32;
    // With coalescing one buffer can receive a whole run of segments, hence 64 KiB each, 2 MiB for
    // the 32. Without it no datagram is longer than a segment.
    const std::size_t buf_size = opt.gro ? 65536 : opt.segment_size;
    std::vector<std::uint8_t> storage(kBatch * buf_size);
    std::vector<std::span<std::uint8_t>> bufs;
    for (std::size_t i = 0; i < kBatch; ++i) {
      // The spans point into `storage`, which must not be resized after this.
      bufs.emplace_back(storage.data() + i * buf_size, buf_size);
    }
    std::vector<quorel_udp::ReceiveMetadata> meta(kBatch);
    for (;;) {
      auto n = (*rs)->recv(UdpSockRef(rx), bufs, meta);
      if (n) {
        for (std::size_t i = 0; i < *n; ++i) {
          received += meta[i].len;
          // A coalesced buffer counts as its segments, rounded up for a short last one: 2500 bytes
          // at stride 1200 give (2500 + 1199) / 1200 = 3. A stride of 0 counts as one datagram and
          // avoids the division.
          datagrams += meta[i].stride ? (meta[i].len + meta[i].stride - 1) / meta[i].stride : 1;
        }
        // Taken at each arrival, so the final quiet wait is not part of the measured time.
        last_rx = std::chrono::steady_clock::now();
        // The flag has to be read before the total: once it is true, `sent` holds its final value.
        if (sender_done.load() && received >= sent.load()) break;
        continue;
      }
      if (!would_block(n.error())) usage(fmt::format("recv: {}", n.error().message()));
      pollfd p{rx, POLLIN, 0};
      // Once the sender is done, a quiet 200 ms means the rest was dropped.
      if (::poll(&p, 1, 200) == 0 && sender_done.load()) break;
    }
    rx_cpu = thread_cpu_seconds() - cpu0;
  });

  std::thread sender([&] {
    const double cpu0 = thread_cpu_seconds();
    const std::size_t batch_bytes = segments * opt.segment_size;
    std::vector<std::uint8_t> payload(batch_bytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    std::uint64_t done = 0;
    while (done < opt.bytes) {
      // The last batch is cut to what is left, so `done` ends at exactly the requested bytes. With
      // the defaults that is 5824 bytes: four full segments and one of 1024.
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(batch_bytes, opt.bytes - done));
      Transmit t{rx_addr, std::nullopt, std::nullopt, std::span(payload.data(), len),
                 segments > 1 ? std::optional(opt.segment_size) : std::nullopt};
      auto r = (*ts)->send(UdpSockRef(tx), t);
      if (!r) {
        // A failed send leaves `done` alone, so the same length is tried again once the socket is
        // writable or 100 ms have passed.
        pollfd p{tx, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      done += len;
      sent.store(done, std::memory_order_relaxed);
    }
    tx_cpu = thread_cpu_seconds() - cpu0;
    // Has to follow the last store to `sent`. This store publishes that one, which is why the
    // relaxed order is enough there.
    sender_done.store(true);
  });

  sender.join();
  receiver.join();
  ::close(rx);
  ::close(tx);

  // If nothing arrived, `last_rx` is still the clock's epoch and this is negative; the print below
  // then shows a rate of 0.
  const double wall = std::chrono::duration<double>(last_rx - start).count();
  const double gb = static_cast<double>(received) / 1e9;
  const double loss =
      100.0 * (1.0 - static_cast<double>(received) / static_cast<double>(opt.bytes));
  fmt::print(
      "udp_ceiling: {:.2f} Gbit/s, {:.3f} CPU s/GB (sender {:.3f} s, receiver {:.3f} s; segment "
      "{} B x {}, gro {}, sent {} B, received {} B in {} datagrams, loss {:.2f}%, {:.3f} s)\n",
      wall > 0 ? gb * 8 / wall : 0.0, gb > 0 ? (tx_cpu + rx_cpu) / gb : 0.0, tx_cpu, rx_cpu,
      opt.segment_size, segments, opt.gro ? "on" : "off", opt.bytes, received, datagrams, loss,
      wall);
  // Loss alone does not fail the run.
  return received > 0 ? 0 : 1;
}
