/*
 * Tests the owner lookup at three levels: the parser on a fixed table, the real kernel tables for
 * loopback connections inside this process, and the whole client against a server that runs as
 * another user. That server is a forked child which sends its port and then its byte count back
 * through a pipe, so a test can tell whether anything reached it. The last test needs root, both
 * to switch the child's user and to change the token file's owner.
 */
#include "tavrine-agent/grpc/local_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_agent::grpc {
namespace {

// The refusal text expected below spells this number out, so the two have to change together.
constexpr uid_t kNobody = 65534;

// Closes its descriptor at the end of the scope, also when an ASSERT leaves the test early. It
// must not be copied, or both copies would close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `text` must be a numeric address of the given family. Port 0 lets the kernel choose a free one,
// which port_of reads back after bind.
sockaddr_storage address(int family, const char* text, std::uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
  }
  return ss;
}

socklen_t length(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

TEST(LocalServer, ASocketTableLineNamesTheOwnerOfOneDirection) {
  // Row 0 is a listener with the same local address as row 1 but owner 0, so a parser that ignored
  // the remote address would return 0 where 1000 is expected. Rows 1 and 2 are the two ends of one
  // connection with different owners.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:57FF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "100 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:57FF 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "101 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:57FF 01 00000000:00000000 00:00000000 00000000     0        0 "
      "102 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:1F90 0100007F:9C41 01 00000000:00000000 00:00000000 00000000   x12        0 "
      "103\n";
  struct Case {
    const char* local;
    const char* remote;
    std::optional<uid_t> owner;
  } cases[] = {
      {"0100007F:57FF", "0100007F:9C40", 1000},          // the server's end of the connection
      {"0100007F:9C40", "0100007F:57FF", 0},             // the client's end
      {"0100007F:57FF", "0100007F:9C41", std::nullopt},  // no such connection
      {"0100007F:1F90", "0100007F:9C41", std::nullopt},  // an owner that is not a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_table_owner(table, c.local, c.remote), c.owner) << c.local << " " << c.remote;
  }
  EXPECT_EQ(socket_table_owner("", "0100007F:57FF", "0100007F:9C40"), std::nullopt);
}

TEST(LocalServer, TheTablesNameTheOwnerOfAServerOnEachLoopback) {
  struct Case {
    int listen_family;
    const char* listen_on;
    int connect_family;
    const char* connect_to;
  } cases[] = {
      {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {AF_INET6, "::1", AF_INET6, "::1"},
      {AF_INET6, "::", AF_INET, "127.0.0.1"},  // a dual-stack server lists mapped addresses
  };
  // The third case exercises the second lookup in owner_of: the client sees an IPv4 peer, while
  // the server's socket is IPv6 and so is listed in tcp6. It relies on "::" accepting IPv4
  // connections by default.
  for (const auto& c : cases) {
    Fd listener(::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto at = address(c.listen_family, c.listen_on, 0);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), length(at)) != 0) {
      ADD_FAILURE() << "bind " << c.listen_on << ": " << std::strerror(errno);
      continue;
    }
    // Nothing calls accept: the kernel completes the handshake and queues the connection, which is
    // enough for connect to return.
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    Fd client(::socket(c.connect_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto to = address(c.connect_family, c.connect_to, port_of(listener.fd));
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), length(to)), 0)
        << c.connect_to;
    EXPECT_EQ(local_server_owner(client.fd), ::geteuid()) << c.listen_on;
    // The missing token file does not matter, because the server's uid equals the effective uid
    // and the check returns before it looks at the file.
    EXPECT_TRUE(check_local_api_server(client.fd, "no-such-token"));
  }
}

// A loopback server of another user, in a child process: it reports its port, takes one
// connection and reports how many bytes arrived on it.
class ServerOfUser {
 public:
  // Returns in the parent once the child has reported its port or has died. The child leaves only
  // through _exit or a signal, so it never runs the rest of the test program.
  explicit ServerOfUser(uid_t uid) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      // The groups go first and the uid last: once the process has given up root, it may no longer
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
          ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(3);
      std::uint16_t port = ntohs(a.sin_port);
      (void)!::write(report[1], &port, sizeof port);
      ::alarm(30);
      // The alarm set just before bounds this wait, as its signal ends a child that nobody
      // connects to.
      int c = ::accept(l, nullptr, nullptr);
      std::uint32_t got = 0;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      // What the client sends until it closes, or until it goes quiet after its first bytes.
      for (int wait_ms = 20000; ::poll(&p, 1, wait_ms) == 1; wait_ms = 200) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<std::uint32_t>(n);
      }
      (void)!::write(report[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
    // The parent has closed its own write end, so a child that exits during setup gives end of
    // file here instead of a hang. Port 0 then marks the failure.
    if (::read(report_, &port, sizeof port) != sizeof port) port = 0;
  }
  // Killing the child first keeps waitpid from blocking on one that still waits for a client;
  // waitpid then reaps it.
  ~ServerOfUser() {
    ::close(report_);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // The bytes that reached the server, once its client is done.
  std::uint32_t received() {
    std::uint32_t got = 0;
    // Blocks until the child writes its total, which it does once. A child that died without a
    // report yields 0xffffffff, so the refusal test cannot take it for zero bytes.
    if (::read(report_, &got, sizeof got) != sizeof got) return 0xffffffff;
    return got;
  }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST(LocalServer, TheTokenGoesOnlyToAServerOfRootThisUserOrTheTokensOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  auto dir = std::filesystem::temp_directory_path() /
             ("tavrine-local-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto token = dir / "auth.token";
  // The temporary stream is destroyed at the end of this statement, so the token is on file before
  // the client is created.
  std::ofstream(token) << "0123456789abcdef";

  {
    // A port that another user took while the agent was down: nothing is sent to it.
    ServerOfUser squatter(kNobody);
    ASSERT_NE(squatter.port, 0);
    auto client = GrpcClient::create(token, std::nullopt,
                                     "http://127.0.0.1:" + std::to_string(squatter.port) + "/");
    ASSERT_TRUE(client);
    auto r = fetch_status(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GrpcClientError::Kind::RequestFailed);
    EXPECT_EQ(r.error().status.code, ::rpc::grpc::Code::PermissionDenied);
    EXPECT_EQ(r.error().status.message,
              "the local API at 127.0.0.1:" + std::to_string(squatter.port) +
                  " is served by a program of user 65534, not by the agent's service; the token "
                  "was not sent");
    // The refusal must stay distinct from an agent that is down: something did answer on that
    // port.
    EXPECT_FALSE(r.error().agent_unreachable());
    EXPECT_EQ(squatter.received(), 0u);
  }
  {
    // An agent run as the user that owns its token file is talked to.
    ASSERT_EQ(::chown(token.c_str(), kNobody, kNobody), 0);
    // The client still runs as root, so neither the root rule nor the same-user rule covers uid
    // 65534; only the file's new owner lets the token through.
    ServerOfUser agent(kNobody);
    auto client = GrpcClient::create(token, std::nullopt,
                                     "http://127.0.0.1:" + std::to_string(agent.port) + "/");
    ASSERT_TRUE(client);
    (void)fetch_status(*client);
    // The child never answers, so the call's own result says nothing here; the bytes that arrived
    // show that the client went ahead.
    EXPECT_GT(agent.received(), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrine_agent::grpc
