/*
 * Keeps one gRPC stream to the controller alive for as long as the driver holds its handle.
 * spawn_controller_session starts run_controller_session, which loops over attempts: each
 * resolves, dials and optionally wraps the socket in TLS, then run_controller_stream sends the
 * hello and trades messages until the stream ends. Within a stream, StreamPump holds the bytes and
 * counters, and NextEvent polls it for one event at a time. Controller messages leave as
 * AgentEvents tagged with the generation, while agent messages come in through a bounded channel
 * that outlives single attempts. A SessionEnd tells the loop whether to stop or to back off and
 * retry.
 */
#include "tavrine-agent/agent/controller_session.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <span>

#include "base/log/log.hpp"
#include "base/sockaddr.hpp"
#include "base/url.hpp"
#include "masque/h2/tcp.hpp"
#include "proto/controller.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/framing.hpp"
#include "rpc/protobuf/codec.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/known_networks.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/controller/client.hpp"
#include "tavrine-agent/dns_failover.hpp"
#include "tavrine-agent/tls.hpp"
#include "tavrine-controller-api/session_wire.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/tls/tls_byte_stream.hpp"

namespace tavrine_agent::agent::controller_session {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::controller_session";
using base::log::kv;
using Clock = std::chrono::steady_clock;
namespace pb = ::proto::controller::v1;

// Without a served time the stream never got its response head, and the retry loop then keeps
// growing its delay.
SessionEnd lost(std::string reason, std::optional<runtime::Duration> served = std::nullopt) {
  return {SessionEnd::Kind::Lost, std::move(reason), served};
}

void send_fetched(EventSender events, std::uint64_t generation, ControllerFetchResult r) {
  (void)events.send(AgentEvent(event::ControllerFetched{generation, std::move(r)}));
}

// Accepts tab and printable ASCII from 0x20 to 0x7e, so CR, LF and bytes above 0x7e are refused
// before they reach a header. An empty string passes.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// ---- one stream's I/O ---------------------------------------------------------------------

// Resolves the endpoint's host (the system resolver, then the DNS failover resolver) on the
// blocking pool.
runtime::Task<std::expected<std::vector<base::SocketAddr>, std::string>> resolve(
    std::string host, std::uint16_t port) {
  auto addrs = co_await dns_failover::DnsFailover::global().resolve(std::move(host));
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  std::vector<base::SocketAddr> out;
  for (const auto& ip : *addrs) {
    base::SocketAddr a;
    a.ip = ip;
    a.port = port;
    out.push_back(a);
  }
  // An empty answer is turned into an error here, so the dialer is handed at least one address.
  if (out.empty()) co_return std::unexpected(std::string("no address"));
  co_return out;
}

void set_keepalive(int fd) {
  // An idle peer that has vanished is noticed after about 30 + 3 * 10 = 60 seconds. The results of
  // setsockopt are ignored, so a failure leaves the system's defaults in place and the connection
  // goes on.
  int one = 1, idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace h2c = tavrine_p2p::super_peer::client::connection::h2::connect;

// Dropping it drops the dials still running.
class HappyEyeballs {
 public:
  explicit HappyEyeballs(std::vector<base::SocketAddr> addrs) : addrs_(std::move(addrs)) {}

  // Races the addresses in the order given: a new dial starts when none is running or when the
  // delay since the last start has run out, and the first to connect wins. With two addresses
  // where the first hangs, the second starts after kHappyEyeballsDelay while the first keeps
  // running.
  runtime::Poll<std::expected<runtime::AsyncFd, std::string>> poll(runtime::Context& cx) {
    for (;;) {
      // A finished dial leaves an empty slot in dials_, so the vector's size says nothing about
      // how many are still running.
      bool none_running = std::ranges::none_of(dials_, [](auto& d) { return d.has_value(); });
      if (next_ < addrs_.size() && (none_running || (timer_ && timer_->is_elapsed()))) {
        dials_.emplace_back(h2c::pinned_tcp_connect(addrs_[next_++], std::nullopt));
        // The delay restarts with each dial, which keeps the starts staggered instead of launching
        // all remaining addresses once the first delay is over.
        timer_.emplace(runtime::sleep(kHappyEyeballsDelay));
        continue;
      }
      // Reached with no address left to start and nothing running, so the race is lost. The caller
      // gets the error of the dial that failed last, or "no address" if the list was empty.
      if (none_running) return std::expected<runtime::AsyncFd, std::string>(std::unexpected(last_));
      bool failed = false;
      for (auto& d : dials_) {
        if (!d) continue;
        auto r = d->poll(cx);
        if (r.is_pending()) continue;
        auto fd = std::move(r).value();
        // The slot is cleared before the result is looked at, because a completed task must not be
        // polled again on the next round.
        d.reset();
        if (fd) return std::expected<runtime::AsyncFd, std::string>(std::move(*fd));
        last_ = std::move(fd.error().message);
        failed = true;
      }
      // Goes round again so that, if this was the last running dial, the next address starts at
      // once without waiting for the timer.
      if (failed) continue;
      // Polling the timer also registers the wake for the next start. timer_ is set by now,
      // because getting here needs a running dial and each dial start sets it.
      if (next_ < addrs_.size() && timer_->poll(cx).is_ready()) continue;
      return runtime::pending;
    }
  }

 private:
  std::vector<base::SocketAddr> addrs_;
  std::size_t next_ = 0;
  std::vector<std::optional<runtime::Task<std::expected<runtime::AsyncFd, h2c::TcpConnectError>>>>
      dials_;
  std::optional<runtime::Sleep> timer_;
  std::string last_ = "no address";
};

using TlsStream = tavrine_p2p::tls::TlsByteStream<tls::ClientTlsSession>;

// A poll step over the pieces of one stream. Whatever a poll brings in (bytes, events) is kept
// in the pump, so nothing is lost between polls.
struct StreamPump {
  // Both pointers are borrowed: run_controller_stream owns the byte stream and the gRPC session
  // and keeps them alive longer than the pump.
  masque::h2::ByteStream* io = nullptr;
  rpc::grpc::ClientSession* grpc = nullptr;
  std::int32_t call = -1;
  std::vector<std::uint8_t> out;
  std::optional<runtime::Sleep> keepalive_timer;

  // The stream's queue of at most kStreamCapacity messages is every message not yet written to
  // the connection: those still in the call's send buffer (HTTP/2 flow control holds them there) by
  // their end in the request body, then those in the bytes for the socket by the end of the
  // output they went out in.
  std::uint64_t body_end = 0;
  // out_end counts bytes ever appended to out and written counts bytes the stream has accepted, so
  // out.size() equals out_end - written. Neither is reset during a stream, which lets in_out hold
  // plain positions.
  std::uint64_t out_end = 0;
  std::uint64_t written = 0;
  std::deque<std::uint64_t> in_body;
  std::deque<std::uint64_t> in_out;
  // The message taken from the session's queue that waits for room.
  std::optional<session::AgentMessage> waiting;

  std::size_t unwritten() const { return in_body.size() + in_out.size(); }
  bool has_room() const { return unwritten() < kStreamCapacity; }

  static constexpr std::size_t kPrefixLen = 5;  // a gRPC message's flag and length
  // Queues a message without checking for room; NextEvent does that before handing one out. A
  // 100-byte message moves body_end from 0 to 105, and 105 is the mark that shows when it has left
  // the send buffer.
  void send(std::span<const std::uint8_t> message) {
    grpc->send_encoded(call, message);
    body_end += kPrefixLen + message.size();
    in_body.push_back(body_end);
  }

  // Runs the connection's keep-alive and arms the wake for its next step; the error of a PING
  // that went unanswered.
  std::optional<std::string> poll_keepalive(runtime::Context& cx) {
    // When the timer is already due, polling it returns ready and the loop asks keepalive() again,
    // so the due step runs now and a later wake gets armed. Returning at that point would leave no
    // timer registered.
    for (;;) {
      auto next = grpc->keepalive(runtime::now());
      if (!next) return std::move(next.error());
      if (!*next) return std::nullopt;
      if (!keepalive_timer)
        keepalive_timer.emplace(runtime::sleep_until(**next));
      else if (keepalive_timer->deadline() != **next)
        keepalive_timer->reset(**next);
      if (keepalive_timer->poll(cx).is_pending()) return std::nullopt;
    }
  }

  // Moves what the session has to send to the stream; ready with an error only.
  runtime::Poll<std::expected<void, std::string>> poll_flush(runtime::Context& cx) {
    grpc->flush();
    auto& more = grpc->output();
    out.insert(out.end(), more.begin(), more.end());
    out_end += more.size();
    more.clear();
    // What was sent minus what the call still holds back is what has moved into the output. With
    // body_end at 205 and 100 bytes pending, taken is 105, so a message ending at 105 moves on and
    // one ending at 205 stays.
    std::uint64_t taken = body_end - grpc->pending_send(call);
    while (!in_body.empty() && in_body.front() <= taken) {
      in_body.pop_front();
      // The mark is the end of the whole output so far, not the message's own last byte, so a
      // message counts as written slightly late but never early.
      in_out.push_back(out_end);
    }
    while (!out.empty()) {
      auto w = io->poll_write(cx, out);
      // The unsent rest stays in out, and the next poll carries on from there. A partial write
      // therefore loses and repeats nothing.
      if (w.is_pending()) return runtime::pending;
      if (!w.value())
        return std::expected<void, std::string>(std::unexpected(w.value().error().message));
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*w.value()));
      written += *w.value();
      while (!in_out.empty() && in_out.front() <= written) in_out.pop_front();
    }
    return std::expected<void, std::string>();
  }

  // Reads what has arrived into the session; ready once something was fed (or on the end).
  runtime::Poll<std::expected<bool, std::string>> poll_fill(runtime::Context& cx) {
    std::uint8_t buf[16384];
    auto r = io->poll_read(cx, buf);
    if (r.is_pending()) return runtime::pending;
    if (!r.value())
      return std::expected<bool, std::string>(std::unexpected(r.value().error().message));
    // A read of zero bytes is the end of the connection, reported as false so that NextEvent can
    // tell it from an I/O error.
    if (*r.value() == 0) return std::expected<bool, std::string>(false);
    if (auto fed = grpc->receive({buf, *r.value()}); !fed)
      return std::expected<bool, std::string>(std::unexpected(fed.error()));
    return std::expected<bool, std::string>(true);
  }
};

// kind decides which field counts: inbound for Inbound, outbound for Outbound, error for Failed.
// The others hold empty placeholders.
struct PumpEvent {
  enum class Kind { Inbound, Outbound, OutboundClosed, Failed } kind;
  rpc::grpc::ClientEvent inbound{rpc::grpc::ClientEvent::Kind::Finished, {}, {}, {}};
  session::AgentMessage outbound;
  std::string error;
};

// The next thing to act on: an event of the call, a message of the session's queue once the
// stream's queue has room for it, or a failure of the connection. While a message waits for
// room the connection is still read: the controller's messages and the keep-alive's ACK do not
// wait behind our reports.
class NextEvent {
 public:
  // A null outbound leaves the session's queue untouched, which is how the wait for the response
  // head keeps reports in the channel until the stream is up.
  NextEvent(StreamPump& pump, OutboundReceiver* outbound) : pump_(pump), outbound_(outbound) {}
  runtime::Poll<PumpEvent> poll(runtime::Context& cx) {
    // At most 64 reads are handled in one poll. A peer that keeps data flowing without completing
    // an event would otherwise hold the executor thread; after the limit the task wakes itself and
    // yields.
    for (int round = 0; round < 64; ++round) {
      // Events already decoded are handed out before more is read, so one read that brings several
      // messages yields them one per poll, in order.
      if (auto ev = pump_.grpc->next_event(pump_.call))
        return PumpEvent{PumpEvent::Kind::Inbound, std::move(*ev), {}, {}};
      if (auto dead = pump_.poll_keepalive(cx)) return failed(std::move(*dead));
      // Only an error stops here. A pending write falls through to the read below, since the
      // window updates that let held-back data go out arrive on that side.
      if (auto f = pump_.poll_flush(cx); f.is_ready() && !f.value())
        return failed(f.value().error());
      // At most one message is taken ahead of time. The rest stay in the channel, so once the
      // stream is stuck the channel fills and try_send starts to refuse.
      if (outbound_ && !pump_.waiting) {
        auto m = outbound_->poll_recv(cx);
        if (m.is_ready()) {
          if (!m.value()) return PumpEvent{PumpEvent::Kind::OutboundClosed, {}, {}, {}};
          // Parked in the pump and not in this object, because a new NextEvent is built for each
          // event and the message has to survive that.
          pump_.waiting = std::move(*m.value());
        }
      }
      // Checked after the flush, so room freed by this round's writes is used at once. If there is
      // none, the wake comes from the socket becoming writable or from incoming data.
      if (outbound_ && pump_.waiting && pump_.has_room()) {
        auto m = std::move(*pump_.waiting);
        pump_.waiting.reset();
        return PumpEvent{PumpEvent::Kind::Outbound, {}, std::move(m), {}};
      }
      auto n = pump_.poll_fill(cx);
      if (n.is_pending()) return runtime::pending;
      if (!n.value()) return failed(n.value().error());
      if (!*n.value()) return failed("the controller closed the connection");
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

 private:
  static PumpEvent failed(std::string e) {
    return PumpEvent{PumpEvent::Kind::Failed,
                     {rpc::grpc::ClientEvent::Kind::Finished, {}, {}, {}},
                     {},
                     std::move(e)};
  }
  StreamPump& pump_;
  OutboundReceiver* outbound_;
};

// These two codes end the session for good, while other statuses lead to a retry.
bool rejected(rpc::grpc::Code code) {
  return code == rpc::grpc::Code::PermissionDenied || code == rpc::grpc::Code::Unauthenticated;
}

std::string status_reason(const rpc::grpc::Status& s) {
  return fmt::format("stream status {}: {}", rpc::grpc::code_description(s.code), s.message);
}

std::vector<std::uint8_t> encode(const session::AgentMessage& m) {
  return rpc::protobuf::encode_to_vec(session::to_wire(m));
}

}  // namespace

// Sets no time limit of its own; open_controller_session wraps it in timeout_at, and giving up
// there drops the dials with it.
runtime::Task<std::expected<runtime::AsyncFd, std::string>> happy_eyeballs_connect(
    std::vector<base::SocketAddr> addrs) {
  co_return co_await HappyEyeballs(std::move(addrs));
}

// Multiplies by 1.7, rounds to whole nanoseconds and caps at kMaxDelay. Starting from 1 s the
// steps are 1.7 s, then 2.89 s, as far as the cap allows.
runtime::Duration next_session_backoff(runtime::Duration delay) {
  double secs = std::chrono::duration<double>(delay).count() * 1.7;
  double nanos = std::nearbyint(secs * 1e9);  // ties to even
  runtime::Duration next = std::chrono::duration_cast<runtime::Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
  return std::min<runtime::Duration>(next, kMaxDelay);
}

// Picks the largest unit that gives at least 1 and drops trailing zeros: 1,500,000,000 ns is
// "1.5s", 2,000,000 ns is "2ms" and 999 ns stays "999ns".
std::string format_duration(runtime::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  auto trim = [](std::string s) {
    // Zeros are stripped only when there is a decimal point, and the loop stops at that point, so
    // "100.000" becomes "100" and not "1".
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns >= 1'000'000'000) return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  if (ns >= 1'000'000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  return fmt::format("{}ns", ns);
}

// Returns the node key and the authorization value, in that order. The value is computed from now,
// so it is built afresh for each attempt.
std::expected<std::pair<std::string, std::string>, std::string> session_auth_metadata(
    std::string_view shared_secret, const network::PubKey& node, std::int64_t now,
    std::string_view grpc_url) {
  auto value = controller::hmac_auth_header_value(shared_secret, now, {});
  if (!value) return std::unexpected(value.error().to_string());
  auto url = base::Url::parse(grpc_url);
  // Plain http is accepted only for a loopback host, and the refusal comes before the caller has
  // anything to send.
  if (url && url->scheme() == "http" && !controller::is_loopback_url(grpc_url)) {
    return std::unexpected(std::string(
        "refusing to send the node's credentials over plain http to a host that is not local"));
  }
  std::string pk = node.to_string();
  if (!valid_header_value(pk)) return std::unexpected(fmt::format("invalid pk: {}", pk));
  // Unlike the key above, the value is not quoted in the error, because this text ends up in the
  // log as the reason for the lost connection.
  if (!valid_header_value(*value))
    return std::unexpected(std::string("invalid auth: invalid header value"));
  return std::pair{std::move(pk), std::move(*value)};
}

std::optional<std::string> read_os_version() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

// A failed uname turns into an empty string here, so the hello is still built without a kernel
// release.
session::AgentHello build_agent_hello(const std::optional<std::string>& os_version) {
  const auto& info = cli::build_info();
  std::optional<std::string_view> given;
  if (os_version) given = *os_version;
  return session::make_agent_hello({info.version, info.build_time}, given,
                                   read_os_version().value_or(std::string()));
}

// An absent offer sends no event at all, so the receiver cannot read it as a withdrawal of an
// earlier one.
void handle_update_offer(std::optional<session::UpdateOffer> offer, std::uint64_t generation,
                         const EventSender& events) {
  if (!offer) return;
  auto filtered =
      std::make_unique<update::AgentUpdateOffer>(update::filter_offer(std::move(*offer)));
  EventSender tx = events;
  (void)tx.send(AgentEvent(event::UpdateOffered{generation, std::move(filtered)}));
}

// Turns one controller message into driver events: a hello may carry an offer, a config update
// becomes the network set or an error. An alternative not listed here is ignored.
void handle_controller_message(session::ControllerMessage message, std::uint64_t generation,
                               const EventSender& events) {
  if (auto* hello = std::get_if<session::ServerHello>(&message.msg)) {
    BASE_LOG_DEBUG(kLog, "controller-session: server hello");
    handle_update_offer(std::move(hello->offer), generation, events);
  } else if (auto* update = std::get_if<session::ConfigUpdate>(&message.msg)) {
    // A config that does not parse is reported as a ControllerError and nothing else from it is
    // passed on. The stream stays open, so a later push can still succeed.
    auto kept = known_networks::keep_pushed_configs(update->config_toml);
    if (!kept) {
      auto text = kept.error().to_string();
      BASE_LOG_WARN(kLog, "controller-session: unparseable pushed config: {}", text);
      send_fetched(events, generation,
                   controller_fetch::ControllerError{
                       fmt::format("invalid config pushed by controller: {}", text)});
      return;
    }
    controller_fetch::Networks networks;
    for (auto& [url, cfg] : kept->networks) networks.networks.emplace(url, std::move(cfg));
    networks.pushed = std::move(kept->tables);
    send_fetched(events, generation, std::move(networks));
  } else if (auto* offer = std::get_if<session::UpdateOffer>(&message.msg)) {
    handle_update_offer(std::move(*offer), generation, events);
  }
}

// p and outbound are references held across suspensions, so they must outlive the task;
// run_controller_session keeps both in its own frame. Failures up to the handshake are returned as
// Lost without a served time.
runtime::Task<SessionEnd> open_controller_session(const ControllerSessionParams& p,
                                                  OutboundReceiver& outbound) {
  auto url = base::Url::parse(p.grpc_url);
  if (!url || !url->has_host() || url->hostname().empty()) {
    co_return lost(fmt::format("invalid gRPC url: {}",
                               url ? std::string("no host") : base::to_string(url.error())));
  }
  bool use_tls = p.grpc_url.starts_with("https://");
  std::string host(url->hostname());
  // An IPv6 literal loses its brackets for resolving and for the TLS name, so "[::1]" becomes
  // "::1". The authority below is built from the URL's own host text instead.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::uint16_t port = url->port().value_or(use_tls ? 443 : 80);
  auto interface = p.interface_name ? p.interface_name() : std::nullopt;
  if (interface) {
    BASE_LOG_DEBUG(kLog, "controller-session: pinning the connection to the physical interface",
                   kv("interface", *interface));
  } else {
    BASE_LOG_DEBUG(kLog,
                   "controller-session: no primary interface to pin to; the controller "
                   "connection is left unpinned");
  }

  // Connect: every address in turn, 10 s in all, then TLS within the same bound.
  auto deadline = runtime::now() + kConnectTimeout;
  std::unique_ptr<masque::h2::ByteStream> io;
  {
    // All steps share one absolute deadline: if resolving takes 3 of the 10 seconds, dialing and
    // TLS have 7 left between them.
    auto addrs = co_await runtime::timeout_at(deadline, resolve(host, port));
    if (!addrs) co_return lost("connect failed: name resolution timed out");
    if (!*addrs) co_return lost(fmt::format("connect failed: {}", addrs->error()));
    auto fd = co_await runtime::timeout_at(deadline, happy_eyeballs_connect(std::move(**addrs)));
    if (!fd) co_return lost("connect failed: connection timed out");
    if (!*fd) co_return lost(fmt::format("connect failed: {}", fd->error()));
    // The socket options go on while the descriptor is still at hand, as the next line moves it
    // into the byte stream.
    set_keepalive(fd->value().native_handle());
    io = std::make_unique<masque::h2::TcpByteStream>(std::move(fd->value()));
  }
  if (use_tls) {
    auto s = tls::ClientTlsSession::start(host, "h2");
    if (!s) co_return lost(fmt::format("tls config failed: {}", s.error().text));
    auto stream = std::make_unique<TlsStream>(std::move(io), std::move(*s));
    // Adapts poll_handshake to something that can be awaited. It only points at the stream, which
    // stays owned by this function and is promoted to io once the handshake succeeds.
    struct Handshake {
      TlsStream* s;
      runtime::Poll<masque::IoResult<void>> poll(runtime::Context& cx) {
        return s->poll_handshake(cx);
      }
    };
    auto hs = co_await runtime::timeout_at(deadline, Handshake{stream.get()});
    if (!hs) co_return lost("connect failed: TLS handshake timed out");
    if (!*hs) co_return lost(fmt::format("connect failed: {}", hs->error().message));
    io = std::move(stream);
  }
  std::string authority = url->port() ? fmt::format("{}:{}", url->hostname(), *url->port())
                                      : std::string(url->hostname());
  co_return co_await run_controller_stream(p, std::move(io), std::move(authority),
                                           use_tls ? "https" : "http", outbound);
}

// Runs one call over an already connected stream until it ends. Ends before the response head
// carry no served time; later losses do, and the retry loop bases its back-off on that.
runtime::Task<SessionEnd> run_controller_stream(const ControllerSessionParams& p,
                                                std::unique_ptr<masque::h2::ByteStream> io,
                                                std::string authority, std::string scheme,
                                                OutboundReceiver& outbound) {
  auto grpc = rpc::grpc::ClientSession::create(std::move(authority), rpc::grpc::kDefaultMaxReceive,
                                               std::move(scheme));
  if (!grpc) co_return lost(fmt::format("connect failed: {}", grpc.error()));
  (*grpc)->set_keepalive(rpc::grpc::KeepAlive{kKeepAliveInterval, kKeepAliveTimeout, true});

  // The hello goes first; then the metadata and the call.
  auto hello = encode(session::AgentMessage{build_agent_hello(p.os_version)});
  // Wall-clock seconds, not the steady clock used for timeouts, because the authorization value is
  // checked on another machine.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto md = session_auth_metadata(p.shared_secret.expose(), p.public_key, now, p.grpc_url);
  if (!md) co_return lost(fmt::format("auth header build failed: {}", md.error()));
  rpc::grpc::Metadata metadata = {{"tavrine-pk", md->first}, {"authorization", md->second}};
  StreamPump pump;
  pump.io = io.get();
  pump.grpc = grpc->get();
  pump.call = (*grpc)->start_call(session::kSessionPath, metadata);
  if (pump.call < 0) co_return lost("stream status Unknown error: Service was not ready");
  // Queued before the response is awaited, so it goes out with the first flush. It counts towards
  // kStreamCapacity like other messages until it is written.
  pump.send(hello);
  OPENSSL_cleanse(md->second.data(), md->second.size());

  // Until the response head: a status here ends the attempt before it counts as established.
  for (;;) {
    auto ev = co_await NextEvent(pump, nullptr);
    if (ev.kind == PumpEvent::Kind::Failed)
      co_return lost(fmt::format("stream status {}: {}",
                                 rpc::grpc::code_description(rpc::grpc::Code::Unavailable),
                                 ev.error));
    if (ev.inbound.kind == rpc::grpc::ClientEvent::Kind::Finished) {
      if (rejected(ev.inbound.status.code))
        co_return SessionEnd{SessionEnd::Kind::AuthRejected, {}, {}};
      co_return lost(status_reason(ev.inbound.status));
    }
    // The response head marks the stream as established; other event kinds before it are passed
    // over.
    if (ev.inbound.kind == rpc::grpc::ClientEvent::Kind::Headers) break;
  }
  BASE_LOG_DEBUG(kLog, "controller-session: stream established");
  auto established = runtime::now();
  auto served = [&] { return runtime::now() - established; };
  for (;;) {
    auto ev = co_await NextEvent(pump, &outbound);
    switch (ev.kind) {
      case PumpEvent::Kind::Failed:
        co_return lost(
            fmt::format("stream status {}: {}",
                        rpc::grpc::code_description(rpc::grpc::Code::Unavailable), ev.error),
            served());
      // The channel closes when its senders are gone, which means the driver let go of the handle,
      // so this is a stop and not a loss.
      case PumpEvent::Kind::OutboundClosed:
        co_return SessionEnd{SessionEnd::Kind::HandleDropped, {}, {}};
      case PumpEvent::Kind::Outbound:
        // NextEvent has already checked for room. The bytes are only queued here and go out when
        // the next event is awaited.
        pump.send(encode(ev.outbound));
        break;
      case PumpEvent::Kind::Inbound: {
        auto& in = ev.inbound;
        if (in.kind == rpc::grpc::ClientEvent::Kind::Message) {
          auto wire = rpc::protobuf::decode<pb::ControllerMessage>(in.message);
          if (!wire) {
            (*grpc)->cancel(pump.call);
            co_return lost("stream status Internal error: the controller's message does not decode",
                           served());
          }
          handle_controller_message(session::from_wire(std::move(*wire)), p.generation, p.events);
        } else if (in.kind == rpc::grpc::ClientEvent::Kind::Finished) {
          // A clean end by the controller still counts as Lost, so the session subscribes again.
          if (in.status.code == rpc::grpc::Code::Ok) co_return lost("stream ended", served());
          if (rejected(in.status.code))
            co_return SessionEnd{SessionEnd::Kind::AuthRejected, {}, {}};
          co_return lost(status_reason(in.status), served());
        }
        break;
      }
    }
  }
}

// The channel's receiver lives here, across attempts: messages still in it go out on the next
// stream, while those already taken into a pump end with that attempt.
runtime::Task<void> run_controller_session(ControllerSessionParams params,
                                           OutboundReceiver outbound, StreamOpener open) {
  runtime::Duration delay = kFirstDelay;
  bool lost_reported = false;
  for (;;) {
    SessionEnd end;
    {
      // A dropped handle ends an attempt at any stage, not only once its stream is up.
      auto attempt = open(params, outbound);
      auto dropped = params.dropped.cancelled();
      struct Either {
        runtime::Task<SessionEnd>& attempt;
        runtime::WaitForCancellation& dropped;
        runtime::Poll<SessionEnd> poll(runtime::Context& cx) {
          // The cancellation is polled first, so it wins when both are ready. The attempt is
          // destroyed at the end of this block, closing its connection before the back-off starts.
          if (dropped.poll(cx).is_ready())
            return SessionEnd{SessionEnd::Kind::HandleDropped, {}, {}};
          return attempt.poll(cx);
        }
      };
      end = co_await Either{attempt, dropped};
    }
    if (end.kind == SessionEnd::Kind::HandleDropped) {
      BASE_LOG_DEBUG(kLog, "controller-session: handle dropped, stopping task");
      co_return;
    }
    if (end.kind == SessionEnd::Kind::AuthRejected) {
      BASE_LOG_WARN(kLog, "controller-session: authentication rejected, stopping (no retry)");
      send_fetched(params.events, params.generation,
                   controller_fetch::AuthenticationRejected{std::string(kRejected)});
      co_return;
    }
    // Only a stream that lasted long enough resets the delay. One that is accepted and dropped
    // again at once keeps backing off, which avoids a tight reconnect loop.
    if (end.served && *end.served >= kServedLongEnough) {
      delay = kFirstDelay;
      lost_reported = false;
      BASE_LOG_DEBUG(kLog, "controller-session: {}; re-subscribing in {}", end.reason,
                     format_duration(delay), kv("served", format_duration(*end.served)));
    } else {
      BASE_LOG_WARN(kLog, "controller-session: connection lost ({}); reconnecting in {}",
                    end.reason, format_duration(delay));
      // ConnectionLost is sent once per outage: five failed attempts in a row give one event, and
      // a long-served stream re-arms it.
      if (!lost_reported) {
        lost_reported = true;
        send_fetched(params.events, params.generation, controller_fetch::ConnectionLost{});
      }
    }
    // The back-off sleep ends early when the handle goes: the task must not outlive it.
    {
      auto sleep = runtime::sleep(delay);
      auto dropped = params.dropped.cancelled();
      struct SleepOrDrop {
        runtime::Sleep& sleep;
        runtime::WaitForCancellation& dropped;
        runtime::Poll<bool> poll(runtime::Context& cx) {
          if (dropped.poll(cx).is_ready()) return true;
          if (sleep.poll(cx).is_ready()) return false;
          return runtime::pending;
        }
      };
      if (co_await SleepOrDrop{sleep, dropped}) {
        BASE_LOG_DEBUG(kLog, "controller-session: handle dropped, stopping task");
        co_return;
      }
    }
    // Grown after the sleep, so the first retry waits kFirstDelay and the second 1.7 times that.
    delay = next_session_backoff(delay);
  }
}

namespace {

class OutboundQueue final : public ControllerReportQueue {
 public:
  explicit OutboundQueue(runtime::mpsc::Sender<session::AgentMessage> tx) : tx_(std::move(tx)) {}
  // Does not wait: a full or closed channel gives false, and the message is not queued.
  bool try_send(session::AgentMessage message) override {
    return tx_.try_send(std::move(message)).has_value();
  }

 private:
  runtime::mpsc::Sender<session::AgentMessage> tx_;
};

// Cancels the task's token when the driver releases the handle.
struct DropGuard {
  runtime::CancellationToken token;
  ~DropGuard() { token.cancel(); }
};

}  // namespace

driver::ControllerSessionHandle spawn_controller_session(
    driver::ControllerSessionStart start,
    std::function<std::optional<std::string>()> interface_name, StreamOpener open) {
  auto [tx, rx] = runtime::mpsc::channel<session::AgentMessage>(kOutboundCapacity);
  // Held through a shared pointer, so the token is cancelled when the last copy of the handle's
  // guard goes away.
  auto guard = std::make_shared<DropGuard>();
  ControllerSessionParams params{std::move(start.endpoint), std::move(start.shared_secret),
                                 std::move(start.context),  start.public_key,
                                 start.generation,          std::move(start.events),
                                 std::move(interface_name), guard->token};
  // The task gets a copy of the token and not the guard. Holding the guard would keep the token
  // from ever being cancelled by a dropped handle.
  runtime::spawn(run_controller_session(std::move(params), std::move(rx), std::move(open)));
  return driver::ControllerSessionHandle(std::move(guard),
                                         std::make_shared<OutboundQueue>(std::move(tx)));
}

}  // namespace tavrine_agent::agent::controller_session
