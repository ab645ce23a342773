/*
 * Opens the sockets and HTTPS exchanges that resolver queries travel on, and reads the system's
 * name server list. The system runtime and the pinned one share the same three helpers and differ
 * only in the interface name they pass; the pinned one decides it for each socket from the
 * server's address. UDP and TCP are non-blocking and driven by the async runtime, while libcurl
 * transfers and file reads, which block, go to blocking threads. Failures from system calls become
 * IoError values by way of their errno.
 */
#include "tavrine-agent/agent/dns/pinned_runtime.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log/log.hpp"
#include "base/sockaddr.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::common";
using base::log::kv;
namespace ip = tavrine_controller_api::ip;

IoError from_code(const std::error_code& ec) {
  // The code's value is read as an errno number, as in the generic-category codes the socket
  // lambdas below make.
  return IoError{kind_of_errno(ec.value()), ec.message()};
}

bool is_loopback_or_unspecified(const IpAddr& a) {
  if (a.is_v4()) return a.v4().octets[0] == 127 || a.v4() == ip::Ipv4Addr{};
  const auto& b = a.v6().octets;
  for (std::size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 0 || b[15] == 1;
}

// A fresh non-blocking socket of the server's family, pinned when `iface` names an interface.
std::expected<int, IoError> open_socket(const SocketAddr& server, int type,
                                        const std::optional<std::string>& iface) {
  const int family = server.ip.is_v4() ? AF_INET : AF_INET6;
  // Both flags are set at creation, so a fork and exec in another thread cannot inherit the
  // descriptor in between.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // This comes before any bind or connect, so the route is already chosen with the interface in
  // mind.
  if (iface && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->c_str(),
                            static_cast<socklen_t>(iface->size())) != 0) {
    // The socket then follows the system's routes, as an unpinned one does.
    BASE_LOG_DEBUG(kLog, "Could not pin a resolver socket to {}: {}", *iface,
                   std::generic_category().message(errno));
  }
  // The caller now owns the descriptor and closes it when its own bind or connect fails.
  return fd;
}

std::expected<void, IoError> bind_to(int fd, const SocketAddr& local) {
  sockaddr_storage ss{};
  socklen_t len = base::to_sockaddr(local, ss);
  // On failure the descriptor stays open; closing it is left to the caller.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(errno_error(errno));
  return {};
}

class SystemUdpSocket final : public ResolverUdpSocket {
 public:
  explicit SystemUdpSocket(runtime::AsyncFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> payload,
                                              const SocketAddr& target) override {
    sockaddr_storage ss{};
    socklen_t len = base::to_sockaddr(target, ss);
    // A full send buffer gives a WouldBlock error at once, since nothing here waits for room.
    ssize_t n = ::sendto(fd_.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) return std::unexpected(errno_error(errno));
    return static_cast<std::size_t>(n);
  }

  runtime::Poll<std::expected<std::pair<std::size_t, SocketAddr>, IoError>> poll_recv_from(
      runtime::Context& cx, std::span<std::uint8_t> buffer) override {
    using Out = std::expected<std::pair<std::size_t, SocketAddr>, IoError>;
    auto r = fd_.poll_read_io(
        cx, [&]() -> std::expected<std::pair<std::size_t, SocketAddr>, std::error_code> {
          // recvfrom overwrites the length with the size of the sender's address, so both are set
          // afresh in each run of the lambda.
          sockaddr_storage ss{};
          socklen_t len = sizeof ss;
          // A datagram longer than the buffer is cut to fit and its rest discarded; the count
          // returned is then the buffer's size.
          ssize_t n = ::recvfrom(fd_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
          if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
          // Address and port only: the resolver matches the source with the server it asked,
          // which names no flow label or scope.
          const SocketAddr from = base::from_sockaddr(ss);
          return std::pair{static_cast<std::size_t>(n), SocketAddr{from.ip, from.port}};
        });
    // Pending goes straight up to the caller; an error is converted only once there is a final
    // result.
    if (r.is_pending()) return runtime::pending;
    auto v = std::move(r).value();
    if (!v) return Out(std::unexpected(from_code(v.error())));
    return Out(std::move(*v));
  }

 private:
  runtime::AsyncFd fd_;
};

class SystemTcpStream final : public ResolverTcpStream {
 public:
  explicit SystemTcpStream(runtime::AsyncFd fd) : fd_(std::move(fd)) {}

  runtime::Poll<std::expected<std::size_t, IoError>> poll_write(
      runtime::Context& cx, std::span<const std::uint8_t> data) override {
    return convert(fd_.poll_write_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, reported as BrokenPipe,
      // instead of raising SIGPIPE, which ends the process by default. The count may be smaller
      // than the data, so the caller has to send the rest.
      ssize_t n =
          ::send(fd_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      return static_cast<std::size_t>(n);
    }));
  }

  runtime::Poll<std::expected<std::size_t, IoError>> poll_read(
      runtime::Context& cx, std::span<std::uint8_t> buffer) override {
    return convert(fd_.poll_read_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
      // With a non-empty buffer, 0 means that the peer has closed its side; it is passed on as a
      // success of zero bytes.
      ssize_t n = ::recv(fd_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      return static_cast<std::size_t>(n);
    }));
  }

 private:
  static runtime::Poll<std::expected<std::size_t, IoError>> convert(
      runtime::Poll<std::expected<std::size_t, std::error_code>> r) {
    using Out = std::expected<std::size_t, IoError>;
    if (r.is_pending()) return runtime::pending;
    auto v = std::move(r).value();
    if (!v) return Out(std::unexpected(from_code(v.error())));
    return Out(*v);
  }
  runtime::AsyncFd fd_;
};

// Ready once the non-blocking connect has ended: 0, or the error that ended it.
struct ConnectDone {
  // Borrowed: the AsyncFd must stay in place until the wait is over.
  runtime::AsyncFd* fd;
  runtime::Poll<int> poll(runtime::Context& cx) {
    // After stale readiness is cleared the socket has to be polled again, so that the task is
    // registered for the next event. Returning pending right after the clear could leave it with
    // nothing to wake it.
    for (;;) {
      auto r = fd->poll_write_ready(cx);
      if (r.is_pending()) return runtime::pending;
      if (!r.value()) return r.value().error().value();
      int out = base::connect_outcome(fd->native_handle());
      // EINPROGRESS means that the socket was reported writable before the connect had ended.
      if (out != EINPROGRESS) return out;
      fd->clear_write_ready();
    }
  }
};

std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> bind_udp_socket(
    const SocketAddr& local, const SocketAddr& server, const std::optional<std::string>& iface) {
  auto fd = open_socket(server, SOCK_DGRAM, iface);
  if (!fd) return std::unexpected(fd.error());
  SocketAddr bind_at = local;
  if (bind_at.ip.is_v4() != server.ip.is_v4())
    bind_at = server.ip.is_v4() ? SocketAddr{IpAddr{ip::Ipv4Addr{}}, local.port}
                                : SocketAddr{IpAddr{ip::Ipv6Addr{}}, local.port};
  if (auto b = bind_to(*fd, bind_at); !b) {
    ::close(*fd);
    return std::unexpected(b.error());
  }
  auto async = runtime::AsyncFd::create(*fd);
  if (!async) return std::unexpected(from_code(async.error()));
  return std::make_unique<SystemUdpSocket>(std::move(*async));
}

runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>> connect_tcp_socket(
    SocketAddr server, std::optional<SocketAddr> local, std::optional<runtime::Duration> timeout,
    std::optional<std::string> iface) {
  using Out = std::expected<std::unique_ptr<ResolverTcpStream>, IoError>;
  auto fd = open_socket(server, SOCK_STREAM, iface);
  if (!fd) co_return Out(std::unexpected(fd.error()));
  // Without a local address the kernel picks the source address and port during the connect.
  if (local) {
    if (auto b = bind_to(*fd, *local); !b) {
      ::close(*fd);
      co_return Out(std::unexpected(b.error()));
    }
  }
  sockaddr_storage ss{};
  socklen_t len = base::to_sockaddr(server, ss);
  // EINPROGRESS is the normal result on a non-blocking socket. A connect that succeeds at once
  // takes the same path below and is found finished there.
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    // Saved before the close, which may change errno.
    IoError e = errno_error(errno);
    ::close(*fd);
    co_return Out(std::unexpected(e));
  }
  auto async = runtime::AsyncFd::create(*fd);
  if (!async) co_return Out(std::unexpected(from_code(async.error())));
  // The wait points at `async`, which lives in this coroutine's frame and so outlasts the
  // co_await. A caller that gives no timeout gets five seconds.
  auto connecting =
      runtime::timeout(timeout.value_or(std::chrono::seconds(5)), ConnectDone{&*async});
  auto done = co_await connecting;
  // Two layers of failure: no value means that time ran out, while a value other than 0 is the
  // errno that ended the connect.
  if (!done)
    co_return Out(std::unexpected(IoError{IoError::Kind::TimedOut, "TCP connect timed out"}));
  if (*done != 0) co_return Out(std::unexpected(errno_error(*done)));
  co_return Out(std::make_unique<SystemTcpStream>(std::move(*async)));
}

// libcurl's write callback, called once for each piece of the body, so it appends. Returning
// anything other than the number of bytes handed over would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  out->insert(out->end(), data, data + size * count);
  return size * count;
}

runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> doh_exchange(
    SocketAddr server, std::string server_name, std::string path, std::vector<std::uint8_t> query,
    runtime::Duration timeout, std::optional<std::string> iface) {
  // curl_easy_perform blocks until the transfer ends, so the whole exchange runs on a blocking
  // thread. Everything is captured by copy, so the job does not depend on the coroutine's frame.
  auto job = runtime::spawn_blocking([=]() -> std::expected<std::vector<std::uint8_t>, IoError> {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(IoError{IoError::Kind::Other, "curl_easy_init failed"});
    // Colons separate the fields of the resolve entry below, so an IPv6 address goes in brackets,
    // as in name:443:[::1].
    const std::string host_ip =
        server.ip.is_v4() ? server.ip.to_string() : "[" + server.ip.to_string() + "]";
    const std::string url =
        fmt::format("https://{}:{}{}", server_name, server.port, path.empty() ? "/" : path);
    // Gives libcurl the address for this name and port, so it need not ask the system resolver,
    // which could lead back to this agent. The URL keeps the name, which is what the TLS
    // certificate is checked against.
    curl_slist* resolve = curl_slist_append(
        nullptr, fmt::format("{}:{}:{}", server_name, server.port, host_ip).c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
    headers = curl_slist_append(headers, "Accept: application/dns-message");
    std::vector<std::uint8_t> body;
    // The "if!" prefix makes libcurl take the text as an interface name only, never as a host name
    // or address.
    const std::string pinned = iface ? "if!" + *iface : std::string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this buffer; the lambda's own copy of the query keeps it alive through
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, query.data());
    // A DNS message contains zero bytes, so the length must be given; otherwise libcurl would
    // measure the data as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, from connecting to the last byte of the body.
    curl_easy_setopt(
        curl, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    if (iface) curl_easy_setopt(curl, CURLOPT_INTERFACE, pinned.c_str());
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Everything is released before the results are looked at, so the early returns below have
    // nothing to free.
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before the status, which stays 0 when no response arrived and would hide the real
    // cause.
    if (rc != CURLE_OK)
      return std::unexpected(
          IoError{rc == CURLE_OPERATION_TIMEDOUT ? IoError::Kind::TimedOut : IoError::Kind::Other,
                  curl_easy_strerror(rc)});
    if (status != 200)
      return std::unexpected(
          IoError{IoError::Kind::InvalidData, fmt::format("DNS over HTTPS status {}", status)});
    return body;
  });
  auto done = co_await std::move(job);
  // This is a failure of the blocking job itself; errors of the exchange are inside the value
  // returned below.
  if (!done) co_return std::unexpected(IoError{IoError::Kind::Other, done.error().message()});
  co_return std::move(*done);
}

// Sockets along the system's routes.
class SystemResolverRuntime final : public ResolverRuntime {
 public:
  std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> bind_udp(
      const SocketAddr& local, const SocketAddr& server) override {
    return bind_udp_socket(local, server, std::nullopt);
  }
  runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>> connect_tcp(
      SocketAddr server, std::optional<SocketAddr> local,
      std::optional<runtime::Duration> timeout) override {
    return connect_tcp_socket(server, local, timeout, std::nullopt);
  }
  runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> https_exchange(
      SocketAddr server, std::string server_name, std::string path, std::vector<std::uint8_t> query,
      runtime::Duration timeout) override {
    return doh_exchange(server, std::move(server_name), std::move(path), std::move(query), timeout,
                        std::nullopt);
  }
};

}  // namespace

std::optional<std::string> PinnedRuntimeProvider::pin_interface_for(
    const IpAddr& destination) const {
  // With an exit node selected every socket follows the system's routes, whatever its destination.
  if (exit_selected_) return std::nullopt;
  if (is_loopback_or_unspecified(destination)) return std::nullopt;
  // Servers inside an overlay prefix are reached through the overlay, not the pinned interface.
  // The prefixes are IPv4, so an IPv6 server skips this test.
  if (destination.is_v4()) {
    for (const auto& prefix : overlay_)
      if (prefix.contains(destination.v4())) return std::nullopt;
  }
  // Both the pointer and the function it holds may be empty; sockets are then left unpinned.
  if (!source_ || !*source_) return std::nullopt;
  // Asked anew for each socket, so a changed interface applies from the next one on, while open
  // sockets keep theirs.
  return (*source_)();
}

std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> PinnedRuntimeProvider::bind_udp(
    const SocketAddr& local, const SocketAddr& server) {
  return bind_udp_socket(local, server, pin_interface_for(server.ip));
}

runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>>
PinnedRuntimeProvider::connect_tcp(SocketAddr server, std::optional<SocketAddr> local,
                                   std::optional<runtime::Duration> timeout) {
  return connect_tcp_socket(server, local, timeout, pin_interface_for(server.ip));
}

runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>>
PinnedRuntimeProvider::https_exchange(SocketAddr server, std::string server_name, std::string path,
                                      std::vector<std::uint8_t> query, runtime::Duration timeout) {
  return doh_exchange(server, std::move(server_name), std::move(path), std::move(query), timeout,
                      pin_interface_for(server.ip));
}

std::shared_ptr<ResolverRuntime> default_resolver_runtime() {
  return std::make_shared<SystemResolverRuntime>();
}

std::vector<NameServerConfig> retain_foreign_name_servers(std::vector<NameServerConfig> servers,
                                                          const std::set<Ipv4Addr>& service) {
  // Forwarding to one of the agent's own addresses would send the query back to the agent in a
  // loop.
  std::erase_if(servers, [&](const NameServerConfig& s) { return is_self_address(s.ip, service); });
  return servers;
}

std::vector<NameServerConfig> parse_resolv_conf(std::string_view text) {
  std::vector<NameServerConfig> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    // Both words must be present, so blank lines and a bare keyword are skipped like other
    // directives. Text after the address is ignored.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // A scope ("fe80::1%eth0") names the link; the address alone is what the server list keeps.
    if (auto pct = address.find('%'); pct != std::string::npos) address.resize(pct);
    auto parsed = ip::parse_ip(address);
    // One unreadable address costs only its own line; the servers around it are kept.
    if (!parsed) continue;
    // Connections are tried in this order, so TCP comes second to UDP.
    out.push_back(NameServerConfig{
        *parsed,
        {{Protocol::Udp, 53, std::nullopt, {}}, {Protocol::Tcp, 53, std::nullopt, {}}},
        true});
  }
  return out;
}

std::vector<std::filesystem::path> system_resolver_files() {
  return {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
}

std::vector<NameServerConfig> system_dns_servers_blocking(
    const std::set<Ipv4Addr>& service, const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    // The first file that exists settles the result, even when it cannot be opened or holds no
    // usable server; later files serve only when earlier ones are absent.
    if (!std::filesystem::exists(file, ec)) continue;
    std::ifstream in(file);
    if (!in) {
      BASE_LOG_TRACE(kLog, "Unable to read system DNS servers for fallback forwarding",
                     kv("error", fmt::format("cannot open {}", file.string())));
      return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    return retain_foreign_name_servers(parse_resolv_conf(text.str()), service);
  }
  BASE_LOG_TRACE(kLog, "Unable to read system DNS servers for fallback forwarding",
                 kv("error", "no resolver configuration"));
  return {};
}

runtime::Task<std::vector<NameServerConfig>> read_system_dns_servers(
    std::set<Ipv4Addr> service, std::vector<std::filesystem::path> files) {
  // The job owns its copies of the addresses and paths, so the blocking read does not depend on
  // this coroutine's frame.
  auto job = runtime::spawn_blocking([service = std::move(service), files = std::move(files)] {
    return system_dns_servers_blocking(service, files);
  });
  auto done = co_await std::move(job);
  if (!done) {
    BASE_LOG_WARN(kLog, "Unable to read system DNS servers for fallback forwarding: {}",
                  done.error().message());
    // A job that failed looks to the caller like a system without name servers: an empty list.
    co_return std::vector<NameServerConfig>{};
  }
  co_return std::move(*done);
}

}  // namespace tavrine_agent::agent::dns
