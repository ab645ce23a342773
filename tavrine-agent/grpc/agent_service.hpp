// The local API service `tavrine.agent.v1.AgentService`: the implementation interface (one
// asynchronous operation per method, in declaration order) and the routing object that the gRPC
// server serves as its only service.
//
// Every path reaches AgentServiceServer::dispatch. A routed call gets its own per-call object
// holding a reference to the implementation; the call handling (rpc/grpc) decodes the request and
// starts the operation through the method's adapter. Operations run concurrently for any number
// of calls; whatever state they share is guarded inside the implementation.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "proto/agent.hpp"
#include "rpc/grpc/service.hpp"
#include "runtime/task.hpp"

namespace tavrine_agent::grpc {

namespace av1 = ::proto::agent::v1;
using ::rpc::grpc::CallKind;
using ::rpc::grpc::MessageStream;
using ::rpc::grpc::Metadata;
using ::rpc::grpc::Operation;
using ::rpc::grpc::Status;

using OperationPtr = std::unique_ptr<Operation>;

// An operation whose result a coroutine computes.
class TaskOperation final : public Operation {
 public:
  explicit TaskOperation(runtime::Task<::rpc::grpc::OperationResult> task)
      : task_(std::move(task)) {}
  runtime::Poll<::rpc::grpc::OperationResult> poll(runtime::Context& cx) override {
    return task_.poll(cx);
  }

 private:
  runtime::Task<::rpc::grpc::OperationResult> task_;
};

template <class M>
struct Request {
  Metadata metadata;
  M message;
};

struct StreamingRequest {
  Metadata metadata;
  std::unique_ptr<MessageStream> stream;  // items of the method's request type
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual OperationPtr get_status(Request<av1::GetStatusRequest> req) = 0;
  virtual OperationPtr watch_status(Request<av1::GetStatusRequest> req) = 0;
  virtual OperationPtr add_network(Request<av1::AddNetworkRequest> req) = 0;
  virtual OperationPtr remove_network(Request<av1::RemoveNetworkRequest> req) = 0;
  virtual OperationPtr disable_network(Request<av1::DisableNetworkRequest> req) = 0;
  virtual OperationPtr enable_network(Request<av1::EnableNetworkRequest> req) = 0;
  virtual OperationPtr list_exit_nodes(Request<av1::ListExitNodesRequest> req) = 0;
  virtual OperationPtr select_exit_node(Request<av1::SelectExitNodeRequest> req) = 0;
  virtual OperationPtr unselect_exit_node(Request<av1::UnselectExitNodeRequest> req) = 0;
  virtual OperationPtr login(Request<av1::LoginRequest> req) = 0;
  virtual OperationPtr logout(Request<av1::LogoutRequest> req) = 0;
  virtual OperationPtr start_agent(Request<av1::StartAgentRequest> req) = 0;
  virtual OperationPtr stop_agent(Request<av1::StopAgentRequest> req) = 0;
  virtual OperationPtr set_log_level(Request<av1::SetLogLevelRequest> req) = 0;
  virtual OperationPtr set_ui_settings(Request<av1::SetUiSettingsRequest> req) = 0;
  virtual OperationPtr join_networks(Request<av1::JoinNetworksRequest> req) = 0;
  virtual OperationPtr leave_network(Request<av1::LeaveNetworkRequest> req) = 0;
  virtual OperationPtr start_update(Request<av1::StartUpdateRequest> req) = 0;
  virtual OperationPtr check_update(Request<av1::CheckUpdateRequest> req) = 0;
  virtual OperationPtr create_bundle(StreamingRequest req) = 0;
  virtual OperationPtr download_bundle(Request<av1::DownloadBundleRequest> req) = 0;
  virtual OperationPtr upload_bundle(StreamingRequest req) = 0;
};

// Hands every method to `rest`; a layer of handlers derives from it and overrides the methods it
// answers itself.
class ForwardingService : public AgentService {
 public:
  explicit ForwardingService(std::shared_ptr<AgentService> rest) : rest_(std::move(rest)) {}

#define TAVRINE_FORWARD(name, type)                    \
  OperationPtr name(Request<av1::type> req) override { \
    return rest_->name(std::move(req));                \
  }
  TAVRINE_FORWARD(get_status, GetStatusRequest)
  TAVRINE_FORWARD(watch_status, GetStatusRequest)
  TAVRINE_FORWARD(add_network, AddNetworkRequest)
  TAVRINE_FORWARD(remove_network, RemoveNetworkRequest)
  TAVRINE_FORWARD(disable_network, DisableNetworkRequest)
  TAVRINE_FORWARD(enable_network, EnableNetworkRequest)
  TAVRINE_FORWARD(list_exit_nodes, ListExitNodesRequest)
  TAVRINE_FORWARD(select_exit_node, SelectExitNodeRequest)
  TAVRINE_FORWARD(unselect_exit_node, UnselectExitNodeRequest)
  TAVRINE_FORWARD(login, LoginRequest)
  TAVRINE_FORWARD(logout, LogoutRequest)
  TAVRINE_FORWARD(start_agent, StartAgentRequest)
  TAVRINE_FORWARD(stop_agent, StopAgentRequest)
  TAVRINE_FORWARD(set_log_level, SetLogLevelRequest)
  TAVRINE_FORWARD(set_ui_settings, SetUiSettingsRequest)
  TAVRINE_FORWARD(join_networks, JoinNetworksRequest)
  TAVRINE_FORWARD(leave_network, LeaveNetworkRequest)
  TAVRINE_FORWARD(start_update, StartUpdateRequest)
  TAVRINE_FORWARD(check_update, CheckUpdateRequest)
  TAVRINE_FORWARD(download_bundle, DownloadBundleRequest)
#undef TAVRINE_FORWARD
  OperationPtr create_bundle(StreamingRequest req) override {
    return rest_->create_bundle(std::move(req));
  }
  OperationPtr upload_bundle(StreamingRequest req) override {
    return rest_->upload_bundle(std::move(req));
  }

 protected:
  std::shared_ptr<AgentService> rest_;
};

// One row of the method table.
struct MethodInfo {
  std::string_view name;
  std::string_view path;
  CallKind kind;
  const ::rpc::protobuf::MessageTable* request;
  const ::rpc::protobuf::MessageTable* response;
};

// The 22 methods in declaration order.
const std::array<MethodInfo, 22>& agent_service_methods();

inline constexpr std::string_view kAgentServiceName = "tavrine.agent.v1.AgentService";

// Index into agent_service_methods() of the method a request path names (the part before any
// query), or nothing. Matching is exact and byte for byte; the path length picks at most four
// candidates.
std::optional<std::size_t> route(std::string_view path);

// Runs on the request headers before any body is read; a status answers the call there.
using HeaderCheck = std::function<std::optional<Status>(const Metadata&)>;

class AgentServiceServer final : public ::rpc::grpc::Service {
 public:
  explicit AgentServiceServer(std::shared_ptr<AgentService> implementation,
                              HeaderCheck header_check = {});

  std::string_view service_name() const { return kAgentServiceName; }

  // agent_service_dispatch: nullptr (answered Unimplemented) when the path names no method.
  std::unique_ptr<::rpc::grpc::MethodCall> dispatch(std::string_view path) override;
  std::optional<Status> check_headers(const Metadata& headers) override;

 private:
  std::shared_ptr<AgentService> implementation_;
  HeaderCheck header_check_;
};

}  // namespace tavrine_agent::grpc
