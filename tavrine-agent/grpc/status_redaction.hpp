// Status replies leave the agent without secrets: the node's secret key, the controller's shared
// secret, access tokens and passwords in credentialed URLs are never sent. Where a client decides
// something from a secret's presence (the tray shows log-in or log-out by whether a shared secret
// exists), the field keeps its presence but carries kSecretPlaceholder; the client-side
// conversion must accept the placeholder and absence.
#pragma once

#include <string>
#include <string_view>

#include "proto/agent.hpp"

namespace tavrine_agent::grpc {

inline constexpr std::string_view kSecretPlaceholder = "redacted";

void redact_status(::proto::agent::v1::GetStatusResponse& status);

// The URL with its whole user information (user name and password) replaced by
// kSecretPlaceholder; URLs without user information come back unchanged. Applied to network
// URLs with credentials, super-peer URLs and MASQUE proxy URLs.
std::string redact_url_password(std::string_view url);

}  // namespace tavrine_agent::grpc
