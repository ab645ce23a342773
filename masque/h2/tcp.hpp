// TCP under an HTTP/2 connection: a connected socket as a `ByteStream`, an asynchronous connect,
// and a listener (the in-process super peer of tests and benchmarks). TLS goes between these and
// the connection where the caller needs it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "base/ip_addr.hpp"
#include "masque/h2/connection.hpp"
#include "runtime/async_fd.hpp"

namespace masque::h2 {

class TcpByteStream final : public ByteStream {
 public:
  // Takes a connected, non-blocking socket registered with the reactor.
  explicit TcpByteStream(runtime::AsyncFd fd) : fd_(std::move(fd)) {}
  runtime::Poll<IoResult<std::size_t>> poll_read(runtime::Context& cx,
                                                 std::span<std::uint8_t> buf) override;
  runtime::Poll<IoResult<std::size_t>> poll_write(runtime::Context& cx,
                                                  std::span<const std::uint8_t> data) override;

 private:
  runtime::AsyncFd fd_;
};

// Connects to `remote` with TCP_NODELAY on the current runtime.
class TcpConnect {
 public:
  explicit TcpConnect(const base::SocketAddr& remote) : remote_(remote) {}
  runtime::Poll<IoResult<std::unique_ptr<TcpByteStream>>> poll(runtime::Context& cx);

 private:
  base::SocketAddr remote_;
  std::optional<runtime::AsyncFd> fd_;
};

class TcpListener {
 public:
  // Listens on `local` (port 0 picks one) on the current runtime.
  static IoResult<TcpListener> bind(const base::SocketAddr& local);
  base::SocketAddr local_addr() const { return local_; }
  runtime::Poll<IoResult<std::unique_ptr<TcpByteStream>>> poll_accept(runtime::Context& cx);

 private:
  TcpListener(runtime::AsyncFd fd, base::SocketAddr local) : fd_(std::move(fd)), local_(local) {}
  runtime::AsyncFd fd_;
  base::SocketAddr local_;
};

}  // namespace masque::h2
