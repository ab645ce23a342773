/*
 * Builds the shared agent state, counts the handles on it and carries commands to the driver.
 * AgentHandle::create makes the event channel and leaves its receiver in the state; clone and drop
 * then adjust the count under the state lock, and the release that reaches 0 empties the worker
 * and hold maps and wakes the driver. send_driver_command queues first and wakes second, without
 * ever waiting for the lock.
 */
#include "tavrine-agent/agent/inner.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"

namespace tavrine_agent::agent {

AgentInner::~AgentInner() = default;

void AgentInner::insert_network(network::Network persisted, NetworkState state) {
  base::Url url = persisted.url;
  // The key is copied here because the next line still needs it; it was taken from persisted
  // before that is moved away.
  config.network.insert_or_assign(url, std::move(persisted));
  networks.insert_or_assign(std::move(url), std::move(state));
}

bool AgentInner::erase_network(const base::Url& url) {
  bool had = config.network.erase(url) > 0;
  // The erase stands left of || so that it runs even when the first table had the entry. The other
  // way round, short-circuiting would leave the runtime state behind.
  had = networks.erase(url) > 0 || had;
  return had;
}

AgentShared::AgentShared(config::AgentConfig config, runtime::CancellationToken token,
                         EventSender tx)
    : cancel_token(std::move(token)),
      event_tx(std::move(tx)),
      state("agent state", std::move(config)) {}

base::PoisonMutex<AgentInner>::Guard lock_state(AgentShared& shared, std::string_view label) {
  auto guard = shared.state.lock();
  if (!guard) base::fatal("{}: {}", label, guard.error().message());
  return std::move(*guard);
}

namespace {
constexpr std::string_view kUnwrap = "called `Result::unwrap()` on an `Err` value";
}

AgentHandle AgentHandle::create(config::AgentConfig config, runtime::CancellationToken token) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<AgentEvent>();
  auto public_key = config.identity.pk;
  auto mtu = config.mtu.value_or(1280);
  auto shared = std::make_shared<AgentShared>(std::move(config), std::move(token), tx);
  {
    auto inner = lock_state(*shared, kUnwrap);
    inner->public_key = public_key;
    inner->mtu = mtu;
    inner->event_rx.emplace(std::move(rx));
    inner->event_tx.emplace(tx);
    inner->event_tx2.emplace(tx);
  }
  // The count is still 0 here. A clone for the driver makes it 1, and dropping this first handle
  // brings it back to 0, which winds the agent down although a clone still exists.
  return AgentHandle(std::move(shared));
}

AgentHandle& AgentHandle::operator=(AgentHandle&& other) noexcept {
  // Without this test a self-move would drop the handle's own reference.
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

AgentHandle AgentHandle::clone() const {
  if (!shared_) return AgentHandle(nullptr);
  auto inner = lock_state(*shared_, kUnwrap);
  ++inner->handle_count;
  return AgentHandle(shared_);
}

void AgentHandle::drop() {
  if (!shared_) return;
  // Emptying shared_ first makes a second drop, or the destructor after it, do nothing. The local
  // reference also keeps the mutex alive until the guard below is gone.
  auto shared = std::move(shared_);
  // Released outside the lock: a worker's last release notifies the driver through the event
  // channel, and the holds wake the endpoint; neither may run with half-updated maps.
  std::map<network::PubKey, std::shared_ptr<components::NodePeer>> workers;
  std::map<network::PubKey, PeerHold> wants, keeps;
  std::optional<runtime::Waker> waker;
  {
    auto inner = lock_state(*shared, kUnwrap);
    if (inner->handle_count == 0) return;
    if (--inner->handle_count > 0) return;
    workers = std::exchange(inner->node_peer_handles, {});
    wants = std::exchange(inner->want_holds, {});
    keeps = std::exchange(inner->keep_holds, {});
    waker = std::exchange(inner->driver_waker, std::nullopt);
    // Releases in the order the maps are listed, still under the lock like the rest of the step.
    workers.clear();
    wants.clear();
    keeps.clear();
    if (waker) waker->wake();
  }
}

std::shared_ptr<components::PeerEndpoint> agent_node(const AgentHandle& agent) {
  auto inner = lock_state(agent.shared(), "agent_node");
  return inner->node;
}

std::optional<std::string> endpoint_primary_interface(
    const std::shared_ptr<components::PeerEndpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  auto binding = endpoint->interface_binding();
  if (binding.ipv4 && binding.ipv6)
    return *binding.ipv4 == *binding.ipv6 ? binding.ipv4 : std::nullopt;
  if (binding.ipv4) return binding.ipv4;
  // Also the answer when neither family is bound, as ipv4 and ipv6 are then both empty.
  return binding.ipv6;
}

std::optional<std::string> agent_primary_interface(const AgentHandle* agent) {
  if (!agent || !agent->valid()) return std::nullopt;
  auto inner = lock_state(agent->shared(), "agent state lock poisoned");
  return endpoint_primary_interface(inner->node);
}

CommandResult send_driver_command(AgentShared& shared, AgentEvent event) {
  // Queued before the wake, so that a woken driver finds the event in the channel.
  if (auto sent = shared.event_tx.send(std::move(event)); !sent) {
    return std::unexpected(driver_not_running_error());
  }
  auto attempt = shared.state.try_lock();
  if (!attempt || !*attempt) return {};
  if (auto& waker = (**attempt)->driver_waker) waker->wake_by_ref();
  return {};
}

// The reference points into command and is valid only while that object keeps its current
// alternative.
ReplySender& command_reply(AgentCommand& command) {
  return std::visit([](auto& c) -> ReplySender& { return c.reply; }, command);
}

}  // namespace tavrine_agent::agent
