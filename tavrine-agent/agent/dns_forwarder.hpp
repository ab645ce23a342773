// The domain-resource DNS forwarder on a gateway node: its request channel (capacity 256), its
// share table (per network and peer: admitted requests, at most 16 at a time, and the domains in
// flight) and the driver task that empties the channel, running at most 32 requests at once,
// each in its own task.
//
// Flow: peers' queries are admitted on the datapath's task (`DnsForwarder::submit`); the driver
// and the request tasks run on the agent's runtime. The share table is the one thing they share,
// under the "DNS forwarder share" lock, held for one update at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/dns/wire.hpp"
#include "tavrine-agent/agent/events.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/network/routes.hpp"
#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_agent::agent {

inline constexpr std::size_t kForwarderQueue = 256;
inline constexpr std::size_t kForwarderPermits = 32;
inline constexpr std::size_t kForwarderPerPeer = 16;

struct ShareKey {
  std::string network_url;
  network::PubKey peer;
  friend auto operator<=>(const ShareKey&, const ShareKey&) = default;
};

class ForwarderShares;

// One admitted request's place in its peer's share; given back when destroyed, wherever the
// request ends (answered, refused by a full queue, or left in a closed channel).
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& o) noexcept : shares_(std::move(o.shares_)), key_(std::move(o.key_)) {}
  Admission& operator=(Admission&& o) noexcept;
  ~Admission() { give_back(); }

 private:
  friend class ForwarderShares;
  Admission(std::shared_ptr<ForwarderShares> shares, ShareKey key)
      : shares_(std::move(shares)), key_(std::move(key)) {}
  void give_back();
  std::shared_ptr<ForwarderShares> shares_;
  ShareKey key_;
};

// Where a peer's query came from and went to; the answer travels the other way.
struct PeerDnsPacket {
  network::Ipv4Addr source_ip;
  std::uint16_t source_port = 0;
  network::Ipv4Addr destination_ip;  // this node's DNS service address
};

struct ForwarderRequest {
  std::string network_url;
  network::PubKey peer;
  network::Ipv4Addr peer_ip;
  std::string domain;
  std::vector<std::uint8_t> message;  // the query, for the request task
  Admission admission;
  tavrine_controller_api::DomainPattern pattern;
  PeerDnsPacket packet;
  firewall::RouteContext reply_context;
  // An exit-node request asks for any name and type for a client of this node's default route;
  // a resource request asks for the A records of a resource name.
  enum class Kind { Resource, Exit } kind = Kind::Resource;
  std::uint16_t query_type = 0;  // Exit
};

class ForwarderShares : public std::enable_shared_from_this<ForwarderShares> {
 public:
  struct Entry {
    std::size_t admitted = 0;
    std::map<std::string, std::size_t, std::less<>> in_flight;
  };

  // The intake's admission: nothing when the key already has 16 admitted requests.
  std::optional<Admission> admit(const ShareKey& key);
  // One more request in flight for `domain` under `key`.
  void take(const ShareKey& key, std::string_view domain);
  // The reverse of `take`; the entry goes once it holds no domain and no admitted request.
  void release(const ShareKey& key, std::string_view domain);
  // The key's in-flight domains other than `domain`; empty when the key has no entry.
  std::set<std::string> other_domains(const ShareKey& key, std::string_view domain);

  // For status and tests.
  std::map<ShareKey, Entry> snapshot();

 private:
  friend class Admission;
  void unadmit(const ShareKey& key);
  base::PoisonMutex<std::map<ShareKey, Entry>> table_{"DNS forwarder share"};
};

// Answers one request (the forwarder's exit-node and domain-resource handling).
using ForwarderRequestHandler = std::function<runtime::Task<void>(ForwarderRequest&)>;

// The agent's handle: the request sender and the share table.
class DnsForwarder {
 public:
  struct DriverInputs {
    runtime::mpsc::Receiver<ForwarderRequest> requests;
    std::shared_ptr<ForwarderShares> shares;
  };
  // The forwarder and what its driver takes over.
  static std::pair<std::shared_ptr<DnsForwarder>, DriverInputs> create();

  enum class Submit { Queued, PeerLimit, QueueFull, Closed };
  // Admits the request under its peer's limit and queues it without waiting.
  Submit submit(ForwarderRequest request);

  const std::shared_ptr<ForwarderShares>& shares() const { return shares_; }

 private:
  DnsForwarder(runtime::mpsc::Sender<ForwarderRequest> tx, std::shared_ptr<ForwarderShares> s)
      : tx_(std::move(tx)), shares_(std::move(s)) {}
  runtime::mpsc::Sender<ForwarderRequest> tx_;
  std::shared_ptr<ForwarderShares> shares_;
};

// The driver: takes a permit (32 in all) before each request, records the request's domain in
// its share and spawns the request task, which answers, gives the share back and drops the
// permit. Ends when every request sender is gone and the queue is empty.
runtime::Task<void> run_domain_resource_forwarder(DnsForwarder::DriverInputs inputs,
                                                  ForwarderRequestHandler handle_request);

// ---- answers --------------------------------------------------------------------------------

// The answer cache: one entry per domain, owned by the share key that stored it, at most 256 per
// owner (the owner's oldest go first). Not locked itself; the forwarder holds it under a lock.
class ForwarderCache {
 public:
  struct Positive {
    std::vector<network::Ipv4Addr> addresses;
    runtime::Duration remaining;
  };
  struct Negative {};
  struct Miss {};
  using Lookup = std::variant<Positive, Negative, Miss>;

  static constexpr std::size_t kPerOwner = 256;

  // An entry whose expiry is `now` or earlier is removed and missed.
  Lookup lookup(const std::string& domain, runtime::Instant now);
  std::optional<Positive> lookup_fresh_positive(const std::string& domain, runtime::Instant now);
  // Lifetime: the TTL within 5 s..1 h (4.x s counts as under 5).
  void insert_positive(const ShareKey& owner, const std::string& domain,
                       std::vector<network::Ipv4Addr> addresses, runtime::Duration ttl,
                       runtime::Instant now);
  // Lifetime: the hint within 5..15 s, 15 s without one.
  void insert_negative(const ShareKey& owner, const std::string& domain,
                       std::optional<runtime::Duration> hint, runtime::Instant now);
  void remove(const std::string& domain);

  std::size_t size() const { return entries_.size(); }
  std::size_t owned_by(const ShareKey& owner) const;

 private:
  struct Entry {
    ShareKey owner;
    std::optional<std::vector<network::Ipv4Addr>> addresses;
    runtime::Instant expires_at;
  };
  void insert(const std::string& domain, Entry entry);
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;
  std::map<ShareKey, std::size_t> owner_counts_;
};

struct Ipv4LookupResult {
  enum class Kind { Addresses, NoRecords, Failed };
  Kind kind = Kind::Failed;
  std::vector<network::Ipv4Addr> addresses;   // Addresses: ascending, no repeats
  runtime::Duration ttl{};                    // Addresses: within 5 s..1 h
  std::optional<std::uint32_t> negative_ttl;  // NoRecords
  std::string error;                          // Failed
};

struct RecordLookupResult {
  enum class Kind { Records, NxDomain, NoData, Failed };
  Kind kind = Kind::Failed;
  std::vector<dns::Record> records;           // Records: the answer's, TTLs within 5..3600 s
  std::optional<std::uint32_t> negative_ttl;  // NxDomain, NoData
  std::string error;                          // Failed
};

// The node's own resolvers, as the system's DNS configuration names them.
class ForwarderUpstream {
 public:
  virtual ~ForwarderUpstream() = default;
  virtual runtime::Task<Ipv4LookupResult> lookup_ipv4(std::string domain) = 0;
  // Any record type of any name (the exit-node DNS of the default route's clients).
  virtual runtime::Task<RecordLookupResult> lookup_records(std::string domain,
                                                           std::uint16_t type) = 0;
};

// What a resolver's answer to an exit-node query gives the client: its records (TTLs held to
// 5..3600 s), no such name, no data, or the server's failure.
RecordLookupResult records_from_answer(const ldns_struct_pkt* answer, std::string_view domain);

// Reads the resolver configuration (`resolv_conf`, or the system's), and again whenever the file
// changes; while it cannot be read, or names no server, every lookup fails with "DNS resolver
// configuration failed: ...".
std::shared_ptr<ForwarderUpstream> system_dns_resolver(const char* resolv_conf = nullptr);

// The DNS message builders the forwarder answers with (encoded wire form). A positive answer
// carries no more addresses than fit `room`, what one packet through the tunnel carries; TC
// tells the client of those left out.
std::expected<std::vector<std::uint8_t>, std::string> build_positive_answer(
    std::span<const std::uint8_t> query, const std::vector<network::Ipv4Addr>& addresses,
    std::uint64_t ttl_seconds, std::size_t room);
std::expected<std::vector<std::uint8_t>, std::string> build_empty_response(
    std::span<const std::uint8_t> query);
// From the decoded query when it decodes, else from its first two bytes (ID) alone.
std::expected<std::vector<std::uint8_t>, std::string> build_error_response(
    std::span<const std::uint8_t> query, std::uint8_t rcode);
// The answer to an exit-node query: the query's ID, opcode, RD and first question, RA set, and
// the records in order. A client gets no more than it takes (its EDNS payload size, at least 512
// bytes; 4096 without EDNS, as from the agent's own DNS service) and no more than `room`, what
// one packet through the tunnel carries: records that do not fit are left out and TC is set.
std::expected<std::vector<std::uint8_t>, std::string> build_records_answer(
    std::span<const std::uint8_t> query, const std::vector<dns::Record>& records, std::size_t room);
// The IPv4/UDP packet from the query's destination back to its source.
std::expected<std::vector<std::uint8_t>, std::string> build_response_packet(
    const PeerDnsPacket& query, std::span<const std::uint8_t> message);

// The exit-node requests' tally of upstream failures: it warns at once, then at most once a
// minute with the failures counted since.
struct ExitUpstreamHealth {
  std::uint32_t consecutive_failures = 0;
  std::optional<runtime::Instant> last_warned;
};

// What the request tasks reach: the upstream, the cache under its lock, the driver's events and
// the TUN device's events (the answers' road to the peer).
struct ForwarderContext {
  std::shared_ptr<ForwarderUpstream> upstream;
  base::PoisonMutex<ForwarderCache> cache{"DNS forwarder cache"};
  base::PoisonMutex<ExitUpstreamHealth> exit_health{"exit upstream health"};
  std::optional<EventSender> driver_events;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_events;
  // The overlay's MTU: an answer packet longer than it does not get through the tunnel.
  std::uint16_t mtu = 1280;
};

// Answers one domain-resource request from the cache or the upstream, has the driver forward
// the addresses for the peer, then sends the answer to the peer; returns the outcome label.
runtime::Task<std::string> handle_domain_resource_request(ForwarderRequest& request,
                                                          ForwarderContext& context);
// Answers one exit-node request from the upstream (the cache is not used); returns the outcome
// label.
runtime::Task<std::string> answer_exit_dns_query(ForwarderRequest& request,
                                                 ForwarderContext& context);
// Counts one upstream failure of an exit-node request and warns when the tally says so.
void record_exit_upstream_failure(ForwarderContext& context, const ForwarderRequest& request,
                                  std::string_view error);
// Runs each request by its kind.
ForwarderRequestHandler make_forwarder_request_handler(std::shared_ptr<ForwarderContext> context);

// ---- intake on the peer datapath --------------------------------------------------------------

struct PeerDnsOutcome {
  enum class Kind { Pass, Respond, Queued, Drop };
  Kind kind = Kind::Pass;
  std::vector<std::uint8_t> packet;  // Respond
  firewall::RouteContext reply_context;
};

// A UDP query to port 53 of a DNS service address from a peer the snapshot lets ask for a
// resource: A queries are queued, AAAA answered empty, other types NOTIMP. A name of no resource
// at an exit DNS address from an entitled peer is queued whatever its type. Never waits.
PeerDnsOutcome handle_peer_packet(const components::ForwardingSnapshot& snapshot,
                                  const network::PubKey& peer, std::span<const std::uint8_t> packet,
                                  std::size_t header_len);

}  // namespace tavrine_agent::agent
