// The datapath's road end to end: two datapaths in two network namespaces, each with a real TUN
// device, joined by one real QUIC connection over a veth pair (the set-up of the datapath's
// namespace test). iperf3 TCP goodput (1 and 4 streams) and ping RTT across the overlay, beside
// raw veth between the same namespaces and wireguard-go between them, in one run; CPU seconds per
// GB moved (this process holds both datapaths; for wireguard-go its two processes) and heap
// allocations per packet on the whole road (both datapaths and both QUIC endpoints). A packet
// counts once where it is read from a TUN device and once where it is written to the other:
// twice the datagrams the two connections sent (the devices' own counters count a TSO
// super-packet once). The counts are of the steady state: a short overlay run before the
// measured ones lets the recycled buffers grow to their working depth.
//
// Runs as root; needs iperf3, ping, wireguard-go and wg.
//   build/default/bench/overlay_datapath_bench [seconds per iperf3 run, default 5] [threads,
//   default 4] OVERLAY_BENCH_ONLY=overlay   skips the anchors (for profiling)
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/testing/alloc_count.hpp"
#include "quorel/testing_process.hpp"
#include "tavrine-agent/agent/netif/overlay_pair_testing.hpp"

namespace {

using namespace std::chrono_literals;
using quorel::testing::Child;
using quorel::testing::TestNetns;
using tavrine_agent::agent::netif::testing::OverlayPair;

const std::string kIperf = "/usr/bin/iperf3", kPing = "/usr/bin/ping";

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, from /proc.
double pid_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Flow {
  double gbits = 0;
  double bytes = 0;
  double cpu_s_per_gb = 0;
  double allocs_per_packet = -1;
  double retransmits = 0;
};

struct Pair {
  OverlayPair* overlay;
  std::string run_in(const std::string& ns, std::vector<std::string> argv,
                     std::chrono::seconds limit = 60s) const {
    return quorel::testing::run_bounded(TestNetns::exec(ns, std::move(argv)),
                                        overlay->dir / "run.log", limit)
        .second;
  }
  // Datagrams the first node's connection sent, the second's received, and QUIC packets the
  // first declared lost: where a stream's losses happen.
  std::string datagram_losses() const {
    using tavrine_agent::agent::netif::QuicDatapathConnection;
    auto* a = dynamic_cast<QuicDatapathConnection*>(overlay->node_a.endpoint->connection.get());
    auto* b = dynamic_cast<QuicDatapathConnection*>(overlay->node_b.endpoint->connection.get());
    if (!a || !b) return "";
    auto sa = a->connection().stats(), sb = b->connection().stats();
    std::uint64_t queued = 0;
    if (overlay->node_a.driver) {
      auto guard = overlay->node_a.driver->state()->lock();
      if (guard) queued = (*guard)->counters.sent_packets;
    }
    return fmt::format("datagrams queued {} sent {} received {}; QUIC packets lost {}", queued,
                       sa.frame_tx.get(quorel_proto::FrameStats::DATAGRAM),
                       sb.frame_rx.get(quorel_proto::FrameStats::DATAGRAM), sa.lost_packets);
  }
  std::uint64_t tun_packets() const {
    std::uint64_t n = 0;
    for (const auto* node : {&overlay->node_a, &overlay->node_b}) {
      auto* quic = dynamic_cast<tavrine_agent::agent::netif::QuicDatapathConnection*>(
          node->endpoint->connection.get());
      if (quic)
        n += 2 * quic->connection().stats().frame_tx.get(quorel_proto::FrameStats::DATAGRAM);
    }
    return n;
  }
};

// Goodput of one iperf3 TCP run from `a` to `addr` in `b`; `cpu` gives the CPU seconds spent so
// far by what carries the traffic.
// Each server gets its own log: a reused one could show the last server's readiness line.
int runs = 0;

template <class Cpu>
Flow iperf(const Pair& p, const std::string& addr, int seconds, int streams, Cpu&& cpu,
           bool count_packets) {
  Child server =
      Child::start(TestNetns::exec(p.overlay->b, {kIperf, "-s", "-1", "--forceflush", "-B", addr}),
                   p.overlay->dir / ("iperf-server-" + std::to_string(++runs) + ".log"));
  if (!server.wait_for_output("Server listening", 10s)) {
    std::fprintf(stderr, "iperf3 server did not start: %s\n", server.output().c_str());
    return {};
  }
  std::uint64_t packets0 = count_packets ? p.tun_packets() : 0;
  auto allocs0 = base::testing::allocations();
  double cpu0 = cpu();
  auto out = p.run_in(
      p.overlay->a,
      {kIperf, "-c", addr, "-t", std::to_string(seconds), "-P", std::to_string(streams), "-J"},
      std::chrono::seconds(seconds + 30));
  double cpu1 = cpu();
  auto allocs1 = base::testing::allocations();
  std::uint64_t packets1 = count_packets ? p.tun_packets() : 0;
  server.wait(5s);
  Flow f;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received") ||
      !j["end"]["sum_received"]["bytes"].is_number()) {
    std::fprintf(stderr, "iperf3 to %s gave no result: %s\n", addr.c_str(), out.c_str());
    return f;
  }
  f.bytes = j["end"]["sum_received"]["bytes"].get<double>();
  if (j["end"].contains("sum_sent") && j["end"]["sum_sent"].contains("retransmits"))
    f.retransmits = j["end"]["sum_sent"]["retransmits"].get<double>();
  f.gbits = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  f.cpu_s_per_gb = f.bytes > 0 ? (cpu1 - cpu0) / (f.bytes / 1e9) : 0;
  if (count_packets && packets1 > packets0)
    f.allocs_per_packet =
        static_cast<double>(allocs1 - allocs0) / static_cast<double>(packets1 - packets0);
  return f;
}

// Average RTT in microseconds of 200 pings at 10 ms.
double ping_us(const Pair& p, const std::string& addr) {
  auto out = p.run_in(p.overlay->a, {kPing, "-n", "-q", "-c", "200", "-i", "0.01", addr});
  auto at = out.find("rtt min/avg/max/mdev = ");
  if (at == std::string::npos) return -1;
  auto rest = out.substr(at + 23);
  auto slash = rest.find('/');
  return std::stod(rest.substr(slash + 1)) * 1000.0;
}

// A fresh X25519 key pair: the private key in base64 written to `path`, and the public key's
// base64.
std::pair<std::filesystem::path, std::string> x25519_pair(const std::filesystem::path& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t priv[32], pub[32];
  std::size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(key, priv, &n);
  EVP_PKEY_get_raw_public_key(key, pub, &m);
  EVP_PKEY_free(key);
  using base::Base64Alphabet, base::Base64Padding;
  std::ofstream(path) << base::base64_encode(priv, Base64Alphabet::kStandard,
                                             Base64Padding::kPadded)
                      << "\n";
  return {path, base::base64_encode(pub, Base64Alphabet::kStandard, Base64Padding::kPadded)};
}

// wireguard-go between the namespaces: wg<tag> in each, 100.65.0.1 and .2, over the veth.
struct WireguardGo {
  std::optional<Child> a, b;
  std::string error;
  WireguardGo(const Pair& p) {
    // Distinct names: both processes keep their control socket in the one /var/run/wireguard.
    auto dev_a = "wga" + p.overlay->tag, dev_b = "wgb" + p.overlay->tag;
    auto [priv_a, pub_a] = x25519_pair(p.overlay->dir / "wga.key");
    auto [priv_b, pub_b] = x25519_pair(p.overlay->dir / "wgb.key");
    ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
    a.emplace(Child::start(TestNetns::exec(p.overlay->a, {"/usr/bin/wireguard-go", "-f", dev_a}),
                           p.overlay->dir / "wga.log"));
    b.emplace(Child::start(TestNetns::exec(p.overlay->b, {"/usr/bin/wireguard-go", "-f", dev_b}),
                           p.overlay->dir / "wgb.log"));
    for (int i = 0; i < 100; ++i) {
      if (p.run_in(p.overlay->a, {"/usr/bin/wg", "show", dev_a}).find("listening") !=
              std::string::npos &&
          p.run_in(p.overlay->b, {"/usr/bin/wg", "show", dev_b}).find("listening") !=
              std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    struct Side {
      std::string ns, dev, priv, peer, port, endpoint, addr;
    };
    for (const Side& s : {Side{p.overlay->a, dev_a, priv_a.string(), pub_b, "51820",
                               "10.78.0.2:51821", "100.65.0.1/24"},
                          Side{p.overlay->b, dev_b, priv_b.string(), pub_a, "51821",
                               "10.78.0.1:51820", "100.65.0.2/24"}}) {
      const auto& dev = s.dev;
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"/usr/bin/wg", "set", dev, "listen-port", s.port, "private-key", s.priv, "peer",
                s.peer, "allowed-ips", "100.65.0.0/24", "endpoint", s.endpoint},
               {"/usr/sbin/ip", "addr", "add", s.addr, "dev", dev},
               {"/usr/sbin/ip", "link", "set", dev, "mtu", "1420", "up"}}) {
        auto [rc, out] = quorel::testing::run_bounded(TestNetns::exec(s.ns, argv),
                                                      p.overlay->dir / "wg-set.log", 10s);
        if (rc != 0) error += argv[1] + ": " + out;
      }
    }
    auto check =
        p.run_in(p.overlay->a, {kPing, "-n", "-c", "3", "-i", "0.2", "-W", "2", "100.65.0.2"});
    if (!error.empty()) return;
    if (check.find(" 0% packet loss") == std::string::npos &&
        check.find(" 33% packet loss") == std::string::npos)
      error = "wireguard-go does not carry traffic: " + check;
  }
  double cpu() const { return pid_cpu_seconds(a->pid()) + pid_cpu_seconds(b->pid()); }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  const char* only = std::getenv("OVERLAY_BENCH_ONLY");
  bool anchors = !(only && std::string(only) == "overlay");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  OverlayPair overlay("ob", threads);
  if (auto e = overlay.up(1400, 1400); !e.empty()) {
    std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
    return 1;
  }
  Pair p{&overlay};
  auto none = [] { return 0.0; };
  Flow veth1, veth4, wg1, wg4;
  double veth_rtt = 0, wg_rtt = 0;
  if (anchors) {
    veth_rtt = ping_us(p, "10.78.0.2");
    veth1 = iperf(p, "10.78.0.2", seconds, 1, none, false);
    veth4 = iperf(p, "10.78.0.2", seconds, 4, none, false);
  }
  double ov_rtt = ping_us(p, "100.64.0.2");
  // The recycled buffers grow once to the depth the queues reach under load; a short run first
  // keeps that growth out of the per-packet count of the measured ones.
  (void)iperf(p, "100.64.0.2", 2, 4, none, false);
  Flow ov1 = iperf(p, "100.64.0.2", seconds, 1, process_cpu_seconds, true);
  Flow ov4 = iperf(p, "100.64.0.2", seconds, 4, process_cpu_seconds, true);
  if (anchors) {
    WireguardGo wg(p);
    if (!wg.error.empty()) {
      std::fprintf(stderr, "%s\n", wg.error.c_str());
    } else {
      auto cpu = [&] { return wg.cpu(); };
      wg_rtt = ping_us(p, "100.65.0.2");
      wg1 = iperf(p, "100.65.0.2", seconds, 1, cpu, false);
      wg4 = iperf(p, "100.65.0.2", seconds, 4, cpu, false);
    }
  }
  std::printf("%-14s %10s %10s %9s %9s %12s\n", "", "1 stream", "4 streams", "RTT us", "CPU-s/GB",
              "allocs/pkt");
  auto row = [](const char* name, const Flow& f1, const Flow& f4, double rtt, bool cpu) {
    std::printf("%-14s %8.3f G %8.3f G %9.0f ", name, f1.gbits, f4.gbits, rtt);
    if (cpu)
      std::printf("%9.2f ", f1.cpu_s_per_gb);
    else
      std::printf("%9s ", "-");
    if (f1.allocs_per_packet >= 0)
      std::printf("%12.3f\n", f1.allocs_per_packet);
    else
      std::printf("%12s\n", "-");
  };
  if (anchors) row("raw veth", veth1, veth4, veth_rtt, false);
  if (anchors) row("wireguard-go", wg1, wg4, wg_rtt, true);
  row("overlay", ov1, ov4, ov_rtt, true);
  std::printf("overlay 4 streams: %.2f CPU-s/GB, %.3f allocs/packet\n", ov4.cpu_s_per_gb,
              ov4.allocs_per_packet);
  std::printf("a to b: %s\n", p.datagram_losses().c_str());
  std::printf("TCP retransmits: overlay %.0f / %.0f, wireguard-go %.0f / %.0f (1 / 4 streams)\n",
              ov1.retransmits, ov4.retransmits, wg1.retransmits, wg4.retransmits);
  if (anchors && wg1.gbits > 0) {
    std::printf(
        "ratios: goodput 1 stream %.2fx wireguard-go, %.3fx raw veth; 4 streams %.2fx "
        "wireguard-go\n",
        ov1.gbits / wg1.gbits, ov1.gbits / veth1.gbits, ov4.gbits / wg4.gbits);
    std::printf("        RTT overlay - raw veth = %+.0f us; CPU-s/GB %.2fx wireguard-go\n",
                ov_rtt - veth_rtt, ov1.cpu_s_per_gb / wg1.cpu_s_per_gb);
  }
  return 0;
}
