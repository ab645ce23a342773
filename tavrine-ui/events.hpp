// What reaches the UI thread from elsewhere: the outcome of a status read, and the events that
// the hooks, the status watcher, the agent-call tasks and the dialogs post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_ui {

using tavrine_agent::agent::status::AgentStatus;
using tavrine_agent::grpc::GrpcClient;
using tavrine_agent::grpc::GrpcClientError;

// One status read: the snapshot, or the error of a read that failed.
using StatusUpdate = std::variant<AgentStatus, GrpcClientError>;

namespace event {
struct TrayIcon {};
struct Menu {
  std::string id;
};
struct Status {
  StatusUpdate update;
};
struct RequestRepaint {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
struct AddNetwork {
  std::string url;
};
struct LoginNotice {
  std::string title;
  std::string body;
};
struct ShowNotification {
  std::string title;
  std::string body;
};
}  // namespace event

using UiEvent = std::variant<event::TrayIcon, event::Menu, event::Status, event::RequestRepaint,
                             event::AddNetwork, event::LoginNotice, event::ShowNotification>;

// Queues an event for the UI thread and wakes it; never blocks. After the loop has ended the
// event is dropped. Copies may be used from any thread.
using Poster = std::function<void(UiEvent)>;

}  // namespace tavrine_ui
