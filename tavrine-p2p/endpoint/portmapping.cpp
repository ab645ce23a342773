/*
 * Holds the port-mapping state as a variant and moves it between its alternatives. create picks
 * the starting state, disable replaces Active with Disabled while handing the old client to the
 * caller, and portmapping_task waits for one address change. The task consumes its receiver and
 * returns it with the new address, so the caller must start it again for the next change.
 */
#include "tavrine-p2p/endpoint/portmapping.hpp"

#include <algorithm>
#include <exception>

#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::portmapping {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::portmapping";

// Values outside the enum match nothing and are ignored.
bool holds(const std::vector<std::uint8_t>& list, PortmappingProtocol p) {
  return std::find(list.begin(), list.end(), static_cast<std::uint8_t>(p)) != list.end();
}

}  // namespace

PortmappingState Portmapping::create(const std::vector<std::uint8_t>& protocols, std::uint16_t port,
                                     const ClientFactory& factory) {
  if (protocols.empty() || port == 0) return Off{};
  const Protocols p{holds(protocols, PortmappingProtocol::UPnP),
                    holds(protocols, PortmappingProtocol::PCP),
                    holds(protocols, PortmappingProtocol::NatPmp)};
  try {
    auto client = factory(p);
    auto receiver = client->external_address();
    // Marks the initial address as seen before the port is set, so only later updates count as
    // changes.
    receiver.mark_unchanged();
    client->set_local_port(port);
    return Active{std::move(client), std::move(receiver), std::nullopt};
  } catch (const std::exception& e) {
    std::string reason = std::string("startup panicked: ") + e.what();
    BASE_LOG_DEBUG(kLog, "Disabling portmapping", base::log::kv("reason", reason));
    return Disabled{std::move(reason)};
  } catch (...) {
    std::string reason = "startup panicked: unknown failure";
    BASE_LOG_DEBUG(kLog, "Disabling portmapping", base::log::kv("reason", reason));
    return Disabled{std::move(reason)};
  }
}

std::optional<Active> Portmapping::disable(PortmappingState& state, std::string reason) {
  auto* active = std::get_if<Active>(&state);
  if (!active) return std::nullopt;
  BASE_LOG_DEBUG(kLog, "Disabling portmapping", base::log::kv("reason", reason));
  // Moved out first because assigning Disabled destroys the Active held in state. The client lives
  // on in the returned value until the caller drops it.
  Active previous = std::move(*active);
  state = Disabled{std::move(reason)};
  return previous;
}

std::optional<Active> Portmapping::disable_with_text(PortmappingState& state,
                                                     std::string_view reason) {
  return disable(state, std::string(reason));
}

PortmappingStatus status_of(const PortmappingState& state, const ExternalAddress& external) {
  if (std::holds_alternative<Active>(state)) {
    return {PortmappingStatus::Kind::Active, {}, external};
  }
  if (const auto* off = std::get_if<Disabled>(&state)) {
    return {PortmappingStatus::Kind::Disabled, off->reason, std::nullopt};
  }
  // Off is the only alternative left, and a default status already reads NotEnabled.
  return {};
}

runtime::Task<std::variant<ExternalChange, ClientGone>> portmapping_task(
    runtime::watch::Receiver<ExternalAddress> receiver) {
  auto changed = co_await receiver.changed();
  // A failed wait ends the task without giving the receiver back.
  if (!changed) co_return ClientGone{};
  // Copied out before the receiver is moved into the result.
  ExternalAddress value = *receiver.borrow_and_update();
  co_return ExternalChange{std::move(receiver), std::move(value)};
}

}  // namespace tavrine_p2p::endpoint::portmapping
