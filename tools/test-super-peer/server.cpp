/*
 * Serves HTTP/3 over QUIC and HTTP/2 over TLS on one port number and turns CONNECT requests into
 * signalling sessions or UDP tunnels. The function serve binds the sockets and spawns the accept
 * loops; a connection task takes the client's key from the handshake and spawns handle_request per
 * request, which leads through dispatch to handle_signal, handle_bound or handle_fixed. An
 * accepted request then polls a session or relay object until it returns the reason it ended.
 * Signal sessions meet in the shared hub, bound relays find one another in a shared address map,
 * and HTTP/3 datagrams reach relays through DatagramRoutes.
 */
#include "tools/test-super-peer/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>

#include "base/sockaddr.hpp"
#include "h3-quorel/connection.hpp"
#include "h3/server.hpp"
#include "masque-proto/header_fields.hpp"
#include "masque-proto/request.hpp"
#include "masque/h2/connection.hpp"
#include "masque/h2/tcp.hpp"
#include "masque/testing/test_proxy.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/path.hpp"
#include "quorel/socket.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/tls/node.hpp"
#include "tavrine-p2p/udp_buffers.hpp"
#include "tools/test-super-peer/forwarding.hpp"
#include "tools/test-super-peer/request_io.hpp"
#include "tools/test-super-peer/tls_server.hpp"
#include "tools/test-super-peer/tls_stream.hpp"

namespace test_super_peer {
namespace {

using base::from_sockaddr;
using base::to_sockaddr;

using namespace std::chrono_literals;
namespace mp = masque_proto;
namespace sp = tavrine_p2p_proto::super_peer::client;

// Requests one connection may have open at once; more are answered 503.
constexpr std::size_t kMaxRequestsPerConnection = 64;
// Bytes waiting for one client beyond which what its targets send is dropped.
constexpr std::size_t kMaxClientQueue = 1 << 20;
// The largest signal-stream backlog a client may leave undecoded: one whole capsule.
constexpr std::size_t kMaxSignalBuffer = sp::kMaxCapsuleValueLen + 32;

// One write per line, so that lines of several threads never interleave.
void log_line(std::string line) {
  // The newline joins the string first, so that a single fwrite carries the whole line; stdio
  // locks the stream per call.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Stdout is block-buffered when it is a pipe or a file, so without the flush a reader would see
  // the line much later.
  std::fflush(stdout);
}

// Uses the steady clock, so that a change of the wall clock cannot distort a duration in the log.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// An IPv4-mapped address as plain IPv4, for a socket of that family.
base::SocketAddr unmapped(const base::SocketAddr& a) {
  // Plain IPv4 and genuine IPv6 addresses pass through unchanged. A mapped address ::ffff:a.b.c.d
  // keeps its IPv4 part in octets 12 to 15, which become the result. The form is also what makes
  // two spellings of one address equal as keys of the bound relay map.
  if (a.ip.is_v4() || !a.ip.v6().is_v4_mapped()) return a;
  base::Ipv4Addr v4;
  std::memcpy(v4.octets.data(), a.ip.v6().octets.data() + 12, 4);
  return base::SocketAddr{v4, a.port, 0, 0};
}

// Compares with a value-initialised address of the same family, the all-zero wildcard.
bool unspecified(const base::IpAddr& ip) {
  if (ip.is_v4()) return ip == base::IpAddr(base::Ipv4Addr{});
  return ip == base::IpAddr(base::Ipv6Addr{});
}

// `a` in the form a socket of the other family takes: IPv4-mapped on IPv6, plain on IPv4.
base::SocketAddr for_socket(const base::SocketAddr& a, bool v6_socket) {
  // A genuine IPv6 address has no IPv4 form and comes back as it is for an IPv4 socket, where the
  // kernel then refuses it.
  return v6_socket ? base::v4_mapped(a) : unmapped(a);
}

// Opens a UDP socket on `ip` at a port the kernel picks and returns it with its local address.
// With `connect_to` the socket is also connected, so that plain send works and the kernel delivers
// datagrams from that one peer only; without it, sendto and recvfrom carry the addresses.
std::expected<std::pair<runtime::AsyncFd, base::SocketAddr>, std::string> udp_socket(
    const base::IpAddr& ip, const std::optional<base::SocketAddr>& connect_to) {
  const int family = ip.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Port 0 asks the kernel for a free port; getsockname below finds out which one it was.
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(base::SocketAddr{ip, 0, 0, 0}, ss);
  // `ss` serves twice: once bind has used the local address, the comma expression overwrites it
  // with the target and yields connect's result. Short-circuiting keeps that order, since connect
  // is reached only after a successful bind and with a target given.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (connect_to && (len = to_sockaddr(for_socket(*connect_to, family == AF_INET6), ss),
                      ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0))) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  // getsockname reads the capacity from `len` and writes the real size back, so it must be set to
  // the full buffer again after bind or connect used it.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto local = from_sockaddr(ss);
  auto async = runtime::AsyncFd::create(fd);
  if (!async) return std::unexpected(async.error().message());
  return std::pair{std::move(*async), local};
}

// Reads a structured-field boolean: parameters after ';' are cut off and blanks trimmed, so " ?1 ;
// a=b" counts as true. Without a ';' find returns npos and substr keeps the whole value. An absent
// header is false.
bool header_true(const mp::HeaderMap& h, std::string_view name) {
  auto v = h.first(name);
  if (!v) return false;
  std::string_view s = *v;
  s = s.substr(0, s.find(';'));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s == "?1";
}

// The value is 18 bytes long: 16 of address, IPv4 in mapped form so that the length is the same
// for both families, then the port in network order. Port 443, 0x01BB, becomes 01 BB.
base::Bytes observed_address_capsule(const base::SocketAddr& a) {
  const base::SocketAddr m = base::v4_mapped(a);
  std::vector<std::uint8_t> value(m.ip.v6().octets.begin(), m.ip.v6().octets.end());
  value.push_back(static_cast<std::uint8_t>(m.port >> 8));
  value.push_back(static_cast<std::uint8_t>(m.port));
  std::vector<std::uint8_t> out;
  sp::write_capsule(out, sp::kObservedAddressCapsuleType, value);
  return base::Bytes::adopt(std::move(out));
}

std::string pk_text(const PubKey& k) {
  return k.to_string();
}

// Who a connection belongs to, passed by value into its request tasks, which run apart from the
// connection's task. `key` comes from the handshake, not from a header, and `transport` points at
// a string literal, so copies of the pointer stay valid.
struct Peer {
  PubKey key;
  base::SocketAddr remote;
  const char* transport;                 // "h3" or "h2"
  std::optional<base::IpAddr> local_ip;  // the address the client reached us on, when known
};

// The HTTP/3 datagrams of one connection, by the request stream they belong to. A route is
// called with the lock held, so that a tunnel whose route is erased takes no more calls.
struct DatagramRoutes {
  // Guards `routes` and is also held by dispatch_datagrams while a route runs. A route must
  // therefore not call add or erase itself, as the mutex is not recursive.
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::function<void(base::Bytes)>> routes;

  void add(std::uint64_t stream, std::function<void(base::Bytes)> route) {
    std::lock_guard lock(mutex);
    // A second route for the same stream replaces the first.
    routes[stream] = std::move(route);
  }
  // Waits for a route that is running to return. The handlers register lambdas that refer to a
  // relay in their own frame, so they must call this before that relay is destroyed.
  void erase(std::uint64_t stream) {
    std::lock_guard lock(mutex);
    routes.erase(stream);
  }
};

mp::ResponseHead status_only(std::uint16_t status) {
  mp::ResponseHead r;
  r.status = status;
  return r;
}

// Ends our side and then waits (bounded) for the client to end its own, so that the client reads
// our answer before the stream goes: dropping a stream half-read resets it.
runtime::Task<void> end_and_drain(RequestIo& io) {
  io.finish();
  co_await runtime::poll_fn([&](runtime::Context& cx) { return io.poll_flush(cx); });
  (void)co_await runtime::timeout(
      10s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
        // Discards up to 64 pieces per turn. A client that keeps sending then makes the task wake
        // itself and yield, rather than hold its worker.
        for (int i = 0; i < 64; ++i) {
          auto r = io.poll_recv(cx);
          if (r.is_pending()) return runtime::pending;
          // An error and the end of the stream both finish the wait, as neither will be followed
          // by more data.
          if (!r.value() || !*r.value()) return runtime::ready;
        }
        cx.waker().wake_by_ref();
        return runtime::pending;
      }));
}

// The final answer for a request that opens no session or tunnel. If the head cannot be sent the
// stream is of no more use, and the drain is skipped.
runtime::Task<void> respond_and_end(RequestIo& io, mp::ResponseHead r) {
  auto sent =
      co_await runtime::poll_fn([&](runtime::Context& cx) { return io.poll_respond(cx, r); });
  if (sent) co_await end_and_drain(io);
}

// ---- /signal --------------------------------------------------------------------------------

class SignalSession {
 public:
  // Keeps references to the caller's objects, so it must not outlive handle_signal's frame. Bytes
  // from the client gather in `buffer_`, are cut into capsules by decode and go to the hub; what
  // the hub holds for this id is popped and written to the client.
  SignalSession(Shared& shared, const Peer& peer, RequestIo& io, Hub::SessionId id)
      : shared_(shared), peer_(peer), io_(io), id_(id) {}

  // Ready with why the session ended.
  runtime::Poll<std::string> poll(runtime::Context& cx) {
    Hub& hub = shared_.hub;
    // Registered before the hub's queue is emptied below. The other way round, an offer pushed
    // between the last pop and the registration would wake nobody. It is renewed on every poll
    // because the task's waker may change.
    hub.set_waker(id_, cx.waker());
    int reads = 0;
    for (; reads < 64; ++reads) {
      // The result has layers: pending, then a stream error, then an empty optional for the end of
      // the stream, and last the bytes.
      auto r = io_.poll_recv(cx);
      if (r.is_pending()) break;
      if (!r.value()) return "the stream failed: " + r.value().error().message;
      if (!*r.value()) return std::string("the client ended the stream");
      auto s = (*r.value())->span();
      // A capsule may be spread over several reads, and one read may hold several capsules, so
      // bytes are gathered before decoding.
      buffer_.insert(buffer_.end(), s.begin(), s.end());
      if (auto why = decode()) return *why;
    }
    // A budget that ran out leaves data behind that no wake-up will announce.
    if (reads == 64) cx.waker().wake_by_ref();
    // Pops before the flush below, so that what was waiting goes out in the same turn. The count
    // takes in the observed-address capsule too, which handle_signal subtracts in its log line.
    while (auto b = hub.pop(id_)) {
      io_.queue(std::move(*b));
      ++offers_out_;
    }
    // A pending flush is no reason to end: the session goes on, and the next poll flushes again.
    if (auto f = io_.poll_flush(cx); f.is_ready() && !f.value()) {
      return "the stream failed: " + f.value().error().message;
    }
    return runtime::pending;
  }

  std::uint64_t offers_in() const { return offers_in_; }
  std::uint64_t offers_out() const { return offers_out_; }

 private:
  // Routes every whole capsule; why the stream must be refused, if it must.
  std::optional<std::string> decode() {
    std::span<const std::uint8_t> rest(buffer_);
    for (;;) {
      // decode_signal_capsule moves `rest` past what it consumed, so the earlier view is kept to
      // recover the capsule's own bytes.
      const auto before = rest;
      auto c = sp::decode_signal_capsule(rest);
      if (!c) {
        // The tail of the buffer is the start of a capsule whose rest has not arrived; it stays
        // buffered for the next read.
        if (c.error().kind == sp::SignalCapsuleError::Kind::Incomplete) break;
        ++shared_.counters.malformed_capsules;
        // A stream that does not decode has lost its capsule boundaries, so there is no place to
        // resume from and the stream is reset.
        io_.reset();
        return "refused a capsule that does not decode: " + c.error().message();
      }
      if (auto* offer = std::get_if<sp::OfferCapsule>(&c->v)) {
        ++offers_in_;
        // The offer is passed on exactly as received, without encoding it again. With 50 bytes
        // before and 20 left after decoding, the first 30 are the capsule. They are copied because
        // `buffer_` is trimmed below.
        const auto raw = before.first(before.size() - rest.size());
        (void)shared_.hub.route(id_, offer->payload, base::Bytes::copy_from(raw));
      }
      // Observed addresses and MASQUE capsules from a client mean nothing here.
    }
    // Drops what was decoded: with 100 bytes buffered and 30 left in `rest`, the first 70 go.
    // `rest` points into the buffer and is not valid afterwards.
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - rest.size()));
    // Tested after the trim, so the limit applies to the undecoded remainder and not to a large
    // read full of whole capsules.
    if (buffer_.size() > kMaxSignalBuffer) {
      ++shared_.counters.malformed_capsules;
      io_.reset();
      return std::string("refused an oversized capsule");
    }
    return std::nullopt;
  }

  Shared& shared_;
  const Peer& peer_;
  RequestIo& io_;
  Hub::SessionId id_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offers_in_ = 0, offers_out_ = 0;
};

// Attaches the client to the hub before answering, so that a refusal by the hub can still be told
// as a 503. From then on every way out has to detach the id.
runtime::Task<void> handle_signal(std::shared_ptr<Shared> shared, Peer peer,
                                  std::unique_ptr<RequestIo> io) {
  const Options& o = shared->options;
  // Any status other than 200 in the options makes the server refuse signalling with that status.
  if (o.signal_status != 200) {
    ++shared->counters.signal_refused;
    co_await respond_and_end(*io, status_only(o.signal_status));
    co_return;
  }
  auto id = shared->hub.attach(peer.key);
  if (!id) {
    ++shared->counters.signal_refused;
    co_await respond_and_end(*io, status_only(503));
    co_return;
  }
  mp::ResponseHead r;
  r.status = 200;
  r.headers.append("capsule-protocol", "?1");
  r.headers.append("tavrine-masque-tunneling", o.no_tunneling ? "?0" : "?1");
  // Only HTTP/2 clients are told of the HTTP/3 service, since the others are using it. With port
  // 4433 the header reads h3=":4433"; ma=86400, valid for a day. Without an explicit port it is
  // the listening one, which serve has already replaced by the real port if 0 was asked for.
  if (std::string_view(peer.transport) == "h2" && !o.no_alt_svc) {
    r.headers.append("alt-svc",
                     fmt::format("h3=\":{}\"; ma=86400", o.alt_svc_port.value_or(o.listen.port)));
  }
  auto sent =
      co_await runtime::poll_fn([&](runtime::Context& cx) { return io->poll_respond(cx, r); });
  if (!sent) {
    // The client never saw an answer, but the hub already knows the id and would keep it.
    shared->hub.detach(*id);
    co_return;
  }
  const auto started = std::chrono::steady_clock::now();
  ++shared->counters.signal_sessions;
  ++shared->counters.signal_sessions_active;
  // Goes through the hub's queue instead of straight to the stream, so that the session's poll
  // writes it like an offer.
  shared->hub.push(*id, observed_address_capsule(peer.remote));
  ++shared->counters.observed_addresses_sent;
  SignalSession session(*shared, peer, *io, *id);
  std::string why =
      co_await runtime::poll_fn([&](runtime::Context& cx) { return session.poll(cx); });
  // Detached as soon as the session ends and before the frame's objects go.
  shared->hub.detach(*id);
  --shared->counters.signal_sessions_active;
  // One of the capsules sent is the observed address, not an offer, so 3 popped are logged as 2.
  // The test for zero keeps the unsigned value from wrapping when the session ended before its
  // first pop.
  log_line(fmt::format(
      "session {} pk={} from={} offers_in={} offers_out={} seconds={:.1f} ended: {}",
      peer.transport, pk_text(peer.key), base::to_string(peer.remote), session.offers_in(),
      session.offers_out() > 0 ? session.offers_out() - 1 : 0, seconds_since(started), why));
}

// One datagram from a target on its way to the client, counted per transport.
void count_to_client(Counters& c, const RequestIo& io) {
  ++c.datagrams_to_clients;
  // Both arms are lvalues, so the increment lands on the chosen counter itself. Whether the
  // request has HTTP datagrams is what tells HTTP/3 from HTTP/2 here.
  ++(io.http_datagrams() ? c.h3_datagrams_to_clients : c.h2_datagrams_to_clients);
}

// ---- bound CONNECT-UDP ----------------------------------------------------------------------

class BoundRelay final : public TunnelInbox {
 public:
  // Relays between one client and any number of targets over one unconnected UDP socket. `shared`
  // and `io` are borrowed and must outlive the relay; the socket is owned.
  BoundRelay(Shared& shared, RequestIo& io, runtime::AsyncFd udp,
             masque::testing::TestProxy::Options options, bool v6_socket,
             const base::SocketAddr& public_addr)
      : shared_(shared),
        io_(io),
        udp_(std::move(udp)),
        proxy_(options),
        v6_socket_(v6_socket),
        public_(unmapped(public_addr)) {
    // Comes last in the construction: once the entry is in the map, other tunnels may call
    // from_tunnel from their own threads, so the members must be ready by then.
    std::lock_guard lock(shared_.bound_mutex);
    shared_.bound_relays[public_] = this;
  }
  // to_tunnel holds the same mutex while it calls into another relay. Taking it here means no such
  // call is under way when the members are destroyed, and none can start afterwards.
  ~BoundRelay() {
    std::lock_guard lock(shared_.bound_mutex);
    shared_.bound_relays.erase(public_);
  }
  BoundRelay(const BoundRelay&) = delete;
  BoundRelay& operator=(const BoundRelay&) = delete;

  // A datagram another tunnel here sent to our public address, handed over in the process:
  // through the kernel it cost a send, a receive and a wake-up of this tunnel's socket, about a
  // seventh of what the relays sent at a mesh's start.
  void from_tunnel(const base::SocketAddr& from, base::Bytes payload) override {
    // Runs on the sending tunnel's task, which already holds `bound_mutex`. The order is therefore
    // `bound_mutex` first, then an inbox mutex, and code that holds an inbox mutex must not reach
    // for the other.
    std::lock_guard lock(inbox_.mutex);
    if (inbox_.from_tunnels.size() >= kMaxInbox) {
      ++shared_.counters.datagrams_dropped;
      return;
    }
    inbox_.from_tunnels.emplace_back(from, std::move(payload));
    // Only the step from empty to one wakes the task. It takes the whole queue at once, so that
    // one wake-up covers what is added before it runs.
    if (inbox_.from_tunnels.size() == 1) inbox_.waker.wake_by_ref();
  }

  // One HTTP datagram of the tunnel's stream, from the connection's datagram task.
  void on_datagram(base::Bytes payload) {
    // Only queues the payload, as `proxy_` belongs to the tunnel's task and has no lock. A full
    // queue drops the new datagram and keeps the older ones.
    std::lock_guard lock(inbox_.mutex);
    if (inbox_.from_client.size() >= kMaxInbox) {
      ++shared_.counters.datagrams_dropped;
      return;
    }
    inbox_.from_client.push_back(std::move(payload));
    if (inbox_.from_client.size() == 1) inbox_.waker.wake_by_ref();
  }

  // One turn of the tunnel: the inbox, then the client's stream, then the socket, and the flush
  // last so that output from the earlier steps is written in the same turn. A returned string ends
  // the tunnel.
  runtime::Poll<std::string> poll(runtime::Context& cx) {
    take_inbox(cx);
    int reads = 0;
    for (; reads < 64; ++reads) {
      auto r = io_.poll_recv(cx);
      if (r.is_pending()) break;
      if (!r.value()) return "the stream failed: " + r.value().error().message;
      if (!*r.value()) return std::string("the client ended the stream");
      proxy_.feed_stream(std::move(**r.value()));
      if (proxy_.stream_error) {
        ++shared_.counters.malformed_capsules;
        io_.reset();
        return "refused a capsule that does not decode: " + proxy_.stream_error->message();
      }
      // Hands on what this piece completed before the next is read, so that the proxy's queue does
      // not grow over the whole budget.
      to_targets();
    }
    // A budget that ran out leaves data behind that no wake-up will announce.
    if (reads == 64) cx.waker().wake_by_ref();
    from_targets(cx);
    to_client();
    if (auto f = io_.poll_flush(cx); f.is_ready() && !f.value()) {
      return "the stream failed: " + f.value().error().message;
    }
    return runtime::pending;
  }

  // Datagrams passed on towards targets and towards the client. Both are changed by the tunnel's
  // task alone and so need no atomics.
  std::uint64_t up = 0, down = 0;

 private:
  // Datagrams that wait for the tunnel's task at most, each way.
  static constexpr std::size_t kMaxInbox = 1024;

  void take_inbox(runtime::Context& cx) {
    {
      // The lock covers just the swap. The work below may reach to_tunnel, which takes
      // `bound_mutex` and then an inbox mutex, even this relay's own if a client sends to its own
      // public address; holding the lock that long would deadlock.
      std::lock_guard lock(inbox_.mutex);
      // Replaces the waker only when it would wake a different task, which saves a copy on most
      // turns.
      if (!inbox_.waker.will_wake(cx.waker())) inbox_.waker = cx.waker();
      // The swap is constant time under the lock. It relies on the local queues being empty, which
      // the clear calls at the end of this function see to, so the inbox gets empty queues back.
      std::swap(from_client_, inbox_.from_client);
      std::swap(from_tunnels_, inbox_.from_tunnels);
    }
    for (auto& d : from_client_) proxy_.feed_datagram(std::move(d));
    if (!from_client_.empty()) to_targets();
    from_client_.clear();
    for (auto& [from, payload] : from_tunnels_) {
      // Beyond 1 MiB waiting for a slow client, new datagrams are dropped instead of queued, which
      // bounds the memory a tunnel can take.
      if (io_.queued() > kMaxClientQueue) {
        ++shared_.counters.datagrams_dropped;
        continue;
      }
      // Read before the payload is moved away in the next statement.
      const std::size_t n = payload.size();
      // The sender is given in the form recvfrom on this socket would report, mapped on an IPv6
      // socket, so that a peer looks the same to the proxy whichever way its datagrams came.
      proxy_.from_target(for_socket(from, v6_socket_), std::move(payload));
      ++down;
      count_to_client(shared_.counters, io_);
      shared_.counters.bytes_to_clients += n;
      // Inside the loop, so that the queue length tested for the next datagram includes this one.
      to_client();
    }
    from_tunnels_.clear();
  }

  void to_targets() {
    Counters& c = shared_.counters;
    auto& q = proxy_.to_targets();
    // The proxy's two counters are running totals, so just the growth since the last call is
    // added. With 5 seen before and 4 + 3 now, 2 are added and 7 is remembered.
    c.datagrams_dropped += proxy_.datagrams_dropped + proxy_.datagrams_unreadable - dropped_seen_;
    dropped_seen_ = proxy_.datagrams_dropped + proxy_.datagrams_unreadable;
    while (!q.empty()) {
      auto d = std::move(q.front());
      q.pop_front();
      // Targets that are tunnels of this process are served directly; the others go to the kernel
      // below.
      if (to_tunnel(d)) continue;
      sockaddr_storage ss;
      const socklen_t len = to_sockaddr(for_socket(d.addr, v6_socket_), ss);
      // With MSG_DONTWAIT a full send buffer gives an error at once instead of stalling the
      // worker.
      const ssize_t n = ::sendto(udp_.native_handle(), d.payload.data(), d.payload.size(),
                                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
      if (n < 0) {
        ++c.datagrams_dropped;  // a full socket sheds, as a network would
        continue;
      }
      ++up;
      ++c.datagrams_to_targets;
      c.bytes_to_targets += d.payload.size();
    }
  }

  // Whether `d` went to another tunnel here, the address it names being that tunnel's.
  bool to_tunnel(masque_proto::client::TunnelDatagram& d) {
    Counters& c = shared_.counters;
    // Held until from_tunnel returns, so that the relay found cannot be unregistered and destroyed
    // in between.
    std::lock_guard lock(shared_.bound_mutex);
    // The map's keys are unmapped addresses, so a mapped target has to be converted before the
    // lookup or it would not be found.
    auto it = shared_.bound_relays.find(unmapped(d.addr));
    if (it == shared_.bound_relays.end()) return false;
    ++up;
    ++c.datagrams_to_targets;
    ++c.datagrams_between_tunnels;
    c.bytes_to_targets += d.payload.size();
    // This relay's public address stands as the sender, so the other side can answer to it. True
    // is returned even if the other inbox was full: the drop is counted there, and the caller must
    // not send the moved payload again.
    it->second->from_tunnel(public_, std::move(d.payload));
    return true;
  }

  void from_targets(runtime::Context& cx) {
    const int fd = udp_.native_handle();
    // At most 256 datagrams per turn, so that a busy target cannot keep the tunnel from its other
    // work.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      auto r = udp_.poll_read_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
        // Set on each run of the lambda, because recvfrom overwrites it with the size of the last
        // sender's address.
        len = sizeof ss;
        const ssize_t n =
            ::recvfrom(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        return static_cast<std::size_t>(n);
      });
      if (r.is_pending() || !r.value()) return;
      // Tested after the receive on purpose: the datagram is taken off the socket and dropped, so
      // the kernel's buffer keeps draining while the client is behind.
      if (io_.queued() > kMaxClientQueue) {
        ++shared_.counters.datagrams_dropped;
        continue;
      }
      const std::size_t n = *r.value();
      // `buf_` is reused by the next receive, so the proxy gets a copy of its own.
      proxy_.from_target(from_sockaddr(ss),
                         base::Bytes::copy_from(std::span<const std::uint8_t>(buf_.data(), n)));
      ++down;
      count_to_client(shared_.counters, io_);
      shared_.counters.bytes_to_clients += n;
      to_client();
    }
    // The budget ran out with datagrams waiting: continue on the next turn.
    cx.waker().wake_by_ref();
  }

  void to_client() {
    // The proxy leaves its output in two places: datagrams, which are sent at once or counted as
    // dropped, and stream bytes, which are queued until poll flushes them.
    auto& out = proxy_.datagram_output();
    while (!out.empty()) {
      if (!io_.send_datagram(out.front().span())) ++shared_.counters.datagrams_dropped;
      out.pop_front();
    }
    io_.queue(proxy_.take_stream_output());
  }

  Shared& shared_;
  RequestIo& io_;
  runtime::AsyncFd udp_;
  masque::testing::TestProxy proxy_;
  bool v6_socket_;
  // This relay's key in `bound_relays`, in unmapped form. The destructor erases by it, so it must
  // not change during the relay's life.
  base::SocketAddr public_;
  // The part of the relay that other tasks write to; its fields are used under its mutex. The rest
  // belongs to the tunnel's task.
  struct {
    std::mutex mutex;
    std::deque<base::Bytes> from_client;
    std::deque<std::pair<base::SocketAddr, base::Bytes>> from_tunnels;
    runtime::Waker waker;
  } inbox_;
  // The inbox's queues as last taken, kept for their storage.
  std::deque<base::Bytes> from_client_;
  std::deque<std::pair<base::SocketAddr, base::Bytes>> from_tunnels_;
  // A UDP payload is shorter than 65,536 bytes, so a receive into this buffer does not truncate.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
  // The sum of the proxy's drop counters at the last call of to_targets.
  std::uint64_t dropped_seen_ = 0;
};

// Checks the request, opens the tunnel's socket, answers, and only then builds the relay. Refusals
// come before the 200, while a status can still be sent.
runtime::Task<void> handle_bound(std::shared_ptr<Shared> shared, Peer peer, mp::RequestHead head,
                                 std::unique_ptr<RequestIo> io,
                                 std::shared_ptr<DatagramRoutes> routes) {
  const Options& o = shared->options;
  // Both headers must be true: the first asks for a tunnel without a fixed target, the second for
  // capsules on the stream.
  if (!header_true(head.headers, "connect-udp-bind") ||
      !header_true(head.headers, "capsule-protocol")) {
    ++shared->counters.bad_requests;
    co_await respond_and_end(*io, status_only(400));
    co_return;
  }
  if (o.connect_udp_status != 200) {
    ++shared->counters.tunnels_refused;
    co_await respond_and_end(*io, status_only(o.connect_udp_status));
    co_return;
  }
  // Each tunnel has a socket and port of its own, so the port alone tells the kernel which tunnel
  // an incoming datagram is for.
  auto udp = udp_socket(o.listen.ip, std::nullopt);
  if (!udp) {
    ++shared->counters.tunnels_refused;
    co_await respond_and_end(*io, status_only(503));
    co_return;
  }
  // A wildcard listener names the tunnel by the address the client reached it on.
  base::SocketAddr public_addr = udp->second;
  // A socket bound to the wildcard reports the wildcard, which nobody can send to. The client's
  // view of our address replaces it and the tunnel's own port is kept. Without a known local
  // address the wildcard is what the client is told.
  if (unspecified(public_addr.ip) && peer.local_ip) {
    public_addr = unmapped(base::SocketAddr{*peer.local_ip, public_addr.port, 0, 0});
  }
  mp::ResponseHead r;
  r.status = 200;
  // Lets the options leave out single headers of the answer.
  auto add = [&](const char* name, std::string value) {
    if (!o.omit_response_headers.contains(name)) r.headers.append(name, std::move(value));
  };
  add("connect-udp-bind", "?1");
  add("capsule-protocol", "?1");
  add("proxy-public-address", fmt::format("\"{}\"", base::to_string(public_addr)));
  if (head.headers.contains("ecn-dscp-context-id")) r.headers.append("ecn-dscp-context-id", "");
  auto sent =
      co_await runtime::poll_fn([&](runtime::Context& cx) { return io->poll_respond(cx, r); });
  if (!sent) co_return;
  // Ends the tunnel right after a successful answer, before a relay exists.
  if (o.fin_after_response) {
    co_await end_and_drain(*io);
    co_return;
  }
  masque::testing::TestProxy::Options po;
  po.uncompressed =
      o.compression == CompressionAnswer::Ack     ? masque::testing::TestProxy::Answer::Ack
      : o.compression == CompressionAnswer::Close ? masque::testing::TestProxy::Answer::Close
                                                  : masque::testing::TestProxy::Answer::Silence;
  po.http_datagrams = io->http_datagrams();
  po.relay = true;
  po.record = false;
  // The relay lives in this coroutine's frame and refers to `io` in the same frame. It is public
  // from here on: other tunnels can reach it by `public_addr`.
  BoundRelay relay(*shared, *io, std::move(udp->first), po, !o.listen.ip.is_v4(), public_addr);
  const std::uint64_t sid = io->stream_id();
  // HTTP/2 passes no routes, as its datagrams arrive as capsules on the stream. The lambda refers
  // to the local relay, which the erase below makes valid. HTTP/3 datagrams that arrive before
  // this line find no route and are lost.
  if (routes) routes->add(sid, [&relay](base::Bytes b) { relay.on_datagram(std::move(b)); });
  const auto started = std::chrono::steady_clock::now();
  ++shared->counters.tunnels;
  ++shared->counters.tunnels_active;
  std::string why = co_await runtime::poll_fn([&](runtime::Context& cx) { return relay.poll(cx); });
  // After this the datagram task can no longer call into the relay, which is about to go out of
  // scope.
  if (routes) routes->erase(sid);
  --shared->counters.tunnels_active;
  log_line(fmt::format("relay {} pk={} from={} public={} up={} down={} seconds={:.1f} ended: {}",
                       peer.transport, pk_text(peer.key), base::to_string(peer.remote),
                       base::to_string(public_addr), relay.up, relay.down, seconds_since(started),
                       why));
}

// ---- fixed-target CONNECT-UDP ---------------------------------------------------------------

// The target of "/.well-known/masque/udp/{host}/{port}/": an IP literal, or a host name to look up.
struct FixedTarget {
  // Set when the path named an IP literal. Otherwise it is empty, and `host` and `port` hold what
  // has to be looked up.
  std::optional<base::SocketAddr> addr;
  std::string host;
  std::uint16_t port = 0;
};

// The value of one hex digit in either case, 'b' giving 11, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name was percent-decoded and may hold any byte, so characters are checked before it reaches
// the resolver. 253 is the longest a DNS name can be in text. The cast matters because isalnum is
// undefined for negative char values.
bool host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Takes a path such as /.well-known/masque/udp/a.b/443/ apart into host a.b and port 443. Returns
// nothing when the prefix, the percent-encoding, the port or the closing slash is not as expected,
// which dispatch answers with 404.
std::optional<FixedTarget> fixed_target(std::string_view path) {
  constexpr std::string_view kPrefix = "/.well-known/masque/udp/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  // Searched before decoding, so an encoded slash cannot move the border between host and port; it
  // ends up in the host.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host;
  for (std::size_t i = 0; i < slash; ++i) {
    if (path[i] != '%') {
      host.push_back(path[i]);
      continue;
    }
    // Both digits must lie before the slash, or the escape is cut short. `lo` reads its character
    // only if `hi` was valid, which also proves the index is in range. For %3A the values are 3
    // and 10, giving 58, a colon; the loop's own increment then steps past the last digit.
    const int hi = i + 2 < slash ? hex_digit(path[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(path[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    host.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  std::string_view port = path.substr(slash + 1);
  if (!port.ends_with('/')) return std::nullopt;
  port.remove_suffix(1);
  FixedTarget t;
  // A bracketed IPv6 literal. Failure is final here, as brackets cannot be part of a host name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    t.addr = parse_socket_addr(host + ":" + std::string(port));
    if (!t.addr) return std::nullopt;
    return t;
  }
  if ((t.addr = parse_socket_addr(host + ":" + std::string(port)))) return t;
  // Not an IP literal: a host name with a port of its own.
  auto numeric = parse_socket_addr("0.0.0.0:" + std::string(port));
  // The port was parsed behind a dummy address, so a host name is held to the same port syntax and
  // range as a literal.
  if (!numeric || !host_name(host)) return std::nullopt;
  t.host = std::move(host);
  t.port = numeric->port;
  return t;
}

// The first address of `host` a socket of the listening address's family can reach, looked up on
// the blocking pool so that the super peer's workers go on serving.
runtime::Task<std::optional<base::SocketAddr>> resolve_target(std::string host, std::uint16_t port,
                                                              bool v4_only) {
  // The closure owns the host string, since it runs on another thread and must not depend on this
  // coroutine's frame.
  auto job = runtime::spawn_blocking(
      [host = std::move(host), port, v4_only]() -> std::optional<base::SocketAddr> {
        addrinfo hints{};
        // A socket on an IPv4 listening address cannot reach IPv6 targets, so such answers are not
        // asked for. On IPv6 either family will do, because udp_socket maps an IPv4 result.
        hints.ai_family = v4_only ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
          return std::nullopt;
        sockaddr_storage ss{};
        // Copied out before the list is freed, as the address lives inside it.
        std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        base::SocketAddr a = from_sockaddr(ss);
        // No service was given to getaddrinfo, so its result carries no port.
        a.port = port;
        return a;
      });
  auto r = co_await std::move(job);
  // The blocking job itself failed, which the caller treats like a name that was not found.
  if (!r) co_return std::nullopt;
  co_return *r;
}

// What the proxy of one forwarded tunnel needs around its bookkeeping: the client's address, the
// claims of its target VCIDs on the listening socket, and the sender of raw packets to it.
struct RawForwarding {
  // The generator fills byte spans on the proxy's request. It is thread_local, so that tunnels on
  // different workers need neither a lock nor a new seed per call.
  RawForwarding(const base::SocketAddr& client, masque::forwarding::ShimHandle shim)
      : proxy([](std::span<std::uint8_t> out) {
          thread_local std::mt19937_64 gen{std::random_device{}()};
          for (auto& b : out) b = static_cast<std::uint8_t>(gen());
        }),
        demux(client, std::move(shim)) {}
  ForwardingProxy proxy;
  masque::forwarding::ShimDemux demux;
};

// A tunnel between one client and one target over a connected socket. Tunnelled datagrams travel
// as HTTP datagrams or capsules; with `forwarding_` set, packets for registered connection ids
// also go raw over the listening socket. Unlike BoundRelay it has no inbox: on_datagram sends
// straight from the connection's datagram task. Raising the shared generation ends the relays
// created before that.
class FixedRelay {
 public:
  // The generation is noted at construction, so a relay made after an earlier raise is not ended
  // by it.
  FixedRelay(Shared& shared, RequestIo& io, runtime::AsyncFd udp,
             std::unique_ptr<RawForwarding> forwarding)
      : shared_(shared),
        io_(io),
        udp_(std::move(udp)),
        forwarding_(std::move(forwarding)),
        id_(next_id(shared)),
        generation_(shared.fixed_end_generation) {}
  // Takes the waker out of the shared map, so that no entry stays behind for a finished relay.
  ~FixedRelay() {
    std::lock_guard lock(shared_.fixed_mutex);
    shared_.fixed_wakers.erase(id_);
  }

  // Called from the connection's datagram task and, for capsules, from poll, perhaps at the same
  // moment. It therefore keeps to the socket, the shared counters and the atomic `up`, and must
  // not touch `recv_` or `buf_`.
  void on_datagram(base::Bytes payload) {
    std::span<const std::uint8_t> in = payload.span();
    // Reading the context id moves `in` past it, so the rest is the UDP payload: 00 41 42 sends 41
    // 42. Context 0 marks plain UDP payloads; no other context is in use here, so those datagrams
    // are dropped.
    auto context = mp::read_varint(in);
    if (!context || *context != 0) {
      ++shared_.counters.datagrams_dropped;
      return;
    }
    if (::send(udp_.native_handle(), in.data(), in.size(), MSG_DONTWAIT) < 0) {
      ++shared_.counters.datagrams_dropped;
      return;
    }
    ++up;
    ++shared_.counters.datagrams_to_targets;
    shared_.counters.bytes_to_targets += in.size();
  }

  runtime::Poll<std::string> poll(runtime::Context& cx) {
    {
      // Stored before the generation is compared. A raise that comes after the comparison then
      // finds the waker and polls the relay again.
      std::lock_guard lock(shared_.fixed_mutex);
      shared_.fixed_wakers[id_] = cx.waker();
    }
    if (shared_.fixed_end_generation != generation_) {
      // This branch runs again on each poll while the flush is pending, and the flag keeps finish
      // to a single call.
      if (!ending_) {
        ending_ = true;
        io_.finish();
      }
      auto f = io_.poll_flush(cx);
      // Relaying has stopped by now; what is already queued is still written before the tunnel
      // ends.
      if (f.is_pending()) return runtime::pending;
      return std::string("the super peer ended the tunnel");
    }
    int reads = 0;
    for (; reads < 64; ++reads) {
      auto r = io_.poll_recv(cx);
      if (r.is_pending()) break;
      if (!r.value()) return "the stream failed: " + r.value().error().message;
      if (!*r.value()) return std::string("the client ended the stream");
      // Keeps an incomplete capsule over to the next read.
      recv_.extend(std::move(**r.value()));
      while (!recv_.empty()) {
        auto c = mp::read_capsule(recv_);
        if (!c) {
          // The capsule's end has not arrived yet. Any other decoding error means the boundaries
          // are lost, and the stream is reset.
          if (c.error().kind == mp::CapsuleDecodeError::Kind::UnexpectedEnd) break;
          ++shared_.counters.malformed_capsules;
          io_.reset();
          return "refused a capsule that does not decode: " + c.error().message();
        }
        if (auto* d = std::get_if<mp::DatagramCapsule>(&*c)) {
          // The capsule's payload begins with a context id just like an HTTP datagram, so both
          // take the same path.
          on_datagram(std::move(d->payload));
        } else if (forwarding_) {
          on_cid_capsule(*c);
        }
      }
    }
    // A budget that ran out leaves data behind that no wake-up will announce.
    if (reads == 64) cx.waker().wake_by_ref();
    if (forwarding_) raw_to_target(cx);
    from_target(cx);
    if (auto f = io_.poll_flush(cx); f.is_ready() && !f.value()) {
      return "the stream failed: " + f.value().error().message;
    }
    return runtime::pending;
  }

  // `up` also counts what the connection's datagram task sends.
  std::atomic<std::uint64_t> up{0};
  // Changed by the tunnel's task alone, unlike `up`. The raw counts are kept apart from the
  // tunnelled ones.
  std::uint64_t down = 0, raw_up = 0, raw_down = 0;

 private:
  // The lock makes reading and raising the number one step, so that two relays built at once do
  // not share an id.
  static std::uint64_t next_id(Shared& shared) {
    std::lock_guard lock(shared.fixed_mutex);
    return shared.next_fixed_id++;
  }

  void on_cid_capsule(const mp::Capsule& c) {
    ForwardingProxy& p = forwarding_->proxy;
    // Kept to see whether this one capsule raised the proxy's running count of rejections.
    const std::uint64_t rejected = p.rejected;
    if (!p.on_capsule(c)) return;
    const bool registration = std::holds_alternative<mp::RegisterClientCidCapsule>(c) ||
                              std::holds_alternative<mp::RegisterTargetCidCapsule>(c);
    if (p.rejected != rejected) {
      ++shared_.counters.cid_rejections;
    } else if (registration) {
      ++shared_.counters.cid_registrations;
    }
    // The claims are in place before the answer is queued. A client that hears its registration
    // was accepted may send raw packets at once, and they would not be diverted to this tunnel
    // without the claim.
    for (auto& v : p.claimed) forwarding_->demux.claim(v);
    for (auto& v : p.released) forwarding_->demux.release(v);
    // The proxy's lists have been carried out; left in place they would be applied again with the
    // next capsule.
    p.claimed.clear();
    p.released.clear();
    io_.queue(p.answers.freeze());
  }

  // Short headers the client sent raw to one of our target VCIDs.
  void raw_to_target(runtime::Context& cx) {
    for (int i = 0; i < 256; ++i) {
      auto d = forwarding_->demux.poll_diverted(cx);
      if (d.is_pending() || !d.value()) return;
      // to_target works on a mutable span, so the packet is copied into a buffer of our own first.
      base::BytesMut packet(d.value()->bytes.size());
      mp::put_bytes(packet, d.value()->bytes.span());
      // A packet the proxy turns down is not sent, as the second operand is then skipped. Either
      // failure counts as one drop.
      if (!forwarding_->proxy.to_target(packet.span()) ||
          ::send(udp_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT) < 0) {
        ++shared_.counters.datagrams_dropped;
        continue;
      }
      ++raw_up;
      ++shared_.counters.raw_to_targets;
      shared_.counters.bytes_to_targets += packet.size();
    }
    cx.waker().wake_by_ref();
  }

  // A short header for a confirmed client CID goes raw; false when it must ride in the tunnel.
  bool raw_to_client(std::span<std::uint8_t> packet, runtime::Context& cx) {
    // False sends the caller on to the tunnel path, either because the tunnel does not forward or
    // because the proxy does not take this packet.
    if (!forwarding_ || !forwarding_->proxy.to_client(packet)) return false;
    quorel::Transmit t{forwarding_->demux.proxy(), std::nullopt, std::nullopt, packet,
                       std::nullopt};
    auto sent = forwarding_->demux.sender().poll_send(t, cx);
    if (sent.is_pending() || !sent.value()) {
      ++shared_.counters.datagrams_dropped;  // a full socket sheds, as a network would
      // True even though nothing was sent: the packet was meant for the raw path, and the caller
      // must not send it a second time through the tunnel.
      return true;
    }
    ++raw_down;
    ++shared_.counters.raw_to_clients;
    shared_.counters.bytes_to_clients += packet.size();
    return true;
  }

  void from_target(runtime::Context& cx) {
    const int fd = udp_.native_handle();
    for (int i = 0; i < 256; ++i) {
      auto r = udp_.poll_read_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
        // Receives one byte into the buffer and leaves the first free for the context id, so that
        // the payload need not be moved.
        const ssize_t n = ::recv(fd, buf_.data() + 1, buf_.size() - 1, 0);
        if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        return static_cast<std::size_t>(n);
      });
      if (r.is_pending() || !r.value()) return;
      const std::size_t n = *r.value();
      // Tried before the queue limit is tested, because raw packets bypass the stream and do not
      // add to what waits there.
      if (raw_to_client(std::span<std::uint8_t>(buf_.data() + 1, n), cx)) continue;
      if (io_.queued() > kMaxClientQueue) {
        ++shared_.counters.datagrams_dropped;
        continue;
      }
      // Context 0 as a varint is the single byte 0. A payload of 1,200 bytes thus becomes a
      // datagram of 1,201.
      buf_[0] = 0;  // context 0
      const std::span<const std::uint8_t> dg(buf_.data(), n + 1);
      if (io_.http_datagrams()) {
        if (!io_.send_datagram(dg)) ++shared_.counters.datagrams_dropped;
      } else {
        // Without HTTP datagrams the same bytes go as a DATAGRAM capsule in the stream.
        base::BytesMut out;
        mp::write_capsule(out, mp::capsule_type::kDatagram, dg);
        io_.queue(out.freeze());
      }
      ++down;
      count_to_client(shared_.counters, io_);
      shared_.counters.bytes_to_clients += n;
    }
    // The budget ran out with datagrams waiting: continue on the next turn.
    cx.waker().wake_by_ref();
  }

  Shared& shared_;
  RequestIo& io_;
  runtime::AsyncFd udp_;
  std::unique_ptr<RawForwarding> forwarding_;
  // This relay's key in the shared map of wakers.
  std::uint64_t id_;
  // The shared generation at construction; a different value now means the tunnel is to end.
  std::uint64_t generation_;
  bool ending_ = false;
  // Stream bytes not yet decoded into capsules.
  mp::RecvBuffer recv_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
};

// Whether the request offers QUIC-aware forwarding with the one transform spoken here.
bool offers_identity_forwarding(const mp::RequestHead& head) {
  auto v = head.headers.first("proxy-quic-forwarding");
  if (!v) return false;
  auto p = mp::parse_proxy_quic_forwarding(*v);
  // An absent header, one that does not parse, one that is switched off and one without a
  // transform list all count as no offer; the tunnel then works without raw packets.
  if (!p || !p->enabled || !p->accept_transform) return false;
  const auto& names = *p->accept_transform;
  return std::find(names.begin(), names.end(), "identity") != names.end();
}

// Finds the target, connects a socket to it, settles whether to forward, answers and runs the
// relay. Name lookup and connecting come before the answer, so that their failure can still be
// told as a 502.
runtime::Task<void> handle_fixed(std::shared_ptr<Shared> shared, Peer peer, mp::RequestHead head,
                                 FixedTarget named, std::unique_ptr<RequestIo> io,
                                 std::shared_ptr<DatagramRoutes> routes) {
  const Options& o = shared->options;
  if (o.connect_udp_status != 200) {
    ++shared->counters.tunnels_refused;
    co_await respond_and_end(*io, status_only(o.connect_udp_status));
    co_return;
  }
  std::optional<base::SocketAddr> target = named.addr;
  // An IP literal needs no lookup. The family follows the listening address, as the tunnel's
  // socket is bound to the same one.
  if (!target) target = co_await resolve_target(named.host, named.port, o.listen.ip.is_v4());
  if (!target) {
    ++shared->counters.tunnels_refused;
    co_await respond_and_end(*io, status_only(502));
    co_return;
  }
  auto udp = udp_socket(o.listen.ip, *target);
  if (!udp) {
    ++shared->counters.tunnels_refused;
    co_await respond_and_end(*io, status_only(502));
    co_return;
  }
  // Raw packets need the listening UDP socket, so only HTTP/3 tunnels forward.
  std::unique_ptr<RawForwarding> forwarding;
  // The shim exists only if the QUIC endpoint was started, so it is null when UDP is held unread.
  // The client must also have offered the transform.
  if (!o.no_quic_forwarding && shared->shim && io->http_datagrams() &&
      offers_identity_forwarding(head)) {
    forwarding = std::make_unique<RawForwarding>(peer.remote, shared->shim);
  }
  mp::ResponseHead r;
  r.status = 200;
  r.headers.append("capsule-protocol", "?1");
  // The client may rely on forwarding only if this header says so, hence it is sent only when the
  // state for it exists.
  if (forwarding) r.headers.append("proxy-quic-forwarding", "?1; transform=\"identity\"");
  auto sent =
      co_await runtime::poll_fn([&](runtime::Context& cx) { return io->poll_respond(cx, r); });
  if (!sent) co_return;
  // Noted before the pointer is moved into the relay and becomes null.
  const bool forwarded = forwarding != nullptr;
  FixedRelay relay(*shared, *io, std::move(udp->first), std::move(forwarding));
  const std::uint64_t sid = io->stream_id();
  if (routes) routes->add(sid, [&relay](base::Bytes b) { relay.on_datagram(std::move(b)); });
  const auto started = std::chrono::steady_clock::now();
  ++shared->counters.fixed_tunnels;
  if (forwarded) ++shared->counters.forwarded_tunnels;
  ++shared->counters.tunnels_active;
  std::string why = co_await runtime::poll_fn([&](runtime::Context& cx) { return relay.poll(cx); });
  // Has to come before the relay leaves scope, and also settles `up` for the log line, since no
  // datagram call can still be adding to it.
  if (routes) routes->erase(sid);
  --shared->counters.tunnels_active;
  log_line(fmt::format(
      "relay {} fixed pk={} from={} target={} forwarded={} up={} down={} raw_up={} raw_down={} "
      "seconds={:.1f} ended: {}",
      peer.transport, pk_text(peer.key), base::to_string(peer.remote), base::to_string(*target),
      forwarded, relay.up.load(), relay.down, relay.raw_up, relay.raw_down, seconds_since(started),
      why));
}

// ---- dispatch -------------------------------------------------------------------------------

runtime::Task<void> dispatch(std::shared_ptr<Shared> shared, Peer peer, mp::RequestHead head,
                             std::unique_ptr<RequestIo> io, std::shared_ptr<DatagramRoutes> routes);

// One request of a connection whose open requests `open` counts.
runtime::Task<void> handle_request(std::shared_ptr<Shared> shared, Peer peer, mp::RequestHead head,
                                   std::unique_ptr<RequestIo> io,
                                   std::shared_ptr<DatagramRoutes> routes,
                                   std::shared_ptr<std::atomic<std::size_t>> open) {
  // fetch_add returns the count before this request, so a count of 63 lets in the 64th and a count
  // of 64 refuses the next. Adding first and testing after keeps two requests from taking the last
  // place together.
  if (open->fetch_add(1) >= kMaxRequestsPerConnection) {
    // Gives the place back before the refusal is sent, so that a slow reader of the 503 does not
    // hold one.
    --*open;
    ++shared->counters.bad_requests;
    co_await respond_and_end(*io, status_only(503));
    co_return;
  }
  co_await dispatch(std::move(shared), std::move(peer), std::move(head), std::move(io),
                    std::move(routes));
  // The request is counted for as long as its session or tunnel runs, as dispatch returns only
  // when that is over.
  --*open;
}

runtime::Task<void> dispatch(std::shared_ptr<Shared> shared, Peer peer, mp::RequestHead head,
                             std::unique_ptr<RequestIo> io,
                             std::shared_ptr<DatagramRoutes> routes) {
  // The handshake proved the key; a header may only repeat it.
  if (auto pk = head.headers.first("tavrine-pk")) {
    auto claimed = PubKey::from_str(*pk);
    // A value that does not parse as a key is refused like a key that differs.
    if (!claimed || *claimed != peer.key) {
      ++shared->counters.pk_mismatch;
      co_await respond_and_end(*io, status_only(403));
      co_return;
    }
  }
  // Another method gets 405; a CONNECT for another protocol, or with none, is a malformed request
  // for this server and gets 400.
  if (head.method != "CONNECT" || head.protocol != "connect-udp") {
    ++shared->counters.bad_requests;
    co_await respond_and_end(*io, status_only(head.method == "CONNECT" ? 400 : 405));
    co_return;
  }
  if (head.path == "/signal") {
    co_await handle_signal(std::move(shared), std::move(peer), std::move(io));
  } else if (head.path == mp::kBoundTargetPath) {
    co_await handle_bound(std::move(shared), std::move(peer), std::move(head), std::move(io),
                          std::move(routes));
  } else if (auto target = fixed_target(head.path)) {
    // `target` owns its strings, so moving `head` in the same call leaves it intact.
    co_await handle_fixed(std::move(shared), std::move(peer), std::move(head), std::move(*target),
                          std::move(io), std::move(routes));
  } else {
    ++shared->counters.bad_requests;
    co_await respond_and_end(*io, status_only(404));
  }
}

// ---- HTTP/3 ---------------------------------------------------------------------------------

std::shared_ptr<const quorel_proto::TransportConfig> server_transport() {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  // QUIC itself then tells clients the address we see them at.
  t->address_discovery_role.send = true;
  t->max_concurrent_multipath_paths = 4;
  t->keep_alive_interval = std::chrono::seconds(5);
  // Room for the 1,200-byte QUIC packets a node relays, in HTTP datagrams, from the start and
  // after a suspected black hole too: a lower floor would drop every relayed packet as too large.
  t->initial_mtu(1400).min_mtu(1400);
  return t;
}

// The two sides identify themselves differently: the server with an X.509 certificate, the client
// with a bare public key.
std::expected<std::shared_ptr<const quorel_proto::ServerConfig>, std::string> quic_server_config(
    const Shared& shared, const std::shared_ptr<const quorel_proto::TransportConfig>& transport) {
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {"h3"};
  tls.identity = quorel_proto::crypto::TlsIdentity{quorel_proto::crypto::TlsIdentity::Kind::X509,
                                                   shared.cert_pem, shared.key_pem};
  tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::RawPublicKey;
  // Admits a client whose key parses as Ed25519. Which client it is gets read from the connection
  // after the handshake.
  tls.verify_peer_key = [](std::span<const std::uint8_t> spki) {
    return tavrine_p2p::tls::node::ed25519_key_from_spki(spki).has_value();
  };
  // Without a client key a request could be tied to nobody, so a handshake without one fails.
  tls.require_client_auth = true;
  tls.enable_0rtt = true;
  auto crypto = quorel_proto::crypto::QuicServerConfig::try_from(std::move(tls));
  if (!crypto) return std::unexpected(std::string("QUIC TLS configuration failed"));
  auto sc = std::make_shared<quorel_proto::ServerConfig>(
      quorel_proto::ServerConfig::with_crypto(*crypto));
  sc->set_transport(transport);
  return std::shared_ptr<const quorel_proto::ServerConfig>(std::move(sc));
}

runtime::Task<void> dispatch_datagrams(h3::DatagramReader reader,
                                       std::shared_ptr<DatagramRoutes> routes) {
  for (;;) {
    auto d = co_await reader.read();
    // The reader has ended with its connection, and this task ends with it.
    if (!d) co_return;
    // Covers the call as well as the lookup, which is what lets erase promise that a relay takes
    // no more calls.
    std::lock_guard lock(routes->mutex);
    // Datagrams for a stream with no route are dropped without a count: the tunnel is not set up
    // yet, has ended, or was never one.
    if (auto it = routes->routes.find(d->stream_id); it != routes->routes.end()) {
      it->second(base::Bytes::copy_from(d->payload.span()));
    }
  }
}

runtime::Task<void> serve_h3_connection(std::shared_ptr<Shared> shared,
                                        quorel::Connecting connecting) {
  auto c = co_await runtime::timeout(10s, std::move(connecting));
  // The outer value is missing on a timeout, the inner one on a failed handshake.
  if (!c || !*c) {
    ++shared->counters.handshake_failures;
    log_line(fmt::format("connection h3 handshake failed: {}",
                         c ? c->error().to_string() : std::string("timed out")));
    co_return;
  }
  quorel::Connection conn = std::move(**c);
  auto identity = conn.peer_identity();
  std::optional<PubKey> key;
  // With raw public keys the list holds a single entry, the key itself, not a certificate chain.
  if (identity && identity->certificates.size() == 1) {
    auto k = tavrine_p2p::tls::node::ed25519_key_from_spki(identity->certificates[0]);
    if (k) key = *k;
  }
  if (!key) {
    ++shared->counters.handshake_failures;
    conn.close(quorel::VarInt::from_u32(0x101 /* H3_GENERAL_PROTOCOL_ERROR */), {});
    co_return;
  }
  Peer peer{*key, conn.remote_address().value_or(base::SocketAddr{}), "h3", std::nullopt};
  // The local address of the first path is what handle_bound publishes when the server listens on
  // the wildcard.
  if (auto path = conn.path(quorel_proto::PathId::ZERO)) {
    if (auto ip = path->local_ip(); ip && *ip) peer.local_ip = **ip;
  }
  ++shared->counters.h3_connections;
  const auto started = std::chrono::steady_clock::now();
  auto built = co_await h3::server::build(std::make_unique<h3_quorel::H3Connection>(conn));
  if (!built) co_return;
  h3::server::Connection h3c = std::move(*built);
  // Shared ownership, because the datagram task and the request tasks may outlast this coroutine.
  auto routes = std::make_shared<DatagramRoutes>();
  runtime::spawn(dispatch_datagrams(h3c.datagram_reader(), routes));
  std::uint64_t requests = 0;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  std::string why = "the client closed the connection";
  for (;;) {
    auto next = co_await h3c.accept();
    if (!next) {
      // An error ends the loop with its own text; an accept without a request is the orderly end
      // and keeps the default.
      why = next.error().to_string();
      break;
    }
    if (!*next) break;
    ++requests;
    auto io = std::make_unique<H3RequestIo>(std::move((*next)->stream), h3c.datagram_sender());
    // Runs on a task of its own, since a tunnel can last as long as the connection and other
    // requests must be accepted meanwhile.
    runtime::spawn(
        handle_request(shared, peer, std::move((*next)->request), std::move(io), routes, open));
  }
  log_line(fmt::format("connection h3 pk={} from={} requests={} seconds={:.1f} ended: {}",
                       pk_text(peer.key), base::to_string(peer.remote), requests,
                       seconds_since(started), why));
}

runtime::Task<void> serve_h3(std::shared_ptr<Shared> shared, quorel::Endpoint endpoint,
                             std::shared_ptr<const quorel_proto::TransportConfig> transport) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    // The immediately called lambda gives both ways of accepting one result. If the per-connection
    // configuration cannot be built, the endpoint's own is used.
    auto connecting = [&] {
      if (shared->options.reject_0rtt) {
        // A configuration of its own per connection: its tickets open nothing later.
        if (auto config = quic_server_config(*shared, transport)) {
          return std::move(*incoming).accept_with(*config);
        }
      }
      return std::move(*incoming).accept();
    }();
    if (!connecting) {
      ++shared->counters.handshake_failures;
      continue;
    }
    // The handshake is awaited in the new task, so a slow client does not hold up the accept loop.
    runtime::spawn(serve_h3_connection(shared, std::move(*connecting)));
  }
}

// A UDP socket that is bound and never read, so that QUIC packets vanish.
runtime::Task<void> hold_udp(runtime::AsyncFd) {
  // The descriptor is the coroutine's parameter and lives in its frame, so the port stays taken
  // while this loop runs. A bound socket also means no port-unreachable reply: the client sees
  // silence, not a refusal.
  for (;;) co_await runtime::sleep(3600s);
}

// ---- HTTP/2 ---------------------------------------------------------------------------------

// The client's early data (its preface, normally), read ahead of the stream's own bytes.
class EarlyFirst final : public masque::h2::ByteStream {
 public:
  EarlyFirst(std::vector<std::uint8_t> early, std::unique_ptr<masque::h2::ByteStream> rest)
      : early_(std::move(early)), rest_(std::move(rest)) {}

  runtime::Poll<IoResult<std::size_t>> poll_read(runtime::Context& cx,
                                                 std::span<std::uint8_t> buf) override {
    // Once the early bytes are used up, reads go straight to the stream.
    if (pos_ == early_.size()) return rest_->poll_read(cx, buf);
    // One read never mixes both sources. With 24 early bytes and a buffer of 10, reads return 10,
    // 10 and 4, and the next one asks the stream.
    const std::size_t n = std::min(buf.size(), early_.size() - pos_);
    std::copy_n(early_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return IoResult<std::size_t>(n);
  }
  // Early data concerns reading only, so writes pass through.
  runtime::Poll<IoResult<std::size_t>> poll_write(runtime::Context& cx,
                                                  std::span<const std::uint8_t> data) override {
    return rest_->poll_write(cx, data);
  }

 private:
  std::vector<std::uint8_t> early_;
  std::size_t pos_ = 0;
  std::unique_ptr<masque::h2::ByteStream> rest_;
};

runtime::Task<void> serve_h2_connection(std::shared_ptr<Shared> shared,
                                        std::shared_ptr<const TlsServerConfig> tls,
                                        runtime::AsyncFd fd, base::SocketAddr remote) {
  std::optional<base::IpAddr> local_ip;
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // An accepted socket reports the concrete address the client connected to, even if the
    // listener is bound to the wildcard.
    if (::getsockname(fd.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ip = from_sockaddr(ss).ip;
    }
  }
  auto session = tls->start_session();
  if (!session) {
    ++shared->counters.handshake_failures;
    co_return;
  }
  auto stream = std::make_unique<TlsByteStream<TlsServerSession>>(
      std::make_unique<masque::h2::TcpByteStream>(std::move(fd)), std::move(*session));
  // Bounds how long a client that connects and then says nothing can hold the task.
  auto hs = co_await runtime::timeout(
      10s, runtime::poll_fn([&](runtime::Context& cx) { return stream->poll_handshake(cx); }));
  if (!hs || !*hs) {
    ++shared->counters.handshake_failures;
    log_line(fmt::format("connection h2 from={} TLS handshake failed: {}", base::to_string(remote),
                         hs ? hs->error().message : "timed out"));
    co_return;
  }
  if (stream->session().selected_alpn() != "h2") {
    log_line(fmt::format("connection h2 from={} negotiated no h2", base::to_string(remote)));
    co_return;  // HTTP/1.1 is not spoken here
  }
  // Key and early data are read from the session while `stream` still has its type; below it is
  // moved into a plain ByteStream.
  Peer peer{stream->session().peer_key(), remote, "h2", local_ip};
  auto early = stream->session().take_early_data();
  std::unique_ptr<masque::h2::ByteStream> bytes = std::move(stream);
  // These bytes were sent ahead of the rest of the stream, so the HTTP/2 layer must see them first
  // or it would miss the start of the preface.
  if (!early.empty()) {
    ++shared->counters.h2_early_data;
    bytes = std::make_unique<EarlyFirst>(std::move(early), std::move(bytes));
  }
  // Sleeps before the HTTP/2 connection is created, which holds back the server's SETTINGS for
  // that long.
  if (shared->options.settings_delay_ms > 0) {
    co_await runtime::sleep(std::chrono::milliseconds(shared->options.settings_delay_ms));
  }
  masque::h2::Settings settings;
  settings.initial_window_size = 1 << 20;
  settings.connection_window = 2 << 20;
  // Extended CONNECT carries each request served here, and a client may use it only after the
  // server has announced it.
  settings.enable_connect_protocol = !shared->options.no_extended_connect;
  auto conn = masque::h2::Connection::server(std::move(bytes), settings);
  if (!conn) co_return;
  ++shared->counters.h2_connections;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t requests = 0;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  // This task drives the whole HTTP/2 connection and accepts its requests; handlers run on tasks
  // of their own.
  auto end = co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<IoResult<void>> {
    auto d = conn->poll_drive(cx);
    if (d.is_ready()) return d;
    int reads = 0;
    for (; reads < 64; ++reads) {
      auto a = conn->poll_accept(cx);
      if (a.is_pending()) break;
      // An accept that yields no request is the clean end of the connection.
      if (!a.value()) return IoResult<void>();
      ++requests;
      // Copied out first, because the request is moved into its H2RequestIo in the next statement.
      auto head = a.value()->head;
      auto io = std::make_unique<H2RequestIo>(*conn, std::move(*a.value()));
      runtime::spawn(handle_request(shared, peer, std::move(head), std::move(io), nullptr, open));
    }
    // A budget that ran out leaves data behind that no wake-up will announce.
    if (reads == 64) cx.waker().wake_by_ref();
    return runtime::pending;
  });
  log_line(fmt::format("connection h2 pk={} from={} requests={} seconds={:.1f} ended: {}",
                       pk_text(peer.key), base::to_string(peer.remote), requests,
                       seconds_since(started), end ? "closed" : end.error().message));
}

std::expected<runtime::AsyncFd, std::string> tcp_listener(const base::SocketAddr& at) {
  const int fd =
      ::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // SO_REUSEADDR lets the port be bound again while connections of an earlier run linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(at, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    // Saved before close can change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  auto async = runtime::AsyncFd::create(fd);
  if (!async) return std::unexpected(async.error().message());
  return std::move(*async);
}

runtime::Task<void> serve_h2(std::shared_ptr<Shared> shared, runtime::AsyncFd listener,
                             std::shared_ptr<const TlsServerConfig> tls) {
  for (;;) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const int lfd = listener.native_handle();
    auto r = co_await runtime::poll_fn([&](runtime::Context& cx) {
      return listener.poll_read_io(cx, [&]() -> std::expected<int, std::error_code> {
        // accept4 overwrites the length, so it is set again on each attempt.
        len = sizeof ss;
        const int fd =
            ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        return fd;
      });
    });
    if (!r) {
      // Out of descriptors or a client gone before we took it: try again shortly.
      co_await runtime::sleep(10ms);
      continue;
    }
    // Without Nagle's algorithm small frames such as signalling capsules go out at once.
    const int one = 1;
    ::setsockopt(*r, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    auto fd = runtime::AsyncFd::create(*r);
    if (!fd) continue;
    runtime::spawn(serve_h2_connection(shared, tls, std::move(*fd), from_sockaddr(ss)));
  }
}

runtime::Task<void> write_counters_loop(std::shared_ptr<Shared> shared) {
  std::string last;
  for (;;) {
    std::string now = shared->counters.to_json();
    // Writes only when the text has changed, and remembers it only after a successful write, so a
    // failed one is tried again 50 ms later. The text is taken before the write; a counter that
    // moves in between makes the next comparison differ.
    if (now != last && write_counters(shared->counters, shared->options.counters_path)) {
      last = std::move(now);
    }
    co_await runtime::sleep(50ms);
  }
}

}  // namespace

// Binds the sockets and starts the loops, then returns; the server goes on in the spawned tasks.
// An error is returned before any HTTP/2 client is accepted.
runtime::Task<std::expected<void, std::string>> serve(std::shared_ptr<Shared> shared) {
  using R = std::expected<void, std::string>;
  // A reference, not a copy: the port written to `shared->options` below shows through `o.listen`
  // as well.
  const Options& o = shared->options;
  // --reject-0rtt: the tickets of the TCP side resume the session but allow no early data.
  auto tls = TlsServerConfig::build(shared->cert_pem, shared->key_pem, {o.h2_alpn}, !o.reject_0rtt);
  if (!tls) co_return R(std::unexpected("TLS configuration: " + tls.error().text));
  // Port 0 picks one for TCP, and UDP takes the same. That UDP port may be taken already (many
  // tests run side by side), so a picked port that UDP cannot have is given back for another.
  const bool pick_port = o.listen.port == 0;
  std::optional<runtime::AsyncFd> listener;
  std::expected<int, std::error_code> udp_fd;
  for (int attempt = 0;; ++attempt) {
    auto tcp = tcp_listener(o.listen);
    if (!tcp) co_return R(std::unexpected("TCP listen: " + tcp.error()));
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(tcp->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
    // The port TCP got becomes the one UDP is asked for, and later the one that is logged and
    // advertised.
    shared->options.listen.port = from_sockaddr(ss).port;
    udp_fd = quorel::bind_udp_socket(o.listen);
    // Stops on success, and on a failure another port would not cure: a fixed port, the 32nd
    // attempt, or an error other than an address in use. The UDP error is then reported after the
    // loop.
    if (udp_fd || !pick_port || attempt == 31 || udp_fd.error() != std::errc::address_in_use) {
      listener.emplace(std::move(*tcp));
      break;
    }
    // Asks for a fresh port on the next round. The TCP socket of this one closes at the end of the
    // loop body.
    shared->options.listen.port = 0;
  }
  if (!udp_fd) co_return R(std::unexpected("UDP bind: " + udp_fd.error().message()));
  auto binding = std::make_shared<quorel::DefaultRuntime>(runtime::Handle::current());
  if (o.drop_udp) {
    auto held = runtime::AsyncFd::create(*udp_fd);
    if (!held) co_return R(std::unexpected("UDP socket: " + held.error().message()));
    runtime::spawn(hold_udp(std::move(*held)));
  } else {
    // Every client's QUIC connection arrives on this one socket. At the default buffer a mesh of
    // 200 nodes coming up overflowed it, and its clients' connections lost a third of their
    // packets, the tunnels' datagrams with them.
    tavrine_p2p::udp_buffers::size_udp_socket_buffers(
        *udp_fd, tavrine_p2p::udp_buffers::kEndpointBufferSize,
        tavrine_p2p::udp_buffers::kEndpointBufferSize);
    auto transport = server_transport();
    auto config = quic_server_config(*shared, transport);
    if (!config) co_return R(std::unexpected(config.error()));
    auto sock = binding->wrap_udp_socket(*udp_fd);
    if (!sock) co_return R(std::unexpected("UDP socket: " + sock.error().message()));
    // Raw forwarded short headers arrive on this socket beside QUIC; the shim takes them away.
    auto [shim_socket, shim] = masque::forwarding::SocketShim::create(std::move(*sock));
    // Stored before the accept loops are spawned, as handle_fixed reads it without a lock.
    shared->shim = std::move(shim);
    auto ep = quorel::Endpoint::create(std::make_shared<quorel_proto::EndpointConfig>(
                                           quorel_proto::EndpointConfig::with_random_reset_key()),
                                       *config, std::move(shim_socket), binding);
    if (!ep) co_return R(std::unexpected("QUIC endpoint: " + ep.error().message()));
    runtime::spawn(serve_h3(shared, std::move(*ep), transport));
  }
  // The TCP socket has been listening since it was bound, so clients that came early wait in its
  // backlog.
  runtime::spawn(serve_h2(shared, std::move(*listener), *tls));
  if (!o.counters_path.empty()) runtime::spawn(write_counters_loop(shared));
  // Comes after both sockets are bound, so the port shown is the real one even when 0 was asked
  // for.
  log_line(fmt::format("listening on {} (HTTP/3{} and HTTP/2)", base::to_string(o.listen),
                       o.drop_udp ? " dropped" : ""));
  co_return R();
}

}  // namespace test_super_peer
