// BlockingClient: one ClientSession over a non-blocking socket (cleartext or TLS), shared by the
// threads that call on it.
//
// Flow: every waiting thread either drives the socket (the one that finds nobody driving it:
// write what the session has, poll, read, feed the session) or sleeps on the condition until the
// driver has fed what it read. A sender queues its message under the lock and wakes the driver
// through an eventfd, so a message never waits for the driver's poll to time out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rpc/grpc/client_session.hpp"

namespace rpc::grpc {
namespace {

using Clock = std::chrono::steady_clock;

// A driver re-checks the calls at least this often, so that a deadline is never overslept.
constexpr auto kMaxPollSlice = std::chrono::milliseconds(100);

std::string os_error(int err) {
  return std::strerror(err);
}

// Turns a deadline into a poll timeout. Rounding up makes a deadline 0.4 ms away give 1 ms;
// rounding down would give 0 and spin until it passed. A passed deadline gives 0, no deadline the
// full slice.
int poll_timeout_ms(std::optional<Clock::time_point> until) {
  auto slice = kMaxPollSlice;
  if (until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    if (left < slice) slice = std::max(left, std::chrono::milliseconds(0));
  }
  return static_cast<int>(slice.count());
}

// Waits for `events` on `fd` until `until`; false on timeout or error.
bool wait_fd(int fd, short events, Clock::time_point until) {
  // A signal that interrupts poll() only starts another turn, with the time left worked out again
  // from the fixed end point.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // POLLERR and POLLHUP count as ready too, even when not asked for. The caller learns the cause
    // from its next step on the socket.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Owns the session and the credentials. The session must go first, because GnuTLS keeps a pointer
// to the credentials in it and makes no copy.
struct GnutlsClient {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~GnutlsClient() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

std::string tls_error(std::string_view what, int rc) {
  return std::string(what) + ": " + gnutls_strerror(rc);
}

// The TLS handshake on a connected non-blocking socket, with the server's certificate checked
// against the trust anchors for the name.
std::expected<std::unique_ptr<GnutlsClient>, std::string> tls_handshake(
    int fd, const ConnectOptions::Tls& tls, Clock::time_point until) {
  auto c = std::make_unique<GnutlsClient>();
  if (int rc = gnutls_certificate_allocate_credentials(&c->cred); rc < 0)
    return std::unexpected(tls_error("TLS set-up failed", rc));
  // The caller's file wins, then a non-empty SSL_CERT_FILE, and only without either the system's
  // store.
  std::string ca = tls.ca_file;
  if (ca.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
  }
  int loaded =
      ca.empty() ? gnutls_certificate_set_x509_system_trust(c->cred)
                 : gnutls_certificate_set_x509_trust_file(c->cred, ca.c_str(), GNUTLS_X509_FMT_PEM);
  // The loaders return how many certificates they took, so only a negative value is a failure.
  if (loaded < 0)
    return std::unexpected(tls_error("TLS trust anchors could not be loaded", loaded));
  if (int rc = gnutls_init(&c->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0)
    return std::unexpected(tls_error("TLS set-up failed", rc));
  gnutls_set_default_priority(c->session);
  gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->cred);
  // An IP literal is not a server name: it is checked against the certificate's addresses.
  in6_addr probe;
  bool literal = inet_pton(AF_INET, tls.server_name.c_str(), &probe) == 1 ||
                 inet_pton(AF_INET6, tls.server_name.c_str(), &probe) == 1;
  if (!literal) {
    gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, tls.server_name.data(),
                           tls.server_name.size());
  }
  // Makes the handshake itself check the chain and the name, so a bad certificate shows up below
  // as GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR and no separate check follows.
  gnutls_session_set_verify_cert(c->session, tls.server_name.c_str(), 0);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
  gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_transport_set_int(c->session, fd);
  for (;;) {
    int rc = gnutls_handshake(c->session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(c->session);
      gnutls_datum_t text{};
      std::string why = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why += ": " + std::string(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return std::unexpected(why);
    }
    // Only "again" and "interrupted" lead to the wait below. Other non-fatal codes, such as a
    // warning alert, just call the handshake again.
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc)) return std::unexpected(tls_error("TLS handshake failed", rc));
      continue;
    }
    // GnuTLS tells which way it was blocked: nonzero means sending. Polling for the wrong
    // direction could sleep until the deadline while the peer waits for our bytes.
    short want = gnutls_record_get_direction(c->session) ? POLLOUT : POLLIN;
    if (!wait_fd(fd, want, until)) return std::unexpected(std::string("TLS handshake timed out"));
  }
  // Asking for the protocol fails when none was negotiated, so a server that leaves ALPN out is
  // refused here, before HTTP/2 bytes go to it.
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(c->session, &chosen) != 0 || chosen.size != 2 ||
      std::memcmp(chosen.data, "h2", 2) != 0) {
    return std::unexpected(std::string("the server did not agree to HTTP/2 (ALPN h2)"));
  }
  return c;
}

}  // namespace

// The lock guards the session and the flags, but not the socket: fd, tls and pending belong to the
// thread that set `driving`. That is what lets drive() do its I/O with the lock released.
struct BlockingClient::Connection {
  int fd = -1;
  int wake = -1;  // eventfd: a sender has queued something for the driver
  std::unique_ptr<GnutlsClient> tls;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<ClientSession> session;  // guarded by mu
  bool driving = false;                    // guarded by mu: a thread drives the socket
  bool broken = false;                     // guarded by mu
  std::string broken_reason;               // guarded by mu
  std::vector<std::uint8_t> pending;       // bytes for the socket; touched only by the driver

  ~Connection() {
    tls.reset();
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // Adds 1 to the eventfd's counter. Several notices merge into one wake-up, and one written
  // before the driver reaches poll() is still there when it does, so it is not lost.
  void notify_driver() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Socket I/O, cleartext or TLS. >0 bytes moved; 0 would block; <0 broken (`err` says why).
  ssize_t raw_send(const std::uint8_t* data, std::size_t len, std::string& err) {
    if (tls) {
      ssize_t n = gnutls_record_send(tls->session, data, len);
      if (n >= 0) return n;
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return 0;
      err = gnutls_strerror(static_cast<int>(n));
      return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    err = os_error(errno);
    return -1;
  }
  ssize_t raw_recv(std::uint8_t* data, std::size_t len, std::string& err) {
    if (tls) {
      ssize_t n = gnutls_record_recv(tls->session, data, len);
      if (n > 0) return n;
      // End of stream has to be an error here, because 0 already means "nothing to read yet" to
      // drive().
      if (n == 0) {
        err = "connection closed";
        return -1;
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return 0;
      err = gnutls_strerror(static_cast<int>(n));
      return -1;
    }
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) {
      err = "connection closed";
      return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    err = os_error(errno);
    return -1;
  }

  void mark_broken(std::string why) {
    // The first reason is kept, as it is the one read() reports to the calls.
    if (broken) return;
    broken = true;
    broken_reason = std::move(why);
  }

  // One round of driving the socket: called with the lock held and nobody driving; returns with
  // the lock held. Waits at most until `until` (and never longer than kMaxPollSlice); not at
  // all when `done()` holds once the session's output is taken (a sender's message went out).
  template <class Done>
  void drive(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until,
             Done done) {
    driving = true;
    // The output is taken under the lock, since other threads may queue into the session as soon
    // as it is released. It goes behind the unsent rest, so the bytes keep their order on the
    // connection.
    session->flush();
    auto& out = session->output();
    pending.insert(pending.end(), out.begin(), out.end());
    out.clear();
    // done() looks at the session, so it is asked while the lock is still held, and after the
    // flush, which may be what makes it true.
    bool no_wait = done();
    lock.unlock();

    std::string err;
    bool failed = false;
    std::size_t off = 0;
    while (off < pending.size()) {
      ssize_t n = raw_send(pending.data() + off, pending.size() - off, err);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      off += static_cast<std::size_t>(n);
    }
    // What the socket did not take stays in front for the next round: of 100 bytes with 60 sent,
    // 40 remain, and they make the poll below ask for POLLOUT.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));

    std::vector<std::uint8_t> received;
    if (!failed && !no_wait) {
      // GnuTLS may hold decrypted bytes from a record it has already read off the socket. poll()
      // cannot see those and could sleep on them, so it is skipped.
      bool buffered = tls && gnutls_record_check_pending(tls->session) > 0;
      // POLLOUT is asked for only with bytes left over: a socket with room is writable at once,
      // and poll() would never sleep.
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                       {wake, POLLIN, 0}};
      int rc = buffered ? 1 : ::poll(fds, 2, poll_timeout_ms(until));
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        // Reading sets the counter back to zero; otherwise the eventfd would stay readable and
        // every later poll() would return at once.
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
      }
      if (rc > 0 && (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
        std::uint8_t buf[16384];
        // At most 64 reads of 16 KiB, 1 MiB in all, so that a fast peer cannot keep this round
        // from ending and the other threads from getting their events.
        for (int reads = 0; reads < 64; ++reads) {
          ssize_t n = raw_recv(buf, sizeof buf, err);
          if (n < 0) {
            failed = true;
            break;
          }
          if (n == 0) break;
          received.insert(received.end(), buf, buf + n);
        }
      }
    }

    lock.lock();
    // Bytes that came before a failure are still fed, so a response that arrived just ahead of the
    // close is not lost.
    if (!received.empty()) {
      if (auto r = session->receive(received); !r) {
        err = r.error();
        failed = true;
      }
    }
    if (failed) mark_broken(err);
    driving = false;
    // Wakes every sleeper: some may find their event, and if this thread is finished another one
    // has to take over the driving.
    cv.notify_all();
  }

  // Waits (driving when nobody else does) until `done()` holds, the connection breaks or `until`
  // passes; true when `done()` holds.
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until, Done done) {
    for (;;) {
      // The order matters. Asking done() first hands out events that arrived in the round that
      // broke the connection, and a deadline that has passed still yields what is already there.
      if (done()) return true;
      if (broken) return false;
      if (until && Clock::now() >= *until) return false;
      if (!driving) {
        // The lock is released inside drive(), so anything may have changed on return; the loop
        // starts again from done().
        drive(lock, until, done);
      } else {
        auto slice = Clock::now() + kMaxPollSlice;
        cv.wait_until(lock, until ? std::min(*until, slice) : slice);
      }
    }
  }
};

std::expected<BlockingClient, std::string> BlockingClient::connect(const std::string& ip,
                                                                   std::uint16_t port,
                                                                   std::size_t max_receive) {
  ConnectOptions options;
  options.max_receive = max_receive;
  return connect(ip, port, std::move(options));
}

std::expected<BlockingClient, std::string> BlockingClient::connect(const std::string& ip,
                                                                   std::uint16_t port,
                                                                   ConnectOptions options) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The text form picks the family. Names are not looked up, so "localhost" ends as a bad address.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected("bad address");
  }
  auto conn = std::make_shared<Connection>();
  conn->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (conn->fd < 0) return std::unexpected(os_error(errno));
  conn->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (conn->wake < 0) return std::unexpected(os_error(errno));
  // One deadline spans the TCP connect and the TLS handshake: with a 5 s timeout and a connect
  // that takes 2 s, the handshake has 3 s left.
  auto until = Clock::now() + options.connect_timeout;
  if (::connect(conn->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    if (!wait_fd(conn->fd, POLLOUT, until)) return std::unexpected("connection timed out");
    // Writable only means that the attempt has ended; SO_ERROR says how, for example with
    // ECONNREFUSED.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return std::unexpected(os_error(err));
  }
  // Runs on the connected socket before this side has sent any TLS or HTTP/2 bytes, so a refused
  // peer gets none.
  if (options.check_peer) {
    if (auto ok = options.check_peer(conn->fd); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Without this, Nagle's algorithm could hold a small frame back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" with port 50051
  // gives "[::1]:50051".
  std::string authority = ss.ss_family == AF_INET6 ? "[" + ip + "]" : ip;
  authority += ":" + std::to_string(port);
  if (options.tls) {
    auto tls = tls_handshake(conn->fd, *options.tls, until);
    if (!tls) return std::unexpected(tls.error());
    conn->tls = std::move(*tls);
    // Over TLS the authority carries the name the certificate was checked for, not the address
    // dialled. A colon in it marks an IPv6 literal.
    const auto& name = options.tls->server_name;
    authority = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                std::to_string(port);
  }
  auto s = ClientSession::create(std::move(authority), options.max_receive,
                                 options.tls ? "https" : "http");
  if (!s) return std::unexpected(s.error());
  conn->session = std::move(*s);
  return BlockingClient(std::move(conn));
}

// The flag is set only by a thread that drives the socket, so a close by the peer on an idle
// connection shows here only after some call has driven it.
bool BlockingClient::broken() const {
  std::lock_guard lock(conn_->mu);
  return conn_->broken;
}

ClientStream BlockingClient::open(std::string_view path, const Metadata& metadata) {
  std::int32_t id;
  {
    std::lock_guard lock(conn_->mu);
    id = conn_->broken ? -1 : conn_->session->start_call(path, metadata);
  }
  conn_->notify_driver();
  ClientStream stream(conn_, id);
  // A stream without a valid id is finished from the start: send() returns false and read() gives
  // this status, neither touching the connection.
  if (id < 0) stream.final_ = Status(Code::Unavailable, "connection closed");
  return stream;
}

BlockingClient::Result BlockingClient::call(std::string_view path, const Metadata& metadata,
                                            const std::vector<std::vector<std::uint8_t>>& requests,
                                            std::chrono::milliseconds deadline) {
  Result r;
  auto until = Clock::now() + deadline;
  ClientStream stream = open(path, metadata);
  for (const auto& bytes : requests) {
    // A failed send means the call has finished or the connection broke. The reads below fetch the
    // status, so the failure is not reported here.
    if (!stream.send(bytes)) break;
  }
  stream.close_send();
  for (;;) {
    auto item = stream.read(until);
    switch (item.kind) {
      case ClientStream::Item::Kind::Message:
        r.messages.push_back(std::move(item.message));
        continue;
      case ClientStream::Item::Kind::Finished:
        r.headers = stream.headers();
        r.status = std::move(item.status);
        return r;
      case ClientStream::Item::Kind::TimedOut:
        // Cancelled before the return, so that the server is told to stop working on an answer
        // nobody will read.
        stream.cancel();
        r.headers = stream.headers();
        r.status = Status(Code::DeadlineExceeded, "deadline passed");
        return r;
    }
  }
}

// The source is left with id -1, which keeps its destructor from cancelling the call that now
// belongs to this object.
ClientStream::ClientStream(ClientStream&& o) noexcept
    : conn_(std::move(o.conn_)),
      id_(std::exchange(o.id_, -1)),
      final_(std::move(o.final_)),
      headers_(std::move(o.headers_)) {}

ClientStream& ClientStream::operator=(ClientStream&& o) noexcept {
  if (this != &o) {
    // The call being replaced has to be cancelled while conn_ and id_ still name it.
    if (conn_ && id_ >= 0 && !final_) cancel();
    conn_ = std::move(o.conn_);
    id_ = std::exchange(o.id_, -1);
    final_ = std::move(o.final_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

ClientStream::~ClientStream() {
  if (conn_ && id_ >= 0 && !final_) cancel();
}

// Blocks without a deadline until the session holds nothing more of this call's data, the call
// finishes or the connection breaks.
bool ClientStream::send(std::span<const std::uint8_t> message) {
  if (final_ || id_ < 0) return false;
  auto& c = *conn_;
  std::unique_lock lock(c.mu);
  if (c.broken || c.session->finished(id_)) return false;
  c.session->send_encoded(id_, message);
  // A driver may be asleep in poll() and must hear of the new output. With no driver, this thread
  // drives in wait() itself, and a notice would only cut its own poll short.
  if (c.driving) c.notify_driver();
  return c.wait(lock, std::nullopt, [&] {
    // This also holds when the call ended with data still unsent, hence the second look at
    // finished() after the wait.
    return c.session->pending_send(id_) == 0 || c.session->finished(id_);
  }) && !c.session->finished(id_);
}

void ClientStream::close_send() {
  if (final_ || id_ < 0) return;
  {
    std::lock_guard lock(conn_->mu);
    conn_->session->close_send(id_);
  }
  // Sent after the lock is released, so the woken driver does not run straight into it.
  conn_->notify_driver();
}

void ClientStream::cancel() {
  if (final_ || id_ < 0) return;
  auto& c = *conn_;
  std::unique_lock lock(c.mu);
  c.session->cancel(id_);
  // The RST_STREAM goes out now: nobody may be reading this connection any more.
  if (!c.driving && !c.broken) {
    // A done() that is true from the start makes drive() write once and skip the poll and the
    // reads, so cancelling does not wait for the peer.
    c.drive(lock, Clock::now(), [] { return true; });
  } else {
    c.notify_driver();
  }
}

ClientStream::Item ClientStream::read(std::optional<Clock::time_point> until) {
  using Kind = Item::Kind;
  // The end is sticky: once final_ is set, each further read returns the same status without
  // taking the lock.
  if (final_) return Item{Kind::Finished, {}, *final_};
  auto& c = *conn_;
  std::unique_lock lock(c.mu);
  std::optional<ClientEvent> ev;
  for (;;) {
    // An event left from the previous turn would make the condition true at once and be handled
    // twice.
    ev.reset();
    bool got = c.wait(lock, until, [&] {
      // The condition is asked several times per wait, in wait() and again in drive(), and
      // next_event() is called only while ev is empty. Otherwise a second call could overwrite an
      // event not yet returned.
      if (!ev) ev = c.session->next_event(id_);
      return ev.has_value();
    });
    if (!got) {
      if (c.broken) {
        // Stored so that later reads repeat it and the destructor has nothing left to cancel.
        final_ = Status(Code::Unavailable,
                        c.broken_reason.empty() ? "connection closed" : c.broken_reason);
        return Item{Kind::Finished, {}, *final_};
      }
      // final_ stays empty: the call is still open, and the caller may read again or cancel.
      return Item{Kind::TimedOut, {}, {}};
    }
    switch (ev->kind) {
      case ClientEvent::Kind::Headers:
        // Headers are kept for headers() and not returned as an item; the wait goes on under the
        // same deadline.
        headers_ = std::move(ev->headers);
        continue;
      case ClientEvent::Kind::Message:
        return Item{Kind::Message, std::move(ev->message), {}};
      case ClientEvent::Kind::Finished:
        final_ = std::move(ev->status);
        return Item{Kind::Finished, {}, *final_};
    }
  }
}

}  // namespace rpc::grpc
