// Exit-node DNS through the tunnel: while an exit node carries all IPv4 traffic, the catalog's
// root forwarder resolves every name outside the local and forward zones at the exit node, over
// virtual UDP sockets whose queries leave as IPv4/UDP packets from the node's overlay address
// into the TUN device event channel (the datapath carries them like any tunnelled packet). The
// answers come back through the peer datapath, which offers every packet from a peer to
// `deliver_answer` first; an answer is matched against the pending ledger and handed to the
// socket's inbox. Nothing here falls back to other servers: public DNS goes through the tunnel
// or fails. Log target `tavrine_agent::agent::dns::exit_forward`.
//
// Flow: the resolver's tasks send, receive and drop sockets; the peer workers deliver answers.
// The ledger lock is their one meeting point, then the tally lock under it; no lock is held while
// a packet is built or sent. `send_to` never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/dns/forwarder.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"

namespace tavrine_agent::agent::dns {

using NetworkIdentity = firewall::RouteContext;

inline constexpr std::size_t kExitLedgerCapacity = 1024;
inline constexpr std::uint16_t kExitPortBase = 53200;
inline constexpr std::uint16_t kExitPortCount = 64;
inline constexpr runtime::Duration kExitAnswerDeadline = std::chrono::seconds(30);
inline constexpr runtime::Duration kExitOutageWarnInterval = std::chrono::seconds(60);

struct ExitLedgerKey {
  PubKey gateway;
  Ipv4Addr gateway_ip;
  Ipv4Addr client_ip;
  std::uint16_t client_port = 0;
  std::uint16_t dns_id = 0;
  friend auto operator<=>(const ExitLedgerKey&, const ExitLedgerKey&) = default;
};

// The receiving queue of one socket. The ledger entries of its queries hold the senders; once
// none is left and the queue is empty, the inbox is closed.
struct ExitInbox {
  std::deque<std::vector<std::uint8_t>> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::optional<runtime::Waker> waker;
};
using SharedInbox = std::shared_ptr<base::PoisonMutex<ExitInbox>>;

// A sender's place in an inbox, given back when the ledger entry goes.
class InboxSender {
 public:
  InboxSender() = default;
  explicit InboxSender(SharedInbox inbox);
  InboxSender(InboxSender&& o) noexcept : inbox_(std::move(o.inbox_)) {}
  InboxSender& operator=(InboxSender&& o) noexcept;
  ~InboxSender();
  // False when the socket is gone.
  bool send(std::vector<std::uint8_t> payload);
  bool feeds(const SharedInbox& inbox) const { return inbox_ == inbox; }

 private:
  void release();
  SharedInbox inbox_;
};

struct ExitLedgerEntry {
  InboxSender inbox;
  NetworkIdentity identity;
  runtime::Instant deadline;
};

struct ExitOutageTally {
  PubKey last_gateway;
  std::uint64_t count = 0;
  std::optional<runtime::Instant> last_warning;
};

// The agent's one shared exit DNS state.
class ExitDnsState {
 public:
  base::PoisonMutex<std::map<ExitLedgerKey, ExitLedgerEntry>> ledger{"exit DNS pending ledger"};
  base::PoisonMutex<ExitOutageTally> tally{"exit DNS outage tally"};
  std::atomic<std::uint16_t> port_counter{0};

  // Counts one unanswered query; warns at once for the first and then at most once a minute.
  // Called with the ledger lock held.
  void record_outage(const PubKey& gateway, runtime::Instant now);
};

// What the DNS server's root forwarder sends through: the shared state and the TUN device event
// channel the queries leave by.
struct ExitDnsSink {
  std::shared_ptr<ExitDnsState> state;
  runtime::mpsc::UnboundedSender<components::TunDeviceEvent> tun_events;
};

enum class DeliverKind { NotAnAnswer, Dropped, Delivered };
struct Delivery {
  DeliverKind kind = DeliverKind::NotAnAnswer;
  NetworkIdentity identity;  // for Delivered
};

// Offered every IPv4 packet from `peer` (its header `header_len` bytes, checked to lie within
// it): NotAnAnswer unless it is UDP from port 53 to a port of 53200..=53263 with 2 or more
// payload bytes; Dropped when no query waits on it; Delivered (with the query's network) when its
// payload went to the waiting socket.
Delivery deliver_answer(ExitDnsState& state, const PubKey& peer,
                        std::span<const std::uint8_t> packet, std::size_t header_len);

// The virtual UDP socket a resolver of the exit-node forwarder sends through.
class ExitDnsSocket final : public ResolverUdpSocket {
 public:
  ExitDnsSocket(PubKey gateway, Ipv4Addr gateway_ip, Ipv4Addr local_ip, NetworkIdentity identity,
                ExitDnsSink sink, std::uint16_t port);
  ~ExitDnsSocket() override;

  // Errors: "exit DNS socket asked to send away from its exit node: {}" (invalid input), "DNS
  // payload too short" (invalid data), "exit DNS query ledger is full" (would block), "exit DNS
  // datapath is gone" (not connected).
  std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> payload,
                                              const SocketAddr& target) override;
  // "exit DNS socket inbox closed" (broken pipe). A payload longer than the buffer is cut.
  runtime::Poll<std::expected<std::pair<std::size_t, SocketAddr>, IoError>> poll_recv_from(
      runtime::Context& cx, std::span<std::uint8_t> buffer) override;

  std::uint16_t local_port() const { return port_; }

 private:
  PubKey gateway_;
  Ipv4Addr gateway_ip_, local_ip_;
  NetworkIdentity identity_;
  ExitDnsSink sink_;
  std::uint16_t port_;
  SharedInbox inbox_;
};

// The resolver runtime of the exit-node forwarder, built by each catalog build that has an exit
// node selected.
class ExitDnsRuntimeProvider final : public ResolverRuntime {
 public:
  ExitDnsRuntimeProvider(PubKey gateway, Ipv4Addr gateway_ip, Ipv4Addr local_ip,
                         NetworkIdentity identity, ExitDnsSink sink)
      : gateway_(gateway),
        gateway_ip_(gateway_ip),
        local_ip_(local_ip),
        identity_(std::move(identity)),
        sink_(std::move(sink)) {}

  // The requested local address is ignored: the port is 53200 plus the state's counter modulo 64.
  std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> bind_udp(
      const SocketAddr& local, const SocketAddr& server) override;
  // "exit-node DNS transport is UDP-only" (unsupported).
  runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>> connect_tcp(
      SocketAddr server, std::optional<SocketAddr> local,
      std::optional<runtime::Duration> timeout) override;

 private:
  PubKey gateway_;
  Ipv4Addr gateway_ip_, local_ip_;
  NetworkIdentity identity_;
  ExitDnsSink sink_;
};

}  // namespace tavrine_agent::agent::dns
