// The host's raw ICMP socket as the raw ICMP worker uses it, with an event counter that wakes
// the worker's wait for the socket when a request is queued or the worker is to stop.
// Blocking calls; the worker's one blocking-pool thread alone uses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace tavrine_agent::agent::gateway::userspace::icmp {

class RawIcmpSocket {
 public:
  // AF_INET, SOCK_RAW, IPPROTO_ICMP without IP_HDRINCL; send and receive time-outs of 100 ms,
  // 256 KiB buffers asked for.
  static std::expected<RawIcmpSocket, std::error_code> open();
  RawIcmpSocket(RawIcmpSocket&& other) noexcept;
  RawIcmpSocket& operator=(RawIcmpSocket&&) = delete;
  ~RawIcmpSocket();

  std::expected<std::size_t, std::error_code> send_to(std::span<const std::uint8_t> message,
                                                      std::uint32_t dst);
  struct Received {
    std::size_t len = 0;
    std::optional<std::uint32_t> sender;
  };
  // Waits at most `wait` for a datagram or for the wake-up; none when nothing arrived (the
  // wake-up is taken then).
  std::expected<std::optional<Received>, std::error_code> receive(std::span<std::uint8_t> buffer,
                                                                  std::chrono::milliseconds wait);
  // Wakes a `receive` that waits, from any thread; the returned function keeps the wake-up open.
  std::shared_ptr<std::function<void()>> waker() const { return waker_; }

 private:
  RawIcmpSocket(int fd, int event_fd);
  int fd_ = -1;
  int event_fd_ = -1;
  std::shared_ptr<std::function<void()>> waker_;
};

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
