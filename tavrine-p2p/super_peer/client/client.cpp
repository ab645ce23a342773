#include "tavrine-p2p/super_peer/client/client.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/super_peer/client/driver.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {
constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
}  // namespace

using base::log::kv;

namespace {

class NoFixedTargets final : public FixedTargets {};

base::PoisonMutex<SuperPeerState>::Guard lock_or_die(SharedState& s) {
  auto g = s.state.lock();
  if (!g) base::fatal(g.error().message());
  return std::move(*g);
}

}  // namespace

SuperPeerState::SuperPeerState(SuperPeerUrl u, ClientResources r,
                               runtime::mpsc::Receiver<EndpointDriverEvent> endpoint_rx)
    : url(std::move(u)),
      authority(url.host_port()),
      pk(url.redacted()),
      endpoint_events(std::move(r.endpoint_events)),
      driver_events_tx(std::move(runtime::mpsc::unbounded_channel<DriverEvent>()).first),
      driver_events_rx([&] {
        auto [tx, rx] = runtime::mpsc::unbounded_channel<DriverEvent>();
        driver_events_tx = std::move(tx);
        return std::move(rx);
      }()),
      endpoint_driver_events_rx(std::move(endpoint_rx)),
      runtime(std::move(r.runtime)),
      connector(std::move(r.connector)),
      transport(std::move(r.transport)),
      failover_resolver(std::move(r.failover_resolver)),
      resolver(std::move(r.resolver)),
      socket_mode(r.socket_mode),
      compressed_contexts_enabled(r.compressed_contexts_enabled),
      marking_enabled(r.marking_enabled),
      quic_forwarding_enabled(r.quic_forwarding_enabled),
      fixed_target(r.fixed_target ? std::move(r.fixed_target) : std::make_unique<NoFixedTargets>()) {}

SuperPeerStatus SuperPeerState::read_status() const {
  SuperPeerStatus st;
  if (h3_quic_conn) {
    H3ConnectionStats cs;
    const quorel::Connection* q = h3_quic_conn->quorel_connection();
    std::set<std::uint32_t> ids = h3_established_paths;
    ids.insert(0);
    for (auto id : ids) {
      auto p = h3_quic_conn->path(id);
      if (!p) continue;
      H3ConnectionPathStats ps;
      ps.id = id;
      ps.remote_addr = p->remote;
      ps.local_status = p->status;
      if (auto it = h3_path_status.find(id); it != h3_path_status.end()) ps.remote_status = it->second;
      if (auto it = observed_addrs.find(id); it != observed_addrs.end()) ps.observed_addr = it->second;
      ps.rtt_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(p->rtt).count());
      if (q) {
        if (auto qp = q->path_snapshot(quorel_proto::PathId{id})) ps.stats = std::move(qp->stats);
      }
      cs.paths.push_back(std::move(ps));
    }
    if (q) {
      cs.server_side = q->is_server_side();
      cs.max_datagram_size = q->max_datagram_size();
    }
    st.h3_connection = std::move(cs);
  }
  st.h3_error = h3_error_text;
  if (!st.h3_error && h3_attempt_under_way() && last_error) {
    using K = SuperPeerClientError::Kind;
    auto k = last_error->kind;
    if (k == K::QuicConnect || k == K::H3Build || k == K::MasqueConnect || k == K::TunnelClosed)
      st.h3_error = last_error->message();
  }
  st.h3_note = h3_transport_note;
  st.h3_signal_up = h3_ready();
  st.h3_tunnel_up = control_path == ControlPath::H3 && h3_masque && st.h3_signal_up;
  st.h3_connecting = h3_attempt_under_way();
  st.h2_error = h2_error_text;
  st.h2_note = transport_note;
  st.h2_signal_up = h2_ready();
  st.h2_tunnel_up = control_path == ControlPath::H2 && h2_masque && st.h2_signal_up;
  st.h2_connecting = h2_handshake_op != nullptr;
  st.advertised_h3_port = advertised_h3_port;
  if (control_path == ControlPath::H2) st.transport = SuperPeerTransportKind::Http2;
  if (control_path == ControlPath::H3) st.transport = SuperPeerTransportKind::Http3;
  return st;
}

// The driver task: one pass per poll inside the client's span.
struct DriverTask {
  SuperPeerHandle handle;
  std::string url_text;

  runtime::Poll<void> poll(runtime::Context& cx) {
    BASE_LOG_SPAN(span, base::log::Level::Trace, kLog, "super_peer", kv("url", url_text));
    bool done;
    {
      auto g = lock_or_die(*handle.shared_);
      done = SuperPeerDriver(*g, cx).poll();
    }
    if (!done) return runtime::pending;
    // The driver's own handle; the record goes with the last reference.
    handle.release();
    return runtime::ready;
  }
};

SuperPeerHandle SuperPeerHandle::spawn(SuperPeerUrl url, ClientResources resources,
                                       runtime::mpsc::Receiver<EndpointDriverEvent> endpoint_rx) {
  auto rt = resources.runtime;
  auto text = url.redacted();
  auto shared = std::make_shared<SharedState>(std::move(url), std::move(resources),
                                              std::move(endpoint_rx));
  SuperPeerHandle first(shared);
  auto driver = first.clone();
  rt.spawn(DriverTask{std::move(driver), std::move(text)});
  return first;
}

SuperPeerHandle SuperPeerHandle::clone() const {
  auto g = lock_or_die(*shared_);
  ++g->ref_count;
  return SuperPeerHandle(shared_);
}

SuperPeerHandle& SuperPeerHandle::operator=(SuperPeerHandle&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SuperPeerHandle::~SuperPeerHandle() { release(); }

void SuperPeerHandle::release() {
  if (!shared_) return;
  runtime::Waker waker;
  {
    auto g = shared_->state.lock_ignoring_poison();
    if (g->ref_count > 0) {
      if (--g->ref_count == 0) waker = std::move(g->driver_waker);
    }
  }
  waker.wake();
  shared_.reset();
}

void SuperPeerHandle::send_offer(OfferRequest offer) const {
  runtime::Waker waker;
  {
    auto g = lock_or_die(*shared_);
    auto& queue = g->outgoing_offers;
    // A newer offer to a peer supersedes the one still queued for it (current candidates, a later
    // session id). Kept apart, the copies of a burst to a hundred peers pushed other peers' only
    // offers out, and those pairs waited for the next attempt, 30 s later.
    auto queued = std::find_if(queue.begin(), queue.end(), [&](const OfferRequest& o) {
      return o.dst == offer.dst && o.src == offer.src;
    });
    if (queued != queue.end()) {
      *queued = std::move(offer);
    } else {
      while (queue.size() >= kMaxOutgoingOffers) {
        BASE_LOG_DEBUG(kLog, "SuperPeer signalling: offer request dropped", kv("pk", g->pk),
                       kv("dst_pk", queue.front().dst.to_string()));
        queue.pop_front();
      }
      queue.push_back(std::move(offer));
    }
    waker = std::move(g->driver_waker);
  }
  waker.wake();
}

bool SuperPeerHandle::has_offer_room() const {
  auto g = lock_or_die(*shared_);
  if (g->outgoing_offers.size() < kMaxOutgoingOffers) return true;
  g->offer_room_wanted = true;
  return false;
}

void SuperPeerHandle::request_fixed_target_tunnel(const SocketAddr& target) const {
  runtime::Waker waker;
  {
    auto g = lock_or_die(*shared_);
    if (!g->quic_forwarding_enabled) return;
    g->fixed_target->queue(target);
    waker = std::move(g->driver_waker);
  }
  waker.wake();
}

SuperPeerStatus SuperPeerHandle::read_status() const { return lock_or_die(*shared_)->read_status(); }

std::uint32_t SuperPeerHandle::ref_count() const { return lock_or_die(*shared_)->ref_count; }

namespace {

// The endpoint's view of one client.
class EndpointHandle final : public endpoint::SuperPeerHandle {
 public:
  explicit EndpointHandle(client::SuperPeerHandle h) : h_(std::move(h)) {}
  void send_offer(OfferRequest offer) override { h_.send_offer(std::move(offer)); }
  bool has_offer_room() override { return h_.has_offer_room(); }
  void request_fixed_target_tunnel(const SocketAddr& target) override {
    h_.request_fixed_target_tunnel(target);
  }
  SuperPeerStatus status() const { return h_.read_status(); }

 private:
  client::SuperPeerHandle h_;
};

}  // namespace

std::optional<SuperPeerStatus> read_status(const endpoint::SuperPeerHandle& handle) {
  if (const auto* h = dynamic_cast<const EndpointHandle*>(&handle)) return h->status();
  return std::nullopt;
}

endpoint::SuperPeerFactory super_peer_factory(ClientFactoryInputs in) {
  return [in = std::move(in)](const SuperPeerUrl& url,
                              runtime::mpsc::Receiver<EndpointDriverEvent> rx)
             -> std::shared_ptr<endpoint::SuperPeerHandle> {
    ClientResources r{in.endpoint_events,
                      in.runtime,
                      in.connector,
                      in.transport,
                      in.failover_resolver,
                      in.socket_mode,
                      in.compressed_contexts_enabled,
                      in.marking_enabled,
                      in.quic_forwarding_enabled,
                      in.quic_forwarding_enabled && in.fixed_targets ? in.fixed_targets(url)
                                                                     : nullptr,
                      in.resolver};
    return std::make_shared<EndpointHandle>(SuperPeerHandle::spawn(url, std::move(r), std::move(rx)));
  };
}

}  // namespace tavrine_p2p::super_peer::client
