// The controller session records in their wire types (`tavrine.controller.v1`, proto/): the one
// place where the plain records of session.hpp meet the generated messages. Pure; any thread.
#pragma once

#include "proto/controller.hpp"
#include "tavrine-controller-api/session.hpp"

namespace tavrine_controller_api::session {

// The agent's stream message. Fields 9 and 10 of a state report are maps on the wire, each entry
// a key and its record; an empty map sends nothing.
::proto::controller::v1::AgentMessage to_wire(const AgentMessage& message);

// The controller's stream message as received (already decoded).
ControllerMessage from_wire(::proto::controller::v1::ControllerMessage message);

}  // namespace tavrine_controller_api::session
