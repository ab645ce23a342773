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
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/network/routes.hpp"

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

struct ForwarderRequest {
  std::string network_url;
  network::PubKey peer;
  network::Ipv4Addr peer_ip;
  std::string domain;
  std::vector<std::uint8_t> message;  // the query, for the request task
  Admission admission;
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

}  // namespace tavrine_agent::agent
