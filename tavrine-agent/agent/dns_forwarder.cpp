#include "tavrine-agent/agent/dns_forwarder.hpp"

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "runtime/semaphore.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns_forwarder";

template <typename Guard>
auto& locked(std::expected<Guard, base::PoisonError>& g) {
  if (!g) base::fatal("DNS forwarder share lock poisoned");
  return **g;
}

runtime::Task<void> run_request(ForwarderRequest request, runtime::SemaphorePermit permit,
                                ShareKey key, std::string domain,
                                std::shared_ptr<ForwarderShares> shares,
                                ForwarderRequestHandler handle) {
  co_await handle(request);
  shares->release(key, domain);
  // The permit and the admission go back when the frame ends, after the share.
  (void)permit;
}

}  // namespace

Admission& Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    give_back();
    shares_ = std::move(o.shares_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void Admission::give_back() {
  if (auto shares = std::move(shares_)) shares->unadmit(key_);
}

std::optional<Admission> ForwarderShares::admit(const ShareKey& key) {
  auto g = table_.lock();
  auto& entry = locked(g)[key];
  if (entry.admitted >= kForwarderPerPeer) return std::nullopt;
  ++entry.admitted;
  return Admission(shared_from_this(), key);
}

void ForwarderShares::unadmit(const ShareKey& key) {
  auto g = table_.lock();
  auto& table = locked(g);
  auto it = table.find(key);
  if (it == table.end()) return;
  if (it->second.admitted > 0) --it->second.admitted;
  if (it->second.admitted == 0 && it->second.in_flight.empty()) table.erase(it);
}

void ForwarderShares::take(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& entry = locked(g)[key];
  auto it = entry.in_flight.find(domain);
  if (it == entry.in_flight.end())
    entry.in_flight.emplace(std::string(domain), 1);
  else
    ++it->second;
}

void ForwarderShares::release(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& table = locked(g);
  auto it = table.find(key);
  if (it == table.end()) return;
  auto d = it->second.in_flight.find(domain);
  if (d != it->second.in_flight.end() && --d->second == 0) it->second.in_flight.erase(d);
  if (it->second.admitted == 0 && it->second.in_flight.empty()) table.erase(it);
}

std::set<std::string> ForwarderShares::other_domains(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& table = locked(g);
  std::set<std::string> out;
  auto it = table.find(key);
  if (it == table.end()) return out;
  for (const auto& [d, n] : it->second.in_flight)
    if (d != domain) out.insert(d);
  return out;
}

std::map<ShareKey, ForwarderShares::Entry> ForwarderShares::snapshot() {
  auto g = table_.lock();
  return locked(g);
}

std::pair<std::shared_ptr<DnsForwarder>, DnsForwarder::DriverInputs> DnsForwarder::create() {
  auto [tx, rx] = runtime::mpsc::channel<ForwarderRequest>(kForwarderQueue);
  auto shares = std::make_shared<ForwarderShares>();
  std::shared_ptr<DnsForwarder> fwd(new DnsForwarder(std::move(tx), shares));
  return {std::move(fwd), DriverInputs{std::move(rx), std::move(shares)}};
}

DnsForwarder::Submit DnsForwarder::submit(ForwarderRequest request) {
  auto admission = shares_->admit(ShareKey{request.network_url, request.peer});
  if (!admission) return Submit::PeerLimit;
  request.admission = std::move(*admission);
  auto sent = tx_.try_send(std::move(request));
  if (sent) return Submit::Queued;
  // The refused request, and its admission with it, is released here.
  return sent.error().kind == runtime::mpsc::TrySendError<ForwarderRequest>::Kind::full
             ? Submit::QueueFull
             : Submit::Closed;
}

runtime::Task<void> run_domain_resource_forwarder(DnsForwarder::DriverInputs inputs,
                                                  ForwarderRequestHandler handle_request) {
  BASE_LOG_TRACE(kLog, "Domain resource DNS forwarder driver started");
  runtime::Semaphore permits(kForwarderPermits);
  for (;;) {
    auto permit = co_await permits.acquire();
    if (!permit) break;  // the pool is never closed; kept for completeness of the match
    auto request = co_await inputs.requests.recv();
    if (!request) break;  // the permit goes back with `permit`
    BASE_LOG_TRACE(kLog, "Dequeued DNS forwarder request",
                   base::log::kv("peer", request->peer.to_string()),
                   base::log::kv("peer_ip", request->peer_ip.to_string()),
                   base::log::kv("network_url", request->network_url),
                   base::log::kv("domain", request->domain));
    ShareKey key{request->network_url, request->peer};
    std::string domain = request->domain;
    inputs.shares->take(key, domain);
    runtime::spawn(run_request(std::move(*request), std::move(*permit), std::move(key),
                               std::move(domain), inputs.shares, handle_request));
  }
  BASE_LOG_TRACE(kLog, "Domain resource DNS forwarder driver stopped");
}

}  // namespace tavrine_agent::agent
