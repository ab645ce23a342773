// Port mapping of the node's underlay UDP port: whether to run the port-mapping client and with
// which protocols, its external address as a stream of changes, and switching it off with a
// logged reason. The peer endpoint builds the state; its driver follows the external address
// and switches mapping off on errors and at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tavrine-p2p/util/portmapper/portmapper.hpp"

namespace tavrine_p2p::endpoint::portmapping {

using util::portmapper::ExternalAddress;
using util::portmapper::PortMappingClient;
using util::portmapper::Protocols;

// Values of the node options' `portmapping` list.
enum class PortmappingProtocol : std::uint8_t { UPnP = 0, PCP = 1, NatPmp = 2 };

struct Active {
  std::unique_ptr<PortMappingClient> client;
  runtime::watch::Receiver<ExternalAddress> receiver;
  std::optional<ExternalAddress> last_external;  // none until the driver saw one
};
struct Off {};
struct Disabled {
  std::string reason;
};
using PortmappingState = std::variant<Active, Off, Disabled>;

inline bool is_running(const PortmappingState& s) {
  return std::holds_alternative<Active>(s);
}

// What a status report shows of port mapping: not enabled, switched off with a reason, or running
// with the external address once the gateway gave one. The client keeps its own request schedule,
// so no next request time is known here.
struct PortmappingStatus {
  enum class Kind : std::uint8_t { NotEnabled, Disabled, Active };
  Kind kind = Kind::NotEnabled;
  std::string reason;                         // Disabled
  std::optional<base::SocketAddr> external;   // Active
  friend bool operator==(const PortmappingStatus&, const PortmappingStatus&) = default;
};

// The status of `state`, whose last seen external address is `external`.
PortmappingStatus status_of(const PortmappingState& state, const ExternalAddress& external);

using ClientFactory = std::function<std::unique_ptr<PortMappingClient>(Protocols)>;

struct Portmapping {
  // Off for an empty list or port 0; Active with a started client otherwise; Disabled when the
  // client failed to start ("startup panicked: ...").
  static PortmappingState create(const std::vector<std::uint8_t>& protocols, std::uint16_t port,
                                 const ClientFactory& factory = util::portmapper::make_port_mapper);
  // Puts Disabled in place of an Active state and returns that state (drop it to stop the
  // client); leaves Off and Disabled as they were and returns none.
  static std::optional<Active> disable(PortmappingState& state, std::string reason);
  static std::optional<Active> disable_with_text(PortmappingState& state, std::string_view reason);
};

struct ExternalChange {
  runtime::watch::Receiver<ExternalAddress> receiver;
  ExternalAddress external;
};
struct ClientGone {};

// Waits until the client's external address changes and yields the receiver back with it.
runtime::Task<std::variant<ExternalChange, ClientGone>> portmapping_task(
    runtime::watch::Receiver<ExternalAddress> receiver);

}  // namespace tavrine_p2p::endpoint::portmapping
