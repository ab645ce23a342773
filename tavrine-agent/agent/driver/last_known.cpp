#include "tavrine-agent/agent/driver/last_known.hpp"

#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {

void seed_last_known_configs(AgentInner& inner) {
  if (!inner.last_known_store) return;
  inner.last_known_networks =
      known_networks::apply_last_known_configs(*inner.last_known_store, inner);
  refresh_desired_states(inner);
}

}  // namespace tavrine_agent::agent::driver
