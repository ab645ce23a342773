// In-memory components for tests: each records the calls it got, in one shared journal, and
// can be told to hold an operation until released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/notify.hpp"
#include "tavrine-agent/agent/components/components.hpp"

namespace tavrine_agent::agent::components {

struct Journal {
  std::vector<std::string> calls;
};

// An operation that completes at once, or waits until `release` when `held`.
struct Gate {
  bool held = false;
  bool released = false;
  runtime::Notify notify;
  void release() {
    released = true;
    notify.notify_waiters();
  }
};

runtime::Task<void> pass_gate(std::shared_ptr<Gate> gate);

// What a router that never fails leaves in the plan: every network's routes (its own and its
// extra ones) and IPv6 blackhole applied as wanted.
void apply_routes_as_wanted(ApplyPlan& plan);

// Builds empty tries and routes nothing.
class NullFirewall : public Firewall {
 public:
  FirewallRebuild rebuild(const FirewallInputs&, bool refresh) override {
    if (!refresh) return {};
    return FirewallRebuild{{}, FirewallTriesPair{}};
  }
  void plan_hook(const ApplyPlan&) override {}
  FirewallTriesPair build_tries(const FirewallInputs&) override { return {}; }
  firewall::InboundVerdict evaluate_inbound(const RouteTable&, std::span<const std::uint8_t>,
                                            std::size_t, const PubKey&, runtime::Instant) override {
    return {};
  }
  firewall::InboundVerdict evaluate_inbound_gateway(const RouteTable&,
                                                    std::span<const std::uint8_t>, std::size_t,
                                                    const PubKey&, runtime::Instant) override {
    return {};
  }
  std::optional<firewall::OutboundRoute> evaluate_outbound(const RouteTable&,
                                                           std::span<const std::uint8_t>,
                                                           std::size_t, runtime::Instant) override {
    return std::nullopt;
  }
};

class FakeFirewall : public NullFirewall {
 public:
  explicit FakeFirewall(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  void plan_hook(const ApplyPlan& plan) override;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeRouter : public Router {
 public:
  explicit FakeRouter(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  runtime::Task<void> apply(ApplyPlan& plan) override;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  std::shared_ptr<Journal> journal_;
};

// Forwards nothing.
class FakeGatewaySnapshot : public GatewaySnapshot {
 public:
  bool is_forwarded(std::uint32_t) const override { return false; }
  GatewayVerdict handle_packet(const PubKey&, const firewall::RouteContext&,
                               const quorel_proto::Bytes&, std::size_t) const override {
    return GatewayVerdict::NotForwarded;
  }
};

class FakeGateway : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  runtime::Task<void> apply(ApplyPlan& plan) override;
  void stop() override { journal_->calls.push_back("gateway.stop"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeDnsServer : public DnsServerBackend {
 public:
  explicit FakeDnsServer(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  runtime::Task<void> apply(ApplyPlan& plan) override;
  void shutdown() override { journal_->calls.push_back("dns.shutdown"); }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakePeerEndpoint : public PeerEndpoint {
 public:
  FakePeerEndpoint(std::shared_ptr<Journal> j, std::uint16_t port)
      : journal_(std::move(j)), port_(port) {}
  void close(std::uint32_t code, std::string_view reason) override;
  runtime::Task<void> shutdown() override;
  std::uint16_t local_port() const override { return port_; }
  // Hold `idle` to model an endpoint that never drains.
  std::shared_ptr<Gate> idle = std::make_shared<Gate>();

 private:
  std::shared_ptr<Journal> journal_;
  std::uint16_t port_;
};

}  // namespace tavrine_agent::agent::components
