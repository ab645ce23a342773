#include "tavrine-agent/grpc/agent_service.hpp"

#include <cstring>

#include "tavrine-agent/grpc/status_redaction.hpp"

namespace tavrine_agent::grpc {
namespace {

using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::CallRequest;
using ::rpc::grpc::MethodCall;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::StreamItem;

// Status replies leave the agent without secrets, whatever the operation put into them.
class RedactedStream final : public MessageStream {
 public:
  explicit RedactedStream(std::unique_ptr<MessageStream> inner) : inner_(std::move(inner)) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    auto item = inner_->poll_next(cx);
    if (item.is_ready() && item.value() && *item.value()) {
      if (auto* s = (*item.value())->as<av1::GetStatusResponse>()) redact_status(*s);
    }
    return item;
  }

 private:
  std::unique_ptr<MessageStream> inner_;
};

class RedactedOperation final : public Operation {
 public:
  explicit RedactedOperation(std::unique_ptr<Operation> inner) : inner_(std::move(inner)) {}
  runtime::Poll<OperationResult> poll(runtime::Context& cx) override {
    auto r = inner_->poll(cx);
    if (r.is_ready() && r.value()) {
      auto& resp = *r.value();
      if (resp.message) {
        if (auto* s = resp.message.as<av1::GetStatusResponse>()) redact_status(*s);
      }
      if (resp.stream) resp.stream = std::make_unique<RedactedStream>(std::move(resp.stream));
    }
    return r;
  }

 private:
  std::unique_ptr<Operation> inner_;
};

// The per-call object of one method: its own reference to the implementation, and the adapter
// that starts the method's operation with the decoded request.
template <class Req, CallKind Kind, OperationPtr (AgentService::*Fn)(Request<Req>),
          bool Redact = false>
class UnaryShapedCall final : public MethodCall {
 public:
  explicit UnaryShapedCall(std::shared_ptr<AgentService> impl) : impl_(std::move(impl)) {}
  CallKind kind() const override { return Kind; }
  const ::rpc::protobuf::MessageTable& request_table() const override { return Req::kTable; }
  OperationPtr start(CallRequest req) override {
    Request<Req> typed{std::move(req.metadata), std::move(*req.message.as<Req>())};
    auto impl = std::move(impl_);
    OperationPtr op = ((*impl).*Fn)(std::move(typed));
    if constexpr (Redact) op = std::make_unique<RedactedOperation>(std::move(op));
    return op;
  }

 private:
  std::shared_ptr<AgentService> impl_;
};

template <class Req, OperationPtr (AgentService::*Fn)(StreamingRequest)>
class BidiCall final : public MethodCall {
 public:
  explicit BidiCall(std::shared_ptr<AgentService> impl) : impl_(std::move(impl)) {}
  CallKind kind() const override { return CallKind::Bidirectional; }
  const ::rpc::protobuf::MessageTable& request_table() const override { return Req::kTable; }
  OperationPtr start(CallRequest req) override {
    auto impl = std::move(impl_);
    return ((*impl).*Fn)(StreamingRequest{std::move(req.metadata), std::move(req.stream)});
  }

 private:
  std::shared_ptr<AgentService> impl_;
};

using K = CallKind;
using Impl = std::shared_ptr<AgentService>;
using Make = std::unique_ptr<MethodCall> (*)(const Impl&);

template <class Call>
std::unique_ptr<MethodCall> make(const Impl& impl) {
  return std::make_unique<Call>(impl);
}

// In declaration order, parallel to agent_service_methods().
constexpr Make kMakers[22] = {
    make<UnaryShapedCall<av1::GetStatusRequest, K::Unary, &AgentService::get_status, true>>,
    make<UnaryShapedCall<av1::GetStatusRequest, K::ServerStreaming, &AgentService::watch_status,
                         true>>,
    make<UnaryShapedCall<av1::AddNetworkRequest, K::Unary, &AgentService::add_network>>,
    make<UnaryShapedCall<av1::RemoveNetworkRequest, K::Unary, &AgentService::remove_network>>,
    make<UnaryShapedCall<av1::DisableNetworkRequest, K::Unary, &AgentService::disable_network>>,
    make<UnaryShapedCall<av1::EnableNetworkRequest, K::Unary, &AgentService::enable_network>>,
    make<UnaryShapedCall<av1::ListExitNodesRequest, K::Unary, &AgentService::list_exit_nodes>>,
    make<UnaryShapedCall<av1::SelectExitNodeRequest, K::Unary, &AgentService::select_exit_node>>,
    make<
        UnaryShapedCall<av1::UnselectExitNodeRequest, K::Unary, &AgentService::unselect_exit_node>>,
    make<UnaryShapedCall<av1::LoginRequest, K::ServerStreaming, &AgentService::login>>,
    make<UnaryShapedCall<av1::LogoutRequest, K::Unary, &AgentService::logout>>,
    make<UnaryShapedCall<av1::StartAgentRequest, K::Unary, &AgentService::start_agent>>,
    make<UnaryShapedCall<av1::StopAgentRequest, K::Unary, &AgentService::stop_agent>>,
    make<UnaryShapedCall<av1::SetLogLevelRequest, K::Unary, &AgentService::set_log_level>>,
    make<UnaryShapedCall<av1::SetUiSettingsRequest, K::Unary, &AgentService::set_ui_settings>>,
    make<UnaryShapedCall<av1::JoinNetworksRequest, K::Unary, &AgentService::join_networks>>,
    make<UnaryShapedCall<av1::LeaveNetworkRequest, K::Unary, &AgentService::leave_network>>,
    make<UnaryShapedCall<av1::StartUpdateRequest, K::Unary, &AgentService::start_update>>,
    make<UnaryShapedCall<av1::CheckUpdateRequest, K::Unary, &AgentService::check_update>>,
    make<BidiCall<av1::CreateBundleRequest, &AgentService::create_bundle>>,
    make<UnaryShapedCall<av1::DownloadBundleRequest, K::ServerStreaming,
                         &AgentService::download_bundle>>,
    make<BidiCall<av1::UploadBundleRequest, &AgentService::upload_bundle>>,
};

#define TAVRINE_METHOD(name, kind, req, resp)                                          \
  MethodInfo {                                                                         \
#name, "/tavrine.agent.v1.AgentService/" #name, CallKind::kind, &av1::req::kTable, \
        &av1::resp::kTable                                                             \
  }

enum M : std::uint8_t {
  kGetStatus,
  kWatchStatus,
  kAddNetwork,
  kRemoveNetwork,
  kDisableNetwork,
  kEnableNetwork,
  kListExitNodes,
  kSelectExitNode,
  kUnselectExitNode,
  kLogin,
  kLogout,
  kStartAgent,
  kStopAgent,
  kSetLogLevel,
  kSetUiSettings,
  kJoinNetworks,
  kLeaveNetwork,
  kStartUpdate,
  kCheckUpdate,
  kCreateBundle,
  kDownloadBundle,
  kUploadBundle,
};

}  // namespace

const std::array<MethodInfo, 22>& agent_service_methods() {
  static const std::array<MethodInfo, 22> methods = {
      TAVRINE_METHOD(GetStatus, Unary, GetStatusRequest, GetStatusResponse),
      TAVRINE_METHOD(WatchStatus, ServerStreaming, GetStatusRequest, GetStatusResponse),
      TAVRINE_METHOD(AddNetwork, Unary, AddNetworkRequest, AddNetworkResponse),
      TAVRINE_METHOD(RemoveNetwork, Unary, RemoveNetworkRequest, RemoveNetworkResponse),
      TAVRINE_METHOD(DisableNetwork, Unary, DisableNetworkRequest, DisableNetworkResponse),
      TAVRINE_METHOD(EnableNetwork, Unary, EnableNetworkRequest, EnableNetworkResponse),
      TAVRINE_METHOD(ListExitNodes, Unary, ListExitNodesRequest, ListExitNodesResponse),
      TAVRINE_METHOD(SelectExitNode, Unary, SelectExitNodeRequest, SelectExitNodeResponse),
      TAVRINE_METHOD(UnselectExitNode, Unary, UnselectExitNodeRequest, UnselectExitNodeResponse),
      TAVRINE_METHOD(Login, ServerStreaming, LoginRequest, LoginEvent),
      TAVRINE_METHOD(Logout, Unary, LogoutRequest, LogoutResponse),
      TAVRINE_METHOD(StartAgent, Unary, StartAgentRequest, StartAgentResponse),
      TAVRINE_METHOD(StopAgent, Unary, StopAgentRequest, StopAgentResponse),
      TAVRINE_METHOD(SetLogLevel, Unary, SetLogLevelRequest, SetLogLevelResponse),
      TAVRINE_METHOD(SetUiSettings, Unary, SetUiSettingsRequest, SetUiSettingsResponse),
      TAVRINE_METHOD(JoinNetworks, Unary, JoinNetworksRequest, JoinNetworksResponse),
      TAVRINE_METHOD(LeaveNetwork, Unary, LeaveNetworkRequest, LeaveNetworkResponse),
      TAVRINE_METHOD(StartUpdate, Unary, StartUpdateRequest, StartUpdateResponse),
      TAVRINE_METHOD(CheckUpdate, Unary, CheckUpdateRequest, CheckUpdateResponse),
      TAVRINE_METHOD(CreateBundle, Bidirectional, CreateBundleRequest, BundleEvent),
      TAVRINE_METHOD(DownloadBundle, ServerStreaming, DownloadBundleRequest, BundleChunk),
      TAVRINE_METHOD(UploadBundle, Bidirectional, UploadBundleRequest, BundleEvent),
  };
  return methods;
}

std::optional<std::size_t> route(std::string_view path) {
  path = path.substr(0, path.find('?'));
  auto is = [&](M m) { return path == agent_service_methods()[m].path; };
  auto first = [&](std::initializer_list<M> candidates) -> std::optional<std::size_t> {
    for (M m : candidates) {
      if (is(m)) return m;
    }
    return std::nullopt;
  };
  switch (path.size()) {
    case 36:
      return first({kLogin});
    case 37:
      return first({kLogout});
    case 40:
      return first({kGetStatus, kStopAgent});
    case 41:
      return first({kAddNetwork, kStartAgent});
    case 42:
      return first({kWatchStatus, kSetLogLevel, kStartUpdate, kCheckUpdate});
    case 43:
      return first({kJoinNetworks, kLeaveNetwork, kCreateBundle, kUploadBundle});
    case 44:
      return first({kRemoveNetwork, kEnableNetwork, kListExitNodes, kSetUiSettings});
    case 45:
      return first({kDisableNetwork, kSelectExitNode, kDownloadBundle});
    case 47:
      return first({kUnselectExitNode});
    default:
      return std::nullopt;
  }
}

AgentServiceServer::AgentServiceServer(std::shared_ptr<AgentService> implementation,
                                       HeaderCheck header_check)
    : implementation_(std::move(implementation)), header_check_(std::move(header_check)) {}

std::unique_ptr<MethodCall> AgentServiceServer::dispatch(std::string_view path) {
  auto index = route(path);
  if (!index) return nullptr;
  return kMakers[*index](implementation_);
}

std::optional<Status> AgentServiceServer::check_headers(const Metadata& headers) {
  if (!header_check_) return std::nullopt;
  return header_check_(headers);
}

}  // namespace tavrine_agent::grpc
