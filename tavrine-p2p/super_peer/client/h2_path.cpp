/*
 * Drives name resolution, a race of TCP+TLS connects and the HTTP/2 exchange as one operation
 * behind a single poll method. make_h2_control_path copies what is needed out of the driver's
 * state, and the operation keeps those inputs until it is dropped. A finished stage starts the
 * next one within the same poll, so new work is polled at least once before pending is returned
 * and can arrange its own wake-up. A failure while resolving or connecting is final for the
 * operation; nothing here starts over.
 */
#include "tavrine-p2p/super_peer/client/h2_path.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/time.hpp"

namespace tavrine_p2p::super_peer::client {

using base::log::kv;

namespace {

constexpr std::string_view kLogH2 = "tavrine_p2p::super_peer::client::connection::h2";
constexpr std::string_view kLogConnect = "tavrine_p2p::super_peer::client::connection::h2::connect";

// Tells the walk whether an error concerns one address or the whole attempt. With a kind listed
// here the walk goes on to other addresses; with any other kind, including one added to the enum
// later, it ends at once even if addresses are untried.
bool address_specific(const SuperPeerClientError& e) {
  using K = SuperPeerClientError::Kind;
  switch (e.kind) {
    case K::SignalConnect:
    case K::MasqueConnect:
    case K::CapsuleSend:
    case K::CapsuleRead:
    case K::CompressionAckMissing:
    case K::CompressionContextRefused:
      return true;
    default:
      return false;
  }
}

// Tests total length and character set, not the structure of labels. Names outside ASCII have to
// arrive already encoded.
bool is_dns_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

// The stage is held in three members: resolve_, then walking_, then exchange_. At most one of them
// is set between polls, and after a failure before the exchange none is.
class ResolveAndConnect final : public H2HandshakeOp {
 public:
  explicit ResolveAndConnect(H2ControlPathInputs in) : in_(std::move(in)) {
    BASE_LOG_TRACE(kLogH2, "SuperPeer H2 handshake: resolving TCP address",
                   kv("connect_addr", in_.connect_addr), kv("authority", in_.attempt.authority));
    resolve_.emplace(resolve_super_peer_host(in_.connect_addr, in_.failover, in_.resolver));
  }

  runtime::Poll<H2HandshakeOutcome> poll(runtime::Context& cx) override {
    if (resolve_) {
      auto r = resolve_->poll(cx);
      if (r.is_pending()) return runtime::pending;
      resolve_.reset();
      auto outcome = resolve_with_last_known(in_.connect_addr, std::move(r).value());
      if (!outcome) return H2HandshakeOutcome::failed(SignalConnect(outcome.error().text));
      auto list = order_h2_addresses(filter_by_socket_mode(*outcome, in_.socket_mode));
      if (list.empty())
        return H2HandshakeOutcome::failed(
            SignalConnect("resolved no usable TCP address matching node socket mode"));
      // Runs before the first connect, so an unusable host fails without one being started. The
      // name comes from the URL, while the candidates come from connect_addr.
      auto name = tls_server_name(in_.attempt.url);
      if (!name) return H2HandshakeOutcome::failed(name.error());
      server_name_ = *name;
      candidates_ = std::move(list);
      walking_ = true;
      stagger_.emplace(in_.runtime, in_.runtime.now() + kStagger);
      start_next(false);
    }
    if (walking_) {
      auto r = poll_walk(cx);
      if (r.is_pending()) return runtime::pending;
      walking_ = false;
      stagger_.reset();
      // Drops the losing connects before the exchange begins; the winner already lives in r.
      in_flight_.clear();
      candidates_.clear();
      if (!r.value()) return H2HandshakeOutcome::failed(std::move(r.value().error()));
      exchange_ = in_.connector->h2_exchange(std::move(*r.value()), in_.attempt);
    }
    if (exchange_) return exchange_->poll(cx);
    base::fatal("the HTTP/2 control path was polled after it finished");
  }

 private:
  struct Attempt {
    SocketAddr addr;
    std::size_t number;
    std::unique_ptr<H2ConnectOp> op;
  };

  // Requires more() to be true, since candidates_ is indexed unchecked. Numbers are 0-based here
  // and shown as number + 1 in logs.
  void start_next(bool log) {
    auto addr = candidates_[next_];
    auto number = next_++;
    if (log) {
      BASE_LOG_TRACE(kLogConnect,
                     "SuperPeer H2 handshake: starting staggered Happy Eyeballs address attempt",
                     kv("connect_addr", in_.connect_addr), kv("remote_addr", base::to_string(addr)),
                     kv("attempt", number + 1), kv("total", candidates_.size()));
    }
    in_flight_.push_back(Attempt{addr, number,
                                 in_.connector->h2_connect(addr, number, candidates_.size(),
                                                           in_.connect_addr, server_name_)});
  }
  bool more() const { return next_ < candidates_.size(); }

  runtime::Poll<std::expected<std::unique_ptr<H2Connection>, SuperPeerClientError>> poll_walk(
      runtime::Context& cx) {
    // Repeats until a pass changes nothing, because an attempt started by the timer below has not
    // been polled yet and could not wake the task.
    for (;;) {
      bool changed = false;
      // The index advances past pending attempts only; erasing a failed one moves its successor
      // into slot i.
      for (std::size_t i = 0; i < in_flight_.size();) {
        auto r = in_flight_[i].op->poll(cx);
        if (r.is_pending()) {
          ++i;
          continue;
        }
        auto res = std::move(r).value();
        if (res) return res;
        auto a = std::move(in_flight_[i]);
        in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!address_specific(res.error())) return std::unexpected(std::move(res.error()));
        BASE_LOG_DEBUG(kLogConnect, "SuperPeer H2 handshake: resolved address attempt failed",
                       kv("connect_addr", in_.connect_addr),
                       kv("remote_addr", base::to_string(a.addr)), kv("attempt", a.number + 1),
                       kv("total", candidates_.size()), kv("error", res.error().message()));
        last_attempt_error_ = std::move(res.error());
        // With nothing left in flight the next address starts without waiting for the timer, which
        // is then pushed back. If the first of three fails at 40 ms, the second starts at 40 ms
        // and the third is due at 290 ms, not 250. An empty list also means i is 0, so this same
        // loop polls the new attempt.
        if (in_flight_.empty() && more()) {
          start_next(false);
          if (more()) stagger_->reset(in_.runtime.now() + kStagger);
        }
        changed = true;
      }
      // Testing more() first leaves the timer unpolled once every candidate has started, so it
      // causes no idle wake-ups.
      if (more() && stagger_->poll(cx).is_ready()) {
        start_next(true);
        if (more()) stagger_->reset(in_.runtime.now() + kStagger);
        changed = true;
      }
      // The list can become empty only through the failure branch above, which stores an error
      // each time. The error returned is the latest to occur, not that of the last address in the
      // list.
      if (in_flight_.empty() && !more()) {
        if (!last_attempt_error_) base::fatal("an exhausted address walk has recorded its last error");
        return std::unexpected(std::move(*last_attempt_error_));
      }
      if (!changed) return runtime::pending;
    }
  }

  H2ControlPathInputs in_;
  std::optional<runtime::Task<ResolveOutcome>> resolve_;
  bool walking_ = false;
  std::string server_name_;
  std::vector<SocketAddr> candidates_;
  std::size_t next_ = 0;
  std::vector<Attempt> in_flight_;
  std::optional<runtime::Sleep> stagger_;
  std::optional<SuperPeerClientError> last_attempt_error_;
  std::unique_ptr<H2HandshakeOp> exchange_;
};

}  // namespace

// An IPv4 literal needs no case of its own: its digits and dots pass the DNS check and it is
// returned unchanged.
std::expected<std::string, SuperPeerClientError> tls_server_name(const SuperPeerUrl& url) {
  std::string host(url.url().hostname());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return host;  // an IPv6 literal
  if (!is_dns_name(host)) return std::unexpected(SignalConnect("invalid dns name"));
  return host;
}

std::unique_ptr<H2HandshakeOp> h2_resolve_and_connect(H2ControlPathInputs in) {
  return std::make_unique<ResolveAndConnect>(std::move(in));
}

std::unique_ptr<H2HandshakeOp> make_h2_control_path(SuperPeerState& s) {
  if (!s.connector) return nullptr;
  // The initialisers are positional and must follow the field order of H2ControlPathInputs. The
  // connect address is s.authority, while the exchange gets the authority taken from the URL.
  H2ControlPathInputs in{s.authority,
                         AttemptInputs{s.url.authority(), s.url, s.transport, s.marking_enabled},
                         s.connector,
                         s.failover_resolver,
                         s.resolver,
                         s.socket_mode,
                         s.runtime};
  return h2_resolve_and_connect(std::move(in));
}

}  // namespace tavrine_p2p::super_peer::client
