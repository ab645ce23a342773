/*
 * Builds the agent's peer endpoint on one bound UDP socket and offers it to the agent as peer
 * handles, a datapath and status. `create_p2p_endpoint` turns the socket into a QUIC endpoint,
 * puts the peer endpoint on top and returns a `NodePeerEndpoint` whose driver is running. Peer
 * records belong to the underlying endpoint: the agent's handles keep them wanted, and the
 * datapath looks them up by key each time it needs one. References back from the datapath, the
 * handles and the super-peer list are weak, so none of them keeps the endpoint or a client alive.
 * Status calls copy values out under the records' locks and convert them to the status types.
 */
#include "tavrine-agent/agent/netif/p2p_endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/log/log.hpp"
#include "quorel-proto/config.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/netif/node_peer_status.hpp"
#include "tavrine-agent/agent/netif/p2p_link.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"
#include "tavrine-p2p/endpoint/peer_tables.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"
#include "tavrine-p2p/super_peer/client/client.hpp"
#include "tavrine-p2p/tls/node.hpp"

namespace tavrine_agent::agent::netif {
namespace {

namespace ep = tavrine_p2p::endpoint;
using base::log::kv;

constexpr std::string_view kLog = "tavrine_agent::agent::netif";

namespace spc = tavrine_p2p::super_peer::client;

// The super-peer clients the endpoint holds, by URL text, so that the status can read them; the
// endpoint alone keeps them alive.
struct SuperPeerClients {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ep::SuperPeerHandle>> by_url;
};

// Wraps the factory so that each client it makes is also noted in `clients`. The caller still gets
// the only strong handle made here.
ep::SuperPeerFactory recording(ep::SuperPeerFactory make,
                               const std::shared_ptr<SuperPeerClients>& clients) {
  // An empty factory stays empty instead of becoming a wrapper around nothing; `set_super_peers`
  // tests for that to see whether there are clients at all.
  if (!make) return make;
  return [make = std::move(make), clients](const ep::SuperPeerUrl& url,
                                           runtime::mpsc::Receiver<ep::SuperPeerDriverEvent> rx) {
    // The client is made before the lock is taken, so a slow factory does not hold up a status
    // reader.
    auto handle = make(url, std::move(rx));
    std::lock_guard lock(clients->mutex);
    // Clearing out ended clients whenever a new one is made keeps the map from growing as URLs
    // come and go. A new client for a known URL then replaces the old entry.
    std::erase_if(clients->by_url, [](const auto& e) { return e.second.expired(); });
    clients->by_url.insert_or_assign(std::string(url.as_str()), handle);
    return handle;
  };
}

// The agent's record of a wanted peer: holding it keeps the endpoint's record wanted.
struct P2pPeerHandle final : components::PeerHandle {
  // `holder` goes with this object, so the record loses this claim when the last copy of the
  // agent's handle is dropped.
  P2pPeerHandle(components::PubKey key, std::function<void()> wake, ep::PeerHandle holder)
      : components::PeerHandle(key, std::move(wake)), holder(std::move(holder)) {}
  ep::PeerHandle holder;
};

// The status shows an IPv4-mapped address as the IPv4 address it is.
status::SocketAddr status_addr(const base::SocketAddr& a) {
  base::IpAddr ip = a.ip;
  if (!ip.is_v4() && ip.v6().is_v4_mapped()) {
    const auto& o = ip.v6().octets;
    ip = base::Ipv4Addr{{o[12], o[13], o[14], o[15]}};
  }
  return status::SocketAddr{ip, a.port};
}

status::PathStatus status_path(quorel_proto::PathStatus p) {
  // Whatever is not Backup is shown as Available.
  return p == quorel_proto::PathStatus::Backup ? status::PathStatus::Backup
                                               : status::PathStatus::Available;
}

std::vector<status::SocketAddr> status_addrs(const std::vector<base::SocketAddr>& v) {
  std::vector<status::SocketAddr> out;
  out.reserve(v.size());
  for (const auto& a : v) out.push_back(status_addr(a));
  return out;
}

std::optional<PeerStatusSnapshot::OfferView> offer_view(
    const std::optional<tavrine_p2p_proto::establish::CandidateSnapshot>& s) {
  if (!s) return std::nullopt;
  return PeerStatusSnapshot::OfferView{status_addrs(s->first), status_addrs(s->second),
                                       s->taken_at};
}

status::UdpStats status_udp(const quorel_proto::UdpStats& s) {
  return status::UdpStats{s.datagrams, s.bytes, s.ios};
}

status::PathStatsInfo status_path_stats(const quorel_proto::PathStats& s, std::uint64_t rtt_ms) {
  // The values are matched to the fields by position, so a field added to the status type needs
  // its value at the same place here.
  return status::PathStatsInfo{rtt_ms,
                               status_udp(s.udp_tx),
                               status_udp(s.udp_rx),
                               s.cwnd,
                               s.congestion_events,
                               s.lost_packets,
                               s.lost_bytes,
                               s.sent_plpmtud_probes,
                               s.lost_plpmtud_probes,
                               s.black_holes_detected,
                               s.current_mtu};
}

// The connection's open paths, a path through a tunnel face with the peer's address behind it
// and the super peer that relays it.
std::vector<status::ConnectionPathInfo> status_paths(const ep::WatchedConnection& c) {
  std::vector<status::ConnectionPathInfo> out;
  for (const auto& p : c.snapshot_paths()) {
    status::ConnectionPathInfo path;
    path.id = p.id;
    path.remote_addr = status_addr(p.remote_addr);
    path.via_masque = p.via_masque;
    path.masque_proxy = p.masque_proxy;
    path.local_status = status_path(p.local_status);
    path.stats = status_path_stats(p.stats, p.rtt_ms);
    out.push_back(std::move(path));
  }
  if (out.empty()) {
    // No path reported yet (the handshake's path is not counted until its first event).
    status::ConnectionPathInfo path;
    path.remote_addr = status_addr(c.remote());
    out.push_back(std::move(path));
  }
  return out;
}

// What the status shows of one client: its HTTP/3 connection's paths, both transports' state and
// the transport the tunnel runs over.
status::SuperPeerInfo super_peer_info(const spc::SuperPeerStatus& st) {
  status::SuperPeerInfo info;
  // Without an HTTP/3 connection the field stays empty, while the transport states below are
  // filled in either way.
  if (st.h3_connection) {
    status::ConnectionInfo c;
    c.side = st.h3_connection->server_side ? status::Side::Server : status::Side::Client;
    c.max_datagram_size = st.h3_connection->max_datagram_size;
    for (const auto& p : st.h3_connection->paths) {
      status::ConnectionPathInfo path;
      path.id = p.id;
      path.remote_addr = status_addr(p.remote_addr);
      path.via_masque = p.via_masque;
      path.local_status = status_path(p.local_status);
      // Both fields are optional and stay unset when the peer has not reported them, which the
      // status can tell apart from a real value.
      if (p.remote_status) path.remote_status = status_path(*p.remote_status);
      if (p.observed_addr) path.observed_addr = status_addr(*p.observed_addr);
      path.stats = status_path_stats(p.stats, p.rtt_ms);
      c.paths.push_back(std::move(path));
    }
    info.h3.quic_connection = std::move(c);
  }
  info.h3.transport = {st.h3_signal_up, st.h3_tunnel_up, st.h3_connecting, st.h3_error, st.h3_note};
  info.h2.advertised_h3_port = st.advertised_h3_port;
  info.h2.transport = {st.h2_signal_up, st.h2_tunnel_up, st.h2_connecting, st.h2_error, st.h2_note};
  // While no transport is chosen the active one is left unset, so a client that is still
  // connecting is not shown as using either.
  if (st.transport) {
    info.active_masque_transport = *st.transport == spc::SuperPeerTransportKind::Http3
                                       ? status::SuperPeerTransportKind::Http3
                                       : status::SuperPeerTransportKind::Http2;
  }
  return info;
}

// The workers' status entries read the endpoint's per-peer record through the datapath.
class NodeDatapath final : public P2pDatapathEndpoint, public PeerStatusReader {
 public:
  using Find = std::function<std::shared_ptr<ep::PeerRecord>(const components::PubKey&)>;
  NodeDatapath(TablesFor tables_for, Hold hold, Find find)
      : P2pDatapathEndpoint(std::move(tables_for), std::move(hold)), find_(std::move(find)) {}

  // Collects what is known of one peer from its record. A peer the endpoint does not know gives an
  // empty snapshot, not an error.
  PeerStatusSnapshot peer_status_snapshot(const components::PeerHandle& peer) override {
    PeerStatusSnapshot snap;
    auto record = find_ ? find_(peer.key) : nullptr;
    if (!record) return snap;
    // Either count is enough: a handle of the agent, or activity that holds the record for a
    // while.
    snap.wanted = record->holders.load() > 0 || record->holds.load() > 0;
    if (auto next = record->next_offer())
      snap.next_offer = PeerStatusSnapshot::NextOffer{next->at, next->cadence};
    {
      // Live connections, both offers and the closed list are read under one lock, so they belong
      // to the same moment. The next offer above and the dials below are read outside it and may
      // be slightly newer or older.
      auto g = record->connections.lock();
      if (!g) base::fatal("peer connections lock poisoned");
      const auto& t = **g;
      for (const auto& [id, e] : t.entries) {
        PeerStatusSnapshot::LiveConnection live;
        live.stable_id = id;
        const auto& quic = e.connection.connection();
        // The peer's own address: a connection through a tunnel face is known by its mapped one.
        live.remote = status_addr(e.connection.remote());
        live.peer_opened = e.connection.is_server_side();
        live.origin = e.kind;
        // A close marker that is no longer the open value means that closing has been asked for,
        // even if the connection still runs; `connected_peers` leaves such connections out.
        live.marked = e.close_marker != ep::kCloseMarkerOpen;
        live.selected = t.selected == id;
        auto& d = live.detail;
        d.remote_addr = live.remote;
        d.side = live.peer_opened ? status::Side::Server : status::Side::Client;
        // Kinds below `kAcceptedKind` come from dialling, where 0 is a host candidate and the
        // others a relay. An accepted connection has no candidate of ours, so the field stays
        // unset.
        if (e.kind < ep::kAcceptedKind)
          d.candidate_kind =
              e.kind == 0 ? status::CandidateKind::Host : status::CandidateKind::Relay;
        d.state = e.connection.is_closed() ? status::NodePeerConnectionState::Closed
                                           : status::NodePeerConnectionState::Connected;
        d.max_datagram_size = quic.max_datagram_size();
        d.preferred = live.selected;
        d.stable_id = id;
        d.paths = status_paths(e.connection);
        snap.live.push_back(std::move(live));
      }
      snap.sent_offer = offer_view(t.establish.snapshot_a());
      snap.received_offer = offer_view(t.establish.snapshot_b());
      for (const auto& c : t.recently_closed) {
        PeerStatusSnapshot::ClosedConnection closed;
        closed.stable_id = c.stable_id;
        closed.marked = c.close_marker != ep::kCloseMarkerOpen;
        // The reason is passed on as text only, so the kind is the same for every closed
        // connection.
        closed.cause.kind = ConnectionCloseCause::Kind::OtherError;
        closed.cause.text = c.reason.to_string();
        snap.closed.push_back(std::move(closed));
      }
    }
    // Dial targets are copied by the record itself, after the connections lock has been released.
    for (const auto& [target, entry] : record->dial_snapshot()) {
      PeerStatusSnapshot::DialEntry d;
      d.target = status_addr(target);
      d.under_way = entry.marked;
      d.kind = entry.tag;
      d.failures = entry.failures;
      snap.dials.push_back(std::move(d));
    }
    return snap;
  }

 private:
  Find find_;
};

// Finds out which address families the socket can carry by asking the socket itself. An unreadable
// address is treated as IPv4 only; an IPv6 socket is dual stack unless its V6ONLY option reads as
// set.
ep::UdpSocketMode socket_mode(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family == AF_INET)
    return ep::UdpSocketMode::Ipv4Only;
  int v6only = 0;
  socklen_t optlen = sizeof v6only;
  if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optlen) == 0 && v6only)
    return ep::UdpSocketMode::Ipv6Only;
  return ep::UdpSocketMode::DualStack;
}

class NodePeerEndpoint final : public components::PeerEndpoint,
                               public status::EndpointStatusSource,
                               public std::enable_shared_from_this<NodePeerEndpoint> {
 public:
  // The endpoint's driver follows `underlay` (host candidates, re-pinning the socket), which
  // lives as long as this.
  NodePeerEndpoint(ep::PeerEndpoint endpoint, ep::SuperPeerFactory super_peers,
                   ep::underlay::Underlay underlay)
      : endpoint_(std::move(endpoint)),
        super_peers_(recording(std::move(super_peers), clients_)),
        underlay_(std::move(underlay)) {}

  // Closes with code 0 and no reason when the last reference goes without an explicit `close`.
  ~NodePeerEndpoint() override { endpoint_.close(0, {}); }

  // Nothing drives the endpoint before this call. `create_p2p_endpoint` makes it once, after the
  // object is complete.
  void start() { driver_ = ep::spawn_endpoint_driver(endpoint_); }

  void close(std::uint32_t code, std::string_view reason) override {
    endpoint_.close(code,
                    std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  // The coroutine reaches `endpoint_` through `this`, so the caller has to keep the object alive
  // until the task has finished.
  runtime::Task<void> shutdown() override {
    auto done = endpoint_.shutdown();
    co_await std::move(done);
  }
  std::uint16_t local_port() const override { return endpoint_.local_port(); }
  // Gives the names of the interfaces the socket is pinned to; a family without a pin keeps its
  // default value.
  InterfaceBinding interface_binding() const override {
    auto watch = endpoint_.interface_binding_watch();
    auto pinned = watch.borrow();
    InterfaceBinding out;
    if (pinned->ipv4) out.ipv4 = pinned->ipv4->name;
    if (pinned->ipv6) out.ipv6 = pinned->ipv6->name;
    return out;
  }

  // The pin holds while the socket is bound to a physical interface for IPv4, the family an
  // exit node's default route takes.
  bool has_state_entry() const override {
    auto watch = endpoint_.interface_binding_watch();
    return watch.borrow()->ipv4.has_value();
  }

  status::NodeOpts status_snapshot() const override { return endpoint_.node_opts(); }
  // The client keeps its own request schedule: no next request time is reported.
  status::PortmappingState port_mapping_status(runtime::Instant) const override {
    using Kind = tavrine_p2p::endpoint::portmapping::PortmappingStatus::Kind;
    const auto s = endpoint_.port_mapping_status();
    status::PortmappingState out;
    switch (s.kind) {
      case Kind::NotEnabled:
        out.kind = status::PortmappingState::Kind::NotEnabled;
        break;
      case Kind::Disabled:
        out.kind = status::PortmappingState::Kind::Disabled;
        out.reason = s.reason;
        break;
      case Kind::Active:
        out.kind = status::PortmappingState::Kind::Active;
        // A mapping can be active before its outside address is known, and the field then stays
        // unset.
        if (s.external) out.external_endpoint = status_addr(*s.external);
        break;
    }
    return out;
  }
  std::vector<std::pair<std::string, status::SuperPeerInfo>> super_peer_snapshot() const override {
    std::vector<std::pair<std::string, std::shared_ptr<ep::SuperPeerHandle>>> live;
    {
      // Under the lock the weak entries are only turned into strong ones. These keep each client
      // alive while its status is read below, even if the endpoint drops it meanwhile. Clients
      // that have ended, or that give no status, are left out of the result.
      std::lock_guard lock(clients_->mutex);
      for (const auto& [url, weak] : clients_->by_url)
        if (auto h = weak.lock()) live.emplace_back(url, std::move(h));
    }
    // Each client's own lock is taken outside the list's.
    std::vector<std::pair<std::string, status::SuperPeerInfo>> out;
    for (const auto& [url, handle] : live)
      if (auto st = spc::read_status(*handle)) out.emplace_back(url, super_peer_info(*st));
    return out;
  }

  std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay_addresses()
      const override {
    auto snapshot = ep::underlay::Underlay::subscribe(&underlay_);
    // No snapshot gives no value, which differs from an empty list: interfaces were read, but they
    // have no address.
    if (!snapshot) return std::nullopt;
    std::vector<tavrine_controller_api::ip::IpAddr> out;
    for (const auto& iface : snapshot->interfaces)
      for (const auto& a : iface.addresses) out.push_back(a.ip);
    return out;
  }

  std::shared_ptr<DatapathEndpoint> datapath() override {
    // Makes the datapath on first use and returns the same one afterwards. The callbacks are only
    // stored here; the first of them takes this same mutex through `tables_for`, so they must not
    // be called while it is held.
    std::lock_guard lock(mutex_);
    if (!datapath_) {
      // This object owns the datapath, so a strong pointer in the callbacks would form a cycle and
      // neither would ever be freed. Once the node is gone, each callback returns null.
      std::weak_ptr<NodePeerEndpoint> weak = weak_from_this();
      datapath_ = std::make_shared<NodeDatapath>(
          [weak](const components::PubKey& key) -> std::shared_ptr<p2p::PeerTables> {
            auto self = weak.lock();
            return self ? self->tables_for(key) : nullptr;
          },
          [weak](const std::shared_ptr<components::PeerHandle>& peer, bool) -> ActivityHold {
            auto self = weak.lock();
            // The direction passed to this callback is ignored: outgoing and incoming activity
            // hold the record in the same way. An empty handle or an unknown peer gives no hold.
            auto record = self && peer ? self->endpoint_.find_peer(peer->key) : nullptr;
            return record ? ep::hold_peer_activity(std::move(record)) : nullptr;
          },
          [weak](const components::PubKey& key) -> std::shared_ptr<ep::PeerRecord> {
            auto self = weak.lock();
            return self ? self->endpoint_.find_peer(key) : nullptr;
          });
    }
    return datapath_;
  }

  // Registers the peer and returns the handle that keeps it wanted. The caller ends the wish by
  // dropping the handle; there is no separate remove call here.
  std::shared_ptr<components::PeerHandle> add_peer(const components::PubKey& peer) override {
    auto record = endpoint_.add_peer(peer);
    // The wake function may outlive the endpoint inside a handle the agent still has. With a weak
    // pointer such a late wake does nothing and does not keep the endpoint alive.
    std::weak_ptr<ep::PeerEndpointInner> inner = endpoint_.inner();
    auto handle = std::make_shared<P2pPeerHandle>(
        peer,
        [inner] {
          if (auto i = inner.lock()) i->wake_driver();
        },
        ep::PeerHandle(record));
    return handle;
  }

  // Returns the stable ids of the peer's connections not marked for closing, and none for an
  // unknown peer. It is more than a query: it also copies the handle's signalling scope into the
  // endpoint's record.
  std::vector<std::uint64_t> connected_peers(const components::PeerHandle& peer) override {
    auto record = endpoint_.find_peer(peer.key);
    if (!record) return {};
    // The agent sets the scope on its handle before it asks; the endpoint offers through it.
    {
      // This lock ends with its block, before the connections lock is taken, so the two are not
      // held together.
      auto scope = peer.signalling_scope.lock();
      if (!scope) base::fatal("peer signalling scope lock poisoned");
      record->set_signalling_scope(**scope);
    }
    std::vector<std::uint64_t> out;
    auto g = record->connections.lock();
    if (!g) base::fatal("peer connections lock poisoned");
    for (const auto& [id, e] : (*g)->entries)
      if (e.close_marker == ep::kCloseMarkerOpen) out.push_back(id);
    return out;
  }

  bool set_ignored_routes(const std::set<tavrine_controller_api::ip::IpNet>& routes) override {
    std::vector<ep::IpPrefix> prefixes;
    for (const auto& r : routes) {
      if (r.is_v4()) {
        // The network is stored as a variant, and `std::get` throws if it holds the other family,
        // so the test of `is_v4` has to agree with what is stored.
        const auto& n = std::get<tavrine_controller_api::ip::Ipv4Net>(r.net);
        prefixes.push_back({n.addr, n.prefix});
      } else {
        const auto& n = std::get<tavrine_controller_api::ip::Ipv6Net>(r.net);
        prefixes.push_back({n.addr, n.prefix});
      }
    }
    return endpoint_.set_ignored_routes(std::move(prefixes));
  }

  void register_connection_nat_traversal(std::uint64_t connection,
                                         const std::set<std::string>& scope) override {
    // The id may belong to a connection that has ended since the caller got it; it is then
    // ignored.
    if (auto c = endpoint_.find_connection(connection)) c->register_connection_nat_traversal(scope);
  }

  bool set_super_peers(const std::vector<std::string>& urls) override {
    std::vector<ep::SuperPeerUrl> parsed;
    // A URL that does not parse is logged and skipped, and the remaining ones still take effect.
    for (const auto& u : urls) {
      auto url = ep::SuperPeerUrl::parse(u);
      if (!url) {
        BASE_LOG_WARN(kLog, "Skipping a super peer whose URL does not parse", kv("url", u));
        continue;
      }
      parsed.push_back(std::move(*url));
    }
    if (!super_peers_) {
      // The warning is given once in the life of this object. An empty list is tested first, so it
      // neither warns nor uses up that one warning.
      if (!parsed.empty() && !warned_no_client_.exchange(true))
        BASE_LOG_WARN(kLog, "{}", kNoSuperPeerClient);
      return false;
    }
    // Passes the wrapped factory, which is how new clients get into the list that
    // `super_peer_snapshot` reads.
    return endpoint_.set_super_peers(parsed, super_peers_);
  }

 private:
  // Finds or makes the tables the datapath uses for a peer, so that users of one peer share a
  // single object as long as one of them holds it. Null means that the endpoint does not know the
  // key.
  std::shared_ptr<p2p::PeerTables> tables_for(const components::PubKey& key) {
    auto record = endpoint_.find_peer(key);
    if (!record) return nullptr;
    std::lock_guard lock(mutex_);
    std::erase_if(tables_, [](const auto& e) { return e.second.expired(); });
    if (auto found = tables_.find(key); found != tables_.end()) {
      auto t = found->second.lock();
      // A peer that was removed and added again can have a new record under the same key. Tables
      // made for the old record must not be reused, so the comparison makes a fresh object, which
      // takes the old one's place.
      if (t && t->record() == record) return t;
    }
    auto t = std::make_shared<ep::RecordPeerTables>(std::move(record));
    tables_.insert_or_assign(key, t);
    return t;
  }

  ep::PeerEndpoint endpoint_;
  // Must stay declared before `super_peers_`: members are initialised in this order, and that
  // one's initialiser copies this pointer.
  std::shared_ptr<SuperPeerClients> clients_ = std::make_shared<SuperPeerClients>();
  ep::SuperPeerFactory super_peers_;
  ep::underlay::Underlay underlay_;
  runtime::JoinHandle<void> driver_;
  std::atomic<bool> warned_no_client_{false};
  std::mutex mutex_;
  std::shared_ptr<NodeDatapath> datapath_;
  // Only a cache: the weak entries do not keep tables alive, and ended ones are removed on the
  // next call to `tables_for`.
  std::map<components::PubKey, std::weak_ptr<ep::RecordPeerTables>> tables_;
};

}  // namespace

// Takes over the socket's descriptor, so each error path has to close the descriptors the function
// still owns at that point. It needs a current runtime, because the handle taken from it drives
// the QUIC endpoint.
std::expected<std::shared_ptr<components::PeerEndpoint>, std::string> create_p2p_endpoint(
    const tavrine_p2p_proto::node::NodeOpts& opts, endpoint_bind::BoundUdpSocket socket,
    P2pEndpointDeps deps) {
  // Read before `release()` takes the descriptors out of the socket.
  const std::uint16_t port = socket.port();
  auto fds = socket.release();
  // A socket made of several descriptors is refused, and all of them are closed here, since
  // `release()` made this function their owner. An empty list ends here as well.
  if (fds.size() != 1) {
    for (int fd : fds) ::close(fd);
    return std::unexpected(std::string(kOneUdpSocket));
  }
  const int fd = fds.front();
  // Asked while the descriptor is still at hand, before it goes to the runtime.
  const auto mode = socket_mode(fd);
  auto handle = runtime::Handle::current();
  // Forwarded QUIC holds a connection's new IDs back until the super peer knows them; the hook
  // sits in the node-peer QUIC settings and in the transport, where the super-peer clients drain
  // it. The runtime's clock outlives the endpoint.
  auto cid_hook = ep::NodePeerCidHook::for_forwarding(opts.node_quic_forwarding, handle.clock());
  auto tls = tavrine_p2p::tls::node::build_tls_configs(opts, cid_hook);
  if (!tls) {
    ::close(fd);
    return std::unexpected(tls.error().message());
  }
  auto binding = std::make_shared<quorel::DefaultRuntime>(handle);
  // The duplicates outlive the QUIC socket's own descriptor: one re-pins, one closes at stop.
  // Close-on-exec as the socket is: a program the agent starts must not hold its port.
  const int pin_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int stop_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto wrapped = binding->wrap_udp_socket(fd);
  // On this path all three descriptors are closed here, which counts on a failed wrap leaving `fd`
  // open.
  if (!wrapped) {
    ::close(fd);
    if (pin_fd >= 0) ::close(pin_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    return std::unexpected("could not hand the UDP socket to the QUIC runtime: " +
                           wrapped.error().message());
  }
  auto transport = ep::transport::build_endpoint_transport(
      std::move(*wrapped), pin_fd >= 0 ? std::optional<int>(pin_fd) : std::nullopt, binding,
      opts.node_quic_forwarding);
  // Taken before the transport is moved into the QUIC endpoint. The hook, the peer endpoint and
  // the super-peer clients all use this shared state.
  auto transport_state = transport->state();
  // It has to be the same hook that went into the TLS configurations above, since one side fills
  // it and the other drains it.
  transport_state->install_cid_hook(cid_hook);
  auto server = std::make_shared<quorel_proto::ServerConfig>(
      quorel_proto::ServerConfig::with_crypto(tls->node_peer_server.crypto));
  server->set_transport(tls->node_peer_server.transport);
  auto config = std::make_shared<quorel_proto::EndpointConfig>(
      quorel_proto::EndpointConfig::with_random_reset_key());
  auto quic = quorel::Endpoint::create(config, server, std::move(transport), binding);
  // `fd` and `pin_fd` went into the transport, so of the descriptors made here only `stop_fd` is
  // left to close.
  if (!quic) {
    if (stop_fd >= 0) ::close(stop_fd);
    return std::unexpected("could not start the QUIC endpoint: " + quic.error().message());
  }
  // Both the peer endpoint and the super-peer environment take a receiver from this object before
  // it is moved into the node, which then keeps it.
  auto underlay = ep::underlay::Underlay::create();
  auto created = ep::PeerEndpoint::create(
      ep::PeerEndpoint::Parts{opts,
                              *tls,
                              *quic,
                              handle,
                              {},
                              port,
                              mode,
                              stop_fd,
                              transport_state,
                              underlay.receiver(),
                              ep::portmapping::Portmapping::create(opts.portmapping, port)});
  // Stays empty when the caller supplies no client builder. The endpoint still works then, but
  // `set_super_peers` returns false.
  ep::SuperPeerFactory super_peers;
  if (deps.super_peer_clients)
    super_peers = deps.super_peer_clients(SuperPeerEnvironment{opts, *tls, *quic, transport_state,
                                                               handle, created.event_sender(), mode,
                                                               underlay.receiver()});
  auto node = std::make_shared<NodePeerEndpoint>(ep::PeerEndpoint(created), std::move(super_peers),
                                                 std::move(underlay));
  // Comes after the clients' factory and the underlay are in the node, so the driver starts with
  // everything it follows in place.
  node->start();
  BASE_LOG_INFO(kLog, "Peer endpoint started", kv("port", port),
                kv("udp_socket_mode", ep::to_string(mode)));
  return node;
}

}  // namespace tavrine_agent::agent::netif
