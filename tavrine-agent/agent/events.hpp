// The items of the agent driver's one event channel: commands from outside the driver with their
// reply senders, worker messages, fetch and apply results and DNS resolution results. Everything
// that changes the running agent from outside a short locked section travels as an AgentEvent.
//
// Secret texts inside commands (`SecretString`) are wiped wherever the command is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "tavrine-agent/agent/agent_error.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/config_secret.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/agent/update/offer.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/dns_name.hpp"
#include "tavrine-controller-api/session.hpp"

namespace tavrine_agent::agent {

using CommandResult = std::expected<void, AgentError>;
// Answered once; a send to a requester that has gone is dropped.
using ReplySender = runtime::oneshot::Sender<CommandResult>;
using ReplyReceiver = runtime::oneshot::Receiver<CommandResult>;

// The exit node the user chose, resolved from a host name or an overlay address.
struct ExitNodeSelection {
  std::string text;  // what the user named
  network::PubKey public_key;
  network::Ipv4Addr ip;
  std::string network;  // the URL text of the network that offers it; empty: any holding the node
  friend bool operator==(const ExitNodeSelection&, const ExitNodeSelection&) = default;
};

namespace command {
struct AddNetwork {
  base::Url config_url;  // without credentials
  std::optional<config::SecretString> config_url_with_credentials;
  ReplySender reply;
};
struct RemoveNetwork {
  base::Url config_url;
  ReplySender reply;
};
struct DisableNetwork {
  base::Url config_url;
  ReplySender reply;
};
struct EnableNetwork {
  base::Url config_url;
  ReplySender reply;
};
struct SelectExitNode {
  ExitNodeSelection selection;
  ReplySender reply;
};
struct UnselectExitNode {
  ReplySender reply;
};
struct SetSharedSecret {
  std::string controller_url;
  config::SecretString shared_secret;
  std::optional<std::string> display_login_email;
  ReplySender reply;
};
struct SetLoginTarget {
  config::LoginTarget target;
  ReplySender reply;
};
struct Logout {
  ReplySender reply;
};
}  // namespace command

// Tag order is the variant order.
using AgentCommand =
    std::variant<command::AddNetwork, command::RemoveNetwork, command::DisableNetwork,
                 command::EnableNetwork, command::SelectExitNode, command::UnselectExitNode,
                 command::SetSharedSecret, command::SetLoginTarget, command::Logout>;

// Takes the reply sender out of any command (each command is answered once).
ReplySender& command_reply(AgentCommand& command);

// What a NodePeer worker tells the driver.
namespace node_peer_event {
struct RegisterCommandSender {
  runtime::mpsc::UnboundedSender<components::NodePeerCommand> sender;
};
struct Dropped {
  components::NodePeerInstanceId instance_id = 0;
};
}  // namespace node_peer_event
using NodePeerEvent =
    std::variant<node_peer_event::RegisterCommandSender, components::OutgoingCommunication,
                 components::OutgoingNetworkCommunication, node_peer_event::Dropped>;

// A last-known network definition: its TOML table in the TOML writer's canonical text (keys in
// ascending order), so that two records are equal exactly when their tables are.
struct LastKnownRecord {
  std::string toml;
  friend bool operator==(const LastKnownRecord&, const LastKnownRecord&) = default;
};

namespace controller_fetch {
struct Networks {
  std::unordered_map<std::string, std::shared_ptr<const network::NetworkConfig>> networks;
  std::map<std::string, LastKnownRecord> pushed;
};
struct AuthenticationRejected {
  std::string status;
};
struct ControllerError {
  std::string status;
};
struct ConnectionLost {};
}  // namespace controller_fetch
using ControllerFetchResult =
    std::expected<std::variant<controller_fetch::Networks, controller_fetch::AuthenticationRejected,
                               controller_fetch::ControllerError, controller_fetch::ConnectionLost>,
                  AgentError>;

struct NetworkFetchSuccess {
  std::shared_ptr<const network::NetworkConfig> definition;
  std::optional<LastKnownRecord> last_known;
};
using NetworkFetchOutcome = std::expected<NetworkFetchSuccess, AgentError>;

// The apply plan as the apply steps left it.
using ApplyResult = components::ApplyPlan;

struct DomainResourceResolved {
  base::Url network_url;
  tavrine_controller_api::DomainPattern resource;
  std::string domain;
  std::vector<network::Ipv4Net> destinations;
  network::PubKey peer;
  network::Ipv4Addr peer_ip;
  std::optional<ReplySender> reply;
};

struct ClientDnsResolved {
  base::Url network_url;
  tavrine_controller_api::DomainPattern resource;
  std::string domain;
  std::vector<network::Ipv4Net> destinations;
  network::PubKey gateway;
  network::Ipv4Addr gateway_ip;
  network::Ipv4Addr client_ip;
  std::optional<ReplySender> reply;
};

namespace event {
struct Command {
  AgentCommand command;
};
struct NodePeer {
  network::PubKey peer;
  NodePeerEvent event;
};
struct ControllerFetched {
  std::uint64_t generation = 0;
  ControllerFetchResult result;
};
struct UpdateOffered {
  std::uint64_t generation = 0;
  std::unique_ptr<update::AgentUpdateOffer> offer;  // filtered
};
struct NetworkFetched {
  std::unique_ptr<NetworkFetchOutcome> outcome;
  base::Url url;
};
struct ApplyCompleted {
  std::unique_ptr<ApplyResult> result;
};
struct TunDeviceFailed {
  std::string error;
};
}  // namespace event

// Tag order is the variant order.
using AgentEvent = std::variant<event::Command, event::NodePeer, event::ControllerFetched,
                                event::UpdateOffered, event::NetworkFetched, event::ApplyCompleted,
                                event::TunDeviceFailed, DomainResourceResolved, ClientDnsResolved>;

using EventSender = runtime::mpsc::UnboundedSender<AgentEvent>;
using EventReceiver = runtime::mpsc::Receiver<AgentEvent>;

// A shared wrapper around a clone of the event sender, handed to the TUN device driver and to
// every NodePeer worker. Sends on a closed channel are dropped.
class AgentNotifier {
 public:
  explicit AgentNotifier(EventSender tx) : tx_(std::move(tx)) {}
  void node_peer(network::PubKey peer, NodePeerEvent event) {
    (void)tx_.send(event::NodePeer{peer, std::move(event)});
  }
  void tun_device_failed(std::string error) {
    (void)tx_.send(event::TunDeviceFailed{std::move(error)});
  }

 private:
  EventSender tx_;
};

}  // namespace tavrine_agent::agent
