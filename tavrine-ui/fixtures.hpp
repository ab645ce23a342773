// Status snapshots for the tray's tests: a connected agent, logged in or not, with networks
// added one by one.
#pragma once

#include <string>

#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/grpc/client.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_ui::fixtures {

namespace st = tavrine_agent::agent::status;

inline st::Ipv4Addr ip(std::string_view text) {
  return *tavrine_controller_api::ip::parse_ipv4(text);
}

// A connected agent, controller Ok and logged in as a@example.com, no networks.
inline st::AgentStatus connected() {
  static const auto identity = tavrine_p2p_proto::identity::Identity::generate();
  st::AgentStatus s;
  s.version_info.version = "0.1.0";
  s.version_info.git_commit = "abcdef123456";
  s.version_info.git_dirty = "false";
  s.opts.id = identity;
  s.agent_status = st::ConnectionState::Connected;
  s.controller.url = "https://controller.example.com/";
  s.controller.shared_secret = "****";
  s.controller.display_login_email = "a@example.com";
  s.controller.connection_status.kind = st::ControllerConnectionState::Kind::Ok;
  return s;
}

inline st::AgentStatus logged_out() {
  auto s = connected();
  s.controller.shared_secret.reset();
  s.controller.display_login_email.reset();
  s.controller.connection_status.kind = st::ControllerConnectionState::Kind::LoggedOut;
  return s;
}

// A network in state Ok with the own address `own` (none: empty) and the nodes of `names`
// (address text -> host name), the own one included when it is named.
inline st::NetworkInfo network(std::optional<std::string> name, std::string own,
                               std::vector<std::pair<std::string, std::string>> names = {}) {
  st::NetworkInfo n;
  n.name = std::move(name);
  n.status.kind = st::NetworkState::Kind::Ok;
  if (!own.empty()) n.current_state.ip.applied = st::Ipv4Net{ip(own), 24};
  if (!names.empty()) {
    st::HostnameMap table;
    for (const auto& [addr, host] : names) table[ip(addr)] = st::HostnameInfo{host, {}};
    n.node_hostnames = std::move(table);
  }
  return n;
}

inline tavrine_agent::grpc::GrpcClientError unreachable() {
  return {tavrine_agent::grpc::GrpcClientError::Kind::RequestFailed,
          {},
          ::rpc::grpc::Status(::rpc::grpc::Code::Unavailable, "tcp connect error"),
          std::nullopt};
}

}  // namespace tavrine_ui::fixtures
