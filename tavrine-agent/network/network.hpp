// The runtime record of one configured network, the value of the agent's network map.
#pragma once

#include <optional>
#include <string>

#include "base/url.hpp"
#include "tavrine-agent/agent/config_secret.hpp"

namespace tavrine_agent::network {

// Why DNS is off for the local node in a network. Text forms: "local", "controller",
// "group {}", and the text itself for Other.
struct DnsDisabledReason {
  enum class Kind { Local, Controller, Group, Other };
  Kind kind = Kind::Local;
  std::string text;  // the group name for Group, the reason for Other
  std::string to_string() const;
  friend bool operator==(const DnsDisabledReason&, const DnsDisabledReason&) = default;
};

struct Network {
  // A new record for a URL without credentials and, when the configured URL carried credentials,
  // its full text: no name, not disabled, every other slot empty.
  Network(base::Url url, std::optional<agent::config::SecretString> url_with_credentials)
      : url(std::move(url)), url_with_credentials(std::move(url_with_credentials)) {}

  base::Url url;  // the key in the network map; never carries credentials
  std::optional<agent::config::SecretString> url_with_credentials;
  std::optional<std::string> name;
  bool disabled = false;
  std::optional<DnsDisabledReason> dns_disabled_reason;
  bool running_from_last_known_config = false;

  // Whether the network is managed by the controller (`controller://{uuid}`).
  bool controller_managed() const { return url.scheme() == "controller"; }
};

}  // namespace tavrine_agent::network
