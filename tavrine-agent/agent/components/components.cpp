/*
 * Drives one apply through the components that are present and implements the fakes that tests use
 * in their place. A single plan passes from step to step, each changing it in place, and returns
 * to the caller at the end. The fakes note their calls in a journal, which shows the order of the
 * steps, and a gate can hold the router's apply or the endpoint's shutdown halfway.
 */
#include "tavrine-agent/agent/components/components.hpp"

#include <fmt/format.h>

#include "tavrine-agent/agent/components/fakes.hpp"

namespace tavrine_agent::agent::components {

// Both parameters are taken by value, so the coroutine keeps the plan and the component handles
// alive across its suspensions.
runtime::Task<ApplyPlan> apply_plan(ApplyPlan plan, Components components) {
  if (components.firewall) components.firewall->plan_hook(plan);
  if (components.router) co_await components.router->apply(plan);
  if (components.gateway) co_await components.gateway->apply(plan);
  if (components.dns_server) {
    co_await components.dns_server->apply(plan);
  } else {
    // With DNS off nothing serves the names: the host-name tables stand as wanted.
    for (auto& [url, st] : plan.network_table)
      st.applied_state.hostnames = st.desired_state.hostnames;
  }
  co_return plan;
}

// Passes at once unless the gate is held. `released` is read again after the waiter is obtained,
// so a release just before that is not slept through; the loop covers a wake-up without a release.
// `gate` must not be null.
runtime::Task<void> pass_gate(std::shared_ptr<Gate> gate) {
  while (gate->held && !gate->released) {
    auto n = gate->notify.notified();
    if (gate->released) break;
    co_await std::move(n);
  }
}

void FakeFirewall::plan_hook(const ApplyPlan& plan) {
  journal_->calls.push_back(fmt::format("firewall.plan_hook teardown={}", plan.teardown));
}

void apply_routes_as_wanted(ApplyPlan& plan) {
  for (auto& [url, st] : plan.network_table) {
    st.applied_state.routes = st.desired_state.routes;
    if (auto extra = plan.extra_routes.find(std::string(url.href()));
        extra != plan.extra_routes.end()) {
      auto& routes = st.applied_state.routes.value;
      // A network that wants no routes of its own still needs a table for the extra ones.
      // try_emplace then leaves a destination that is already present with the network's own
      // route.
      if (!routes) routes.emplace();
      for (const auto& [dest, route] : extra->second) routes->try_emplace(dest, route);
    }
    st.applied_state.ipv6_blackhole = st.desired_state.ipv6_blackhole;
  }
}

runtime::Task<void> FakeRouter::apply(ApplyPlan& plan) {
  journal_->calls.push_back(fmt::format("router.apply teardown={}", plan.teardown));
  // While the gate is held the journal shows "router.apply" without "router.applied", and no route
  // is recorded yet.
  co_await pass_gate(gate);
  apply_routes_as_wanted(plan);
  journal_->calls.push_back(fmt::format("router.applied teardown={}", plan.teardown));
}

runtime::Task<void> FakeGateway::apply(ApplyPlan& plan) {
  journal_->calls.push_back(fmt::format("gateway.apply teardown={}", plan.teardown));
  plan.gateway_snapshot = std::make_shared<FakeGatewaySnapshot>();
  for (auto& [url, st] : plan.network_table)
    st.applied_state.forwardings = st.desired_state.forwardings;
  co_return;
}

runtime::Task<void> FakeDnsServer::apply(ApplyPlan& plan) {
  journal_->calls.push_back(fmt::format("dns.apply teardown={}", plan.teardown));
  // A teardown empties the DNS addresses, but the host names below are still taken over from the
  // desired state.
  if (plan.teardown) {
    plan.dns_service_addresses.clear();
    plan.dns_server_ip.reset();
  }
  for (auto& [url, st] : plan.network_table)
    st.applied_state.hostnames = st.desired_state.hostnames;
  co_return;
}

void FakePeerEndpoint::close(std::uint32_t code, std::string_view reason) {
  journal_->calls.push_back(fmt::format("endpoint.close {} {}", code, reason));
}

runtime::Task<void> FakePeerEndpoint::shutdown() {
  journal_->calls.push_back("endpoint.shutdown");
  co_await pass_gate(idle);
  journal_->calls.push_back("endpoint.idle");
}

}  // namespace tavrine_agent::agent::components
