// What an idle mesh costs a node at the least: the same datagrams an idle agent sends and
// receives, with nothing else. Every pair of nodes holds two paths (two sockets on each side),
// and on each pair one side pings both paths every 5 s, at a phase of its own; the other side
// answers each ping 25 ms later, the answers of one wake-up together, as an acknowledgement delay
// does. No encryption, no state beyond a deadline a peer: the CPU it takes is the machine's part
// of an idle peer (the wake-ups, the sends through the namespaces' bridge and NAT, the receives).
//
//   idle_floor --id I --port P --seconds S [ID=ADDRESS ...]
//
// Listens on ports P and P+1 and ends after S seconds; prints one line of counts. In the first
// two seconds every side greets every peer on both paths, so that NAT routers let the pings in.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kKeepAlive = 5000 * kMs;
constexpr std::int64_t kAckDelay = 25 * kMs;
constexpr std::int64_t kGreeting = 500 * kMs;
constexpr int kGreetings = 4;
constexpr int kPaths = 2;
constexpr std::size_t kDatagram = 60;  // a keep-alive's protected size

enum class Kind : std::uint8_t { greet, ping, ack };

struct Peer {
  std::uint32_t id = 0;
  sockaddr_in addr[kPaths]{};
  bool pinger = false;
  bool ack_due[kPaths]{};
  bool ack_armed = false;
};

struct Event {
  std::int64_t at;
  std::uint32_t peer;  // index; greetings use UINT32_MAX
  Kind kind;
  bool operator>(const Event& o) const { return at > o.at; }
};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void usage(std::string_view why) {
  fmt::print(stderr,
             "idle_floor: {}\nusage: idle_floor --id I --port P --seconds S [ID=ADDRESS ...]\n",
             why);
  std::exit(2);
}

std::uint32_t number(std::string_view text, std::string_view what) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size())
    usage(fmt::format("{} is not a number: '{}'", what, text));
  return v;
}

int udp_socket(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fmt::print(stderr, "idle_floor: port {}: {}\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t self = 0, port = 0, seconds = 0;
  std::vector<Peer> peers;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--id" || a == "--port" || a == "--seconds") && i + 1 < argc) {
      std::uint32_t v = number(argv[++i], a);
      (a == "--id" ? self : a == "--port" ? port : seconds) = v;
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string_view::npos) usage(fmt::format("not a peer: '{}'", a));
    Peer p;
    p.id = number(a.substr(0, eq), "a peer's id");
    std::string host(a.substr(eq + 1));
    for (int k = 0; k < kPaths; ++k) {
      p.addr[k].sin_family = AF_INET;
      p.addr[k].sin_port = htons(static_cast<std::uint16_t>(port + k));
      if (inet_pton(AF_INET, host.c_str(), &p.addr[k].sin_addr) != 1)
        usage(fmt::format("not an IPv4 address: '{}'", host));
    }
    // Half the pairs are pinged by the lower id, half by the higher.
    bool lower = self < p.id;
    p.pinger = ((self + p.id) % 2 == 0) == lower;
    peers.push_back(p);
  }
  if (port == 0 || port > 65534 || seconds == 0) usage("--port and --seconds are needed");
  // Ports of peers given before --port: set them again now that it is known.
  for (auto& p : peers)
    for (int k = 0; k < kPaths; ++k)
      p.addr[k].sin_port = htons(static_cast<std::uint16_t>(port + k));

  int socks[kPaths];
  for (int k = 0; k < kPaths; ++k) socks[k] = udp_socket(static_cast<std::uint16_t>(port + k));
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int k = 0; k < kPaths; ++k) {
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(k)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, socks[k], &ev);
  }
  epoll_event tev{EPOLLIN, {.u32 = kPaths}};
  epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev);

  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  const std::int64_t start = now_ns(), end = start + std::int64_t{seconds} * 1000 * kMs;
  const std::int64_t steady = start + kGreetings * kGreeting;
  std::mt19937_64 rng(self);
  for (int g = 0; g < kGreetings; ++g)
    events.push({start + g * kGreeting, UINT32_MAX, Kind::greet});
  for (std::uint32_t i = 0; i < peers.size(); ++i)
    if (peers[i].pinger)
      events.push({steady + static_cast<std::int64_t>(rng() % kKeepAlive), i, Kind::ping});

  std::uint64_t sent = 0, received = 0, wakes = 0;
  unsigned char out[kDatagram]{};
  std::memcpy(out, &self, sizeof self);
  auto send = [&](int path, const sockaddr_in& to, Kind kind) {
    out[4] = static_cast<unsigned char>(kind);
    const auto r =
        sendto(socks[path], out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (r > 0 && kind != Kind::greet) ++sent;
  };
  auto find = [&](std::uint32_t id) -> Peer* {
    for (auto& p : peers)
      if (p.id == id) return &p;
    return nullptr;
  };

  for (;;) {
    const std::int64_t t = now_ns();
    if (t >= end) break;
    while (!events.empty() && events.top().at <= t) {
      Event e = events.top();
      events.pop();
      if (e.kind == Kind::greet) {
        for (auto& p : peers)
          for (int k = 0; k < kPaths; ++k) send(k, p.addr[k], Kind::greet);
        continue;
      }
      Peer& p = peers[e.peer];
      if (e.kind == Kind::ping) {
        for (int k = 0; k < kPaths; ++k) send(k, p.addr[k], Kind::ping);
        events.push({e.at + kKeepAlive, e.peer, Kind::ping});
      } else {
        for (int k = 0; k < kPaths; ++k)
          if (p.ack_due[k]) send(k, p.addr[k], Kind::ack), p.ack_due[k] = false;
        p.ack_armed = false;
      }
    }
    const std::int64_t next = events.empty() ? end : std::min(events.top().at, end);
    itimerspec its{};
    its.it_value.tv_sec = next / 1'000'000'000;
    its.it_value.tv_nsec = next % 1'000'000'000;
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);

    epoll_event ready[kPaths + 1];
    int n = epoll_wait(ep, ready, kPaths + 1, -1);
    if (now_ns() >= steady) ++wakes;
    for (int r = 0; r < n; ++r) {
      std::uint32_t which = ready[r].data.u32;
      if (which == kPaths) {
        std::uint64_t expirations;
        [[maybe_unused]] auto _ = read(timer, &expirations, sizeof expirations);
        continue;
      }
      for (;;) {
        unsigned char in[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t got =
            recvfrom(socks[which], in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 5) break;
        ++received;
        std::uint32_t id;
        std::memcpy(&id, in, sizeof id);
        Peer* p = find(id);
        if (p == nullptr) continue;
        p->addr[which] = from;  // the path's address as the peer's NAT maps it
        if (static_cast<Kind>(in[4]) != Kind::ping) continue;
        p->ack_due[which] = true;
        if (!p->ack_armed) {
          p->ack_armed = true;
          events.push(
              {now_ns() + kAckDelay, static_cast<std::uint32_t>(p - peers.data()), Kind::ack});
        }
      }
    }
  }
  const double spell = static_cast<double>(end - steady) / 1e9;
  fmt::print(
      "idle_floor id={} peers={} sent={} received={} wakes={} sent_per_s={:.2f} "
      "wakes_per_s={:.2f}\n",
      self, peers.size(), sent, received, wakes, static_cast<double>(sent) / spell,
      static_cast<double>(wakes) / spell);
  return 0;
}
