// The status snapshot to the local API reply and back.
//
// status_to_proto carries the whole snapshot (secrets included; the reply path redacts them
// before anything leaves the agent, status_redaction.hpp). status_from_proto is strict: the first
// record that is missing, text that does not parse or enumeration number that is not known ends
// the conversion with one text naming the field ("missing opts.id", "invalid agent_status",
// "invalid opts.id.secret_key: Invalid hex string: ..."). A redacted reply converts: an empty
// secret key gives a key pair whose seed is all zeros, and the placeholder secrets and URL
// credentials are taken as the texts they are. Pure functions; any thread.
#pragma once

#include <expected>
#include <string>

#include "proto/agent.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"

namespace tavrine_agent::grpc {

::proto::agent::v1::GetStatusResponse status_to_proto(const agent::status::AgentStatus& status);

// The error text is the conversion's reason (a GrpcClientError ResponseParseFailed).
std::expected<agent::status::AgentStatus, std::string> status_from_proto(
    ::proto::agent::v1::GetStatusResponse reply);

// The build time re-written in UTC to whole seconds with "Z" when it is an RFC 3339 time; the
// text as it came otherwise.
std::string normalize_build_timestamp(std::string text);

}  // namespace tavrine_agent::grpc
