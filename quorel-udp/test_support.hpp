// Helpers of the socket layer's tests: descriptors, addresses, bounded receive loops and a log
// capture. Test code only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "quorel-udp/udp.hpp"

namespace quorel_udp::test_support {

// Sole owner of a descriptor, with -1 for none. Declaring the move operations removes the copies,
// so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is set to -1, or its destructor would close the descriptor that now belongs here.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Closes the descriptor held so far, which would otherwise leak when overwritten.
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// "192.0.2.1" or an IPv6 text; a bad text fails the test and gives the unspecified address.
inline IpAddr ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    Ipv4Addr a;
    EXPECT_EQ(::inet_pton(AF_INET, s.c_str(), a.octets.data()), 1) << s;
    return a;
  }
  Ipv6Addr a;
  EXPECT_EQ(::inet_pton(AF_INET6, s.c_str(), a.octets.data()), 1) << s;
  return a;
}

// A UDP socket bound to `addr` port 0 (an IPv6 text gives an IPv6 socket, dual-stack unless
// `v6only`).
inline Fd bind_udp(std::string_view addr, bool v6only, bool nonblocking = true) {
  const IpAddr a = ip(addr);
  const int family = a.is_v4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return an `Fd`.
  EXPECT_GE(fd.get(), 0) << std::strerror(errno);
  int rc;
  if (a.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, a.v4().octets.data(), 4);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  } else {
    const int only = v6only ? 1 : 0;
    // Set in both cases, since the default is a system setting, and before bind, after which Linux
    // refuses the change.
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, a.v6().octets.data(), 16);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
  }
  EXPECT_EQ(rc, 0) << addr << ": " << std::strerror(errno);
  return fd;
}

// Mainly tells a test which port the kernel picked for `bind_udp`. A family other than AF_INET is
// read as IPv6.
inline SocketAddr local_addr(const Fd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  SocketAddr out;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    Ipv4Addr a;
    std::memcpy(a.octets.data(), &sin.sin_addr, 4);
    out.ip = a;
    out.port = ntohs(sin.sin_port);
  } else {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    Ipv6Addr a;
    std::memcpy(a.octets.data(), &sin6.sin6_addr, 16);
    out.ip = a;
    out.port = ntohs(sin6.sin6_port);
  }
  return out;
}

inline bool wait_readable(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and a failed or interrupted poll -1, both reported as false. A pending
  // socket error also counts as ready and shows up in the following receive.
  return ::poll(&p, 1, timeout_ms) == 1;
}

struct Received {
  std::vector<std::uint8_t> data;
  ReceiveMetadata meta;
};

// One message, waiting at most two seconds for it.
inline std::optional<Received> recv_one(const UdpSocketState& state, const Fd& fd) {
  if (!wait_readable(fd.get())) {
    ADD_FAILURE() << "nothing arrived";
    return std::nullopt;
  }
  // Large enough for a coalesced message of up to 64 KiB, so nothing is cut off.
  std::vector<std::uint8_t> storage(65536);
  std::span<std::uint8_t> buf(storage);
  ReceiveMetadata meta;
  auto n = state.recv(UdpSockRef(fd.get()), std::span(&buf, 1), std::span(&meta, 1));
  if (!n) {
    ADD_FAILURE() << n.error().message();
    return std::nullopt;
  }
  EXPECT_EQ(*n, 1u);
  // Trims the buffer to the bytes received, so tests can compare `data` as a whole.
  storage.resize(meta.len);
  return Received{std::move(storage), meta};
}

// Messages until `want` have arrived or none comes for a second, and then whatever else is
// queued already, so that extras show.
inline std::vector<Received> recv_all(const UdpSocketState& state, const Fd& fd, std::size_t want) {
  std::vector<Received> out;
  for (;;) {
    // The wait is skipped once `want` is reached, and the loop then ends when `recv` reports
    // would-block, so the socket must be non-blocking. With `want` 10 and 11 messages queued, 11
    // come back. A coalesced batch counts as one message.
    if (out.size() < want && !wait_readable(fd.get(), 1000)) break;
    std::vector<std::uint8_t> storage(65536);
    std::span<std::uint8_t> buf(storage);
    ReceiveMetadata meta;
    auto n = state.recv(UdpSockRef(fd.get()), std::span(&buf, 1), std::span(&meta, 1));
    if (!n) break;
    storage.resize(meta.len);
    out.push_back(Received{std::move(storage), meta});
  }
  return out;
}

// Lines logged while it lives, without their timestamps: "INFO target: message".
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) : lines_(std::make_shared<Lines>()) {
    // The parse result is dereferenced unchecked, so `filter` must be valid.
    auto cell = std::make_shared<base::log::FilterCell>(*base::log::Filter::parse_strict(filter));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, lines_}}));
  }
  // Puts back the dispatcher that was active at construction; nested captures must therefore end
  // in reverse order.
  ~LogCapture() { base::log::swap_dispatcher_for_testing(previous_); }
  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, as other threads may still be logging.
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
  }

 private:
  struct Lines final : base::log::Writer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(std::string_view line) noexcept override {
      // A line of 28 characters or fewer keeps its full text, as cutting more than it holds would
      // be undefined.
      if (line.size() > 28) line.remove_prefix(28);  // timestamp and blank
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Taken only now because the trimming above touches nothing but the local view.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<base::log::Dispatcher> previous_;
};

}  // namespace quorel_udp::test_support
