// The runtime state of one configured network while the agent runs: its status, the desired and
// the applied network settings, and the last retrieval. The persisted fields of a network (URL,
// name, disabled flag, credentials) stay in the configuration's network table; this record sits
// beside it under the same key in the agent state. Pure values; guarded by the agent state lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/agent/agent_error.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent {

struct NetworkStatus {
  enum class Kind {
    Initializing,
    Disabled,
    Ok,
    Pending,
    RetrieveConfigError,
    NotAMemberError,
    InvalidConfigError
  };
  Kind kind = Kind::Initializing;
  std::string text;  // for RetrieveConfigError and InvalidConfigError
  friend bool operator==(const NetworkStatus&, const NetworkStatus&) = default;
};

// One part of the settings: an optional value beside an optional error text.
template <typename T>
struct SettingsPart {
  std::optional<T> value;
  std::optional<std::string> error;
  bool empty() const { return !value && !error; }
  friend bool operator==(const SettingsPart&, const SettingsPart&) = default;
};

struct OverlayAddress {
  network::Ipv4Addr ip;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const OverlayAddress&, const OverlayAddress&) = default;
};

// Host name -> overlay address (with the node key) of a network's node host names.
using HostnameTable = std::map<network::Ipv4Addr, std::pair<std::string, network::PubKey>>;

// The record of the desired and the applied state. The empty record means no definition.
struct NetworkSettings {
  SettingsPart<OverlayAddress> address;
  SettingsPart<network::SharedAccessRuleTable> access_rules;
  SettingsPart<network::EffectiveRouteTable> routes;
  SettingsPart<std::set<network::Ipv4Net>> forwardings;
  SettingsPart<HostnameTable> hostnames;
  SettingsPart<bool> ipv6_blackhole;
  bool empty() const {
    return address.empty() && access_rules.empty() && routes.empty() && forwardings.empty() &&
           hostnames.empty() && ipv6_blackhole.empty();
  }
};

// Equal part by part, error texts included; the applied record first.
bool network_settings_eq(const NetworkSettings& applied, const NetworkSettings& expected);
// The access-rule part alone, as network_settings_eq weighs it.
bool access_rules_eq(const SettingsPart<network::SharedAccessRuleTable>& a,
                     const SettingsPart<network::SharedAccessRuleTable>& b);

// Absent, a failure, or the retrieved definition.
using RetrievalResult = std::variant<std::monostate, std::shared_ptr<const AgentError>,
                                     std::shared_ptr<const network::NetworkConfig>>;

struct NetworkState {
  NetworkStatus status;
  // The definition's domain for node host names; none: the default node domain.
  std::optional<std::string> domain;
  NetworkSettings desired_state;
  NetworkSettings applied_state;
  RetrievalResult retrieval_result;
  bool from_last_known = false;
  std::vector<base::Url> super_peer_urls;
  std::set<network::PubKey> super_peer_keys;

  // The node's address when the network is not disabled: the network counts as active.
  bool has_address() const { return desired_state.address.value.has_value(); }
};

// The runtime states keyed like the configuration's network table.
using NetworkStates = std::map<base::Url, NetworkState>;

}  // namespace tavrine_agent::agent
