// The NodePeer worker: one task per peer that the access rules let this node talk to. It takes the
// peer's QUIC datagrams from its current connection in batches, checks each packet (IPv4, MTU,
// the agent's own traffic, the firewall's source and rule checks) and writes what passes to the
// TUN device; and it tracks the peer's incoming communication with an idle timer.
//
// Flow: the worker task owns its driver and is the only reader of the worker's two channels. Any
// task may post into them. Other tasks hold the worker through `components::NodePeer` handles;
// when the last one goes, the worker is woken, ends, and tells the TUN device driver and the
// agent. The "node peer state lock" guards the shared record; the driver only try-locks it, so a
// contended lock costs it one extra pass, never a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/poison_mutex.hpp"
#include "quorel-proto/ring.hpp"
#include "runtime/core.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/netif/memory_trim.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-agent/agent/netif/node_peer_status.hpp"
#include "tavrine-agent/agent/netif/peer_link.hpp"
#include "tavrine-agent/agent/node_peers.hpp"

namespace tavrine_agent::agent::netif {

using base::Instant;

struct NetworkActivityTimes {
  std::optional<Instant> last_incoming;
  std::optional<Instant> last_outgoing;
};

// The record every handle of one worker shares; guarded by the "node peer state lock".
struct NodePeerShared {
  components::PubKey pk;
  components::NodePeerInstanceId instance_id = 0;
  bool released = false;
  std::optional<Instant> last_incoming, last_outgoing;
  bool incoming = false, outgoing = false;
  std::map<std::string, NetworkActivityTimes> networks;
  std::optional<runtime::Waker> driver_waker;
  std::shared_ptr<components::PeerHandle> peer_handle;
  // The connection bookkeeping of the status report (`refresh_connections`). The last connection
  // is held apart: half a KiB that most peers never fill (it is kept only for one that ended in
  // an error).
  std::unique_ptr<LastConnection> last_connection;
  std::vector<std::uint64_t> seen_connection_ids;
};
using SharedNodePeerState = std::shared_ptr<base::PoisonMutex<NodePeerShared>>;

// The record behind a worker's handle, or none for a handle that is not a production worker's.
// Holding it does not keep the worker alive.
SharedNodePeerState node_peer_record(const components::NodePeer& worker);

// Takes one transmit pass's outgoing time (and a network first seen in the pass) straight into
// the record of a peer whose outgoing communication the worker already counts as active. False,
// with nothing changed, when the record is busy, released or not active yet: the caller then
// reports through the agent, whose updates the worker applies in order.
bool note_outgoing(const SharedNodePeerState& record, Instant at, bool pass_time,
                   const std::string* network);

// Counters of the receive path, for the status report and for tests.
struct NodePeerCounters {
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t frag_needed_sent = 0;
};

// The worker factory the agent core calls for every needed peer: the production worker.
class NodePeerWorkers : public NodePeerFactory {
 public:
  // `status` reads the endpoint's view of a peer for the status report (null: an empty view).
  // `exit_dns` (may be null) is offered every packet of every worker first. `trim` (may be null)
  // hears of every worker that starts or ends and of every connection a worker takes up.
  NodePeerWorkers(runtime::Handle runtime, std::shared_ptr<DatapathEndpoint> endpoint,
                  std::shared_ptr<PeerStatusReader> status = nullptr,
                  std::shared_ptr<components::ExitDnsAnswers> exit_dns = nullptr,
                  std::shared_ptr<MemoryTrim> trim = nullptr)
      : runtime_(std::move(runtime)),
        endpoint_(std::move(endpoint)),
        status_(std::move(status)),
        exit_dns_(std::move(exit_dns)),
        trim_(std::move(trim)) {}
  // The handle it returns is also the worker's `status::NodePeerStatusSource`.
  std::shared_ptr<components::NodePeer> spawn(NodePeerSpec launch) override;

 private:
  runtime::Handle runtime_;
  std::shared_ptr<DatapathEndpoint> endpoint_;
  std::shared_ptr<PeerStatusReader> status_;
  std::shared_ptr<components::ExitDnsAnswers> exit_dns_;
  std::shared_ptr<MemoryTrim> trim_;
};

// The worker's driver. Public for tests, which poll it pass by pass.
class NodePeerDriver {
 public:
  NodePeerDriver(NodePeerSpec launch, SharedNodePeerState state,
                 std::shared_ptr<DatapathEndpoint> endpoint, runtime::Handle runtime,
                 std::shared_ptr<MemoryTrim> trim = nullptr);
  // Ready when every other handle is gone or a channel ended.
  runtime::Poll<void> poll(runtime::Context& cx);

  const NodePeerCounters& counters() const { return counters_; }
  std::optional<Instant> wanted_deadline() const { return wanted_deadline_; }

 private:
  enum class Outcome { Wait, Yield };
  void apply_state_phase(runtime::Context& cx, bool& finished);
  bool apply_datapath_events(runtime::Context& cx);
  Outcome receive_from_peer(Instant now, runtime::Context& cx);
  Outcome take_from_peer(Instant now, runtime::Context& cx);
  // Writes the packets a pass admitted in one batch; false when the rest wait in the backlog.
  bool flush_tun(runtime::Context& cx);
  // False when the packet waits in the backlog (the device was not ready).
  bool handle_packet(Bytes packet, Instant now, bool& first_of_pass, runtime::Context& cx,
                     std::uint32_t& writes);
  bool write_to_tun(Bytes packet, runtime::Context& cx, std::uint32_t& writes);
  void answer_peer(std::span<const std::uint8_t> answer);
  void record_network(const std::shared_ptr<const std::string>& network,
                      const std::shared_ptr<firewall::NetworkTrafficCounters>& traffic,
                      std::size_t len, Instant now);
  void service_idle_timer(runtime::Context& cx, bool& fired);

  NodePeerSpec launch_;
  SharedNodePeerState state_;
  std::shared_ptr<DatapathEndpoint> endpoint_;
  runtime::Handle runtime_;
  // The pass buffers below keep their storage, grown by the first passes that need it rather
  // than reserved for a whole batch up front: most peers of a large network never send a burst,
  // and a batch's room in each of the three was 2 KiB for every peer.
  // The datagrams of the last batch taken, handled from `batch_next_` on (reused storage).
  std::vector<Bytes> batch_;
  std::size_t batch_next_ = 0;
  quorel_proto::Ring<Bytes> tun_backlog_;
  // The packets a pass admitted, written together when it ends (reused storage).
  std::vector<Bytes> tun_out_;
  std::vector<std::span<const std::uint8_t>> tun_views_;
  std::optional<Instant> last_incoming_;
  bool incoming_active_ = false;
  std::optional<Instant> armed_deadline_, wanted_deadline_;
  SharedConnection connection_;
  std::shared_ptr<MemoryTrim> trim_;
  ActivityHold activity_hold_;
  std::shared_ptr<const firewall::RouteTable> rx_routes_;
  std::shared_ptr<const components::ForwardingSnapshot> forwarding_;
  std::shared_ptr<const components::DnsInterceptorSnapshot> client_dns_;
  SharedTunDevice device_;
  // The gateway's view while this node forwards for its peers.
  std::shared_ptr<const components::GatewaySnapshot> gateway_;
  std::optional<runtime::Sleep> idle_timer_;
  // Incoming activity and per-network times noted by the receive path, applied to the shared
  // record in the next state phase (the receive path never waits for its lock).
  bool pending_incoming_ = false;
  std::optional<Instant> pending_incoming_at_;
  bool pending_incoming_cleared_ = false;
  std::vector<std::pair<std::shared_ptr<const std::string>, Instant>> pending_networks_;
  std::vector<std::shared_ptr<const std::string>> pass_networks_;
  NodePeerCounters counters_;
};

// The saturating sum of the last incoming time and the communication time-out, while incoming.
std::optional<Instant> communication_deadline(std::optional<Instant> last, bool incoming,
                                              base::Duration timeout);

}  // namespace tavrine_agent::agent::netif
