// Keeps the controller session in line with the credentials in the configuration, and derives
// the gRPC endpoint the session connects to from the controller API URL.
//
// Flow: `ensure_controller_session` runs on the driver task with the agent state lock held; it
// only starts or releases the session task and never waits for a connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {

// The endpoint for an API URL: the trimmed `override` when it is set and not blank, else the
// URL's scheme and host, with its port when it has a non-default one ("https://c.example:8443").
// Path, query, fragment and credentials are dropped. An API URL that does not parse, or that
// has no host, is refused: the session must not silently talk to some other place (such as a
// plaintext loopback port). Error texts: "controller API URL is not a valid URL: {reason}",
// "controller API URL has no host".
std::expected<std::string, std::string> controller_grpc_url(
    std::string_view api_url, const std::optional<std::string>& override);

// Stops the session when the configuration has no shared secret; starts one when none runs or
// the running one has another secret (raising `controller_generation` by one per start);
// otherwise leaves it alone. When no endpoint can be derived it starts nothing, releases a
// session that ran with other credentials, records the reason as the controller status and logs
// it at warn level.
void ensure_controller_session(AgentInner& inner, DriverHooks& hooks);

}  // namespace tavrine_agent::agent::driver
