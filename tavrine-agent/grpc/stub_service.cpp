/*
 * Serves fixed answers for the whole agent API without touching any agent state. Most methods
 * build a message at once and wrap it in an operation that is already complete; streamed answers
 * go through ListStream, which hands out a prepared list and then ends. The bundle calls that take
 * a request stream use FirstMessageOperation instead, as their answer depends on the first message
 * read. Refusals come in two forms: a normal reply whose body says that the method is not
 * available, or a failed call status.
 */
#include "tavrine-agent/grpc/stub_service.hpp"

#include <deque>

namespace tavrine_agent::grpc {
namespace {

using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::Code;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::ReadyOperation;
using ::rpc::grpc::Response;
using ::rpc::grpc::StreamItem;

// Owns its messages and hands them out in order, then reports the end on each further read. It
// never returns pending, so it needs no wake-up and ignores the context.
class ListStream final : public MessageStream {
 public:
  explicit ListStream(std::vector<AnyMessage> items)
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context&) override {
    if (items_.empty()) return std::optional<StreamItem>();
    StreamItem item(std::move(items_.front()));
    items_.pop_front();
    return std::optional<StreamItem>(std::move(item));
  }

 private:
  std::deque<AnyMessage> items_;
};

template <class M>
OperationPtr reply(M msg) {
  Response r;
  r.message = AnyMessage::from(std::move(msg));
  return std::make_unique<ReadyOperation>(std::move(r));
}

OperationPtr reply_stream(std::vector<AnyMessage> items) {
  Response r;
  r.stream = stream_of(std::move(items));
  return std::make_unique<ReadyOperation>(std::move(r));
}

// The call itself succeeds and the refusal is in the body, so a client has to look at `success`. M
// must have both a `success` and a `message` field; replies of another shape are built by hand, as
// in login.
template <class M>
OperationPtr not_available() {
  M m;
  m.success = false;
  m.message = std::string(kNotAvailable);
  return reply(std::move(m));
}

// Reads the first request message of a bundle call and answers from it.
class FirstMessageOperation final : public Operation {
 public:
  using Decide = OperationResult (*)(std::optional<StreamItem> first);
  FirstMessageOperation(std::unique_ptr<MessageStream> s, Decide d) : s_(std::move(s)), d_(d) {}
  // Pending until the first message, the end of the stream or an error arrives; the decision
  // function gets whichever it is. Later messages are not read. The decision is a plain function
  // pointer, so the lambdas passed in cannot capture anything.
  runtime::Poll<OperationResult> poll(runtime::Context& cx) override {
    auto first = s_->poll_next(cx);
    if (first.is_pending()) return runtime::pending;
    return d_(std::move(first.value()));
  }

 private:
  std::unique_ptr<MessageStream> s_;
  Decide d_;
};

// Wraps a single event as a whole stream: the client reads it and then sees the end.
OperationResult one_event(av1::BundleEvent ev) {
  std::vector<AnyMessage> items;
  items.push_back(AnyMessage::from(std::move(ev)));
  Response r;
  r.stream = stream_of(std::move(items));
  return r;
}

}  // namespace

std::unique_ptr<MessageStream> stream_of(std::vector<AnyMessage> items) {
  return std::make_unique<ListStream>(std::move(items));
}

// Each emplace picks the active alternative of a state variant, so the reply names an idle login
// and disabled port mapping instead of leaving those parts unset.
av1::GetStatusResponse stub_status() {
  av1::GetStatusResponse s;
  s.version_info.emplace().version = "1.0.0-rc.5";
  s.agent_status = av1::AgentRunState::kDisconnected;
  s.login_status.emplace().state.emplace<av1::LoginStatus::kIdle>();
  s.portmapping.emplace().state.emplace<av1::PortmappingStatus::kNotEnabled>();
  return s;
}

OperationPtr StubAgentService::get_status(Request<av1::GetStatusRequest>) {
  return reply(stub_status());
}

// Sends one status and ends, so a client sees a finished stream and not one that stays open for
// changes.
OperationPtr StubAgentService::watch_status(Request<av1::GetStatusRequest>) {
  std::vector<AnyMessage> items;
  items.push_back(AnyMessage::from(stub_status()));
  return reply_stream(std::move(items));
}

OperationPtr StubAgentService::add_network(Request<av1::AddNetworkRequest>) {
  return not_available<av1::AddNetworkResponse>();
}
OperationPtr StubAgentService::remove_network(Request<av1::RemoveNetworkRequest>) {
  return not_available<av1::RemoveNetworkResponse>();
}
OperationPtr StubAgentService::disable_network(Request<av1::DisableNetworkRequest>) {
  return not_available<av1::DisableNetworkResponse>();
}
OperationPtr StubAgentService::enable_network(Request<av1::EnableNetworkRequest>) {
  return not_available<av1::EnableNetworkResponse>();
}
OperationPtr StubAgentService::list_exit_nodes(Request<av1::ListExitNodesRequest>) {
  return not_available<av1::ListExitNodesResponse>();
}
OperationPtr StubAgentService::select_exit_node(Request<av1::SelectExitNodeRequest>) {
  return not_available<av1::SelectExitNodeResponse>();
}
OperationPtr StubAgentService::unselect_exit_node(Request<av1::UnselectExitNodeRequest>) {
  return not_available<av1::UnselectExitNodeResponse>();
}
// The answer is a stream of events, so the refusal travels as a single failed event, after which
// the stream ends normally.
OperationPtr StubAgentService::login(Request<av1::LoginRequest>) {
  av1::LoginEvent ev;
  ev.event.emplace<av1::LoginEvent::kFailed>().message = std::string(kNotAvailable);
  std::vector<AnyMessage> items;
  items.push_back(AnyMessage::from(std::move(ev)));
  return reply_stream(std::move(items));
}
OperationPtr StubAgentService::logout(Request<av1::LogoutRequest>) {
  return not_available<av1::LogoutResponse>();
}
OperationPtr StubAgentService::start_agent(Request<av1::StartAgentRequest>) {
  return not_available<av1::StartAgentResponse>();
}
OperationPtr StubAgentService::stop_agent(Request<av1::StopAgentRequest>) {
  return not_available<av1::StopAgentResponse>();
}
OperationPtr StubAgentService::set_log_level(Request<av1::SetLogLevelRequest>) {
  return not_available<av1::SetLogLevelResponse>();
}
OperationPtr StubAgentService::set_ui_settings(Request<av1::SetUiSettingsRequest>) {
  return not_available<av1::SetUiSettingsResponse>();
}
OperationPtr StubAgentService::join_networks(Request<av1::JoinNetworksRequest>) {
  // Built by hand because only the message is set here; the other fields keep their defaults.
  av1::JoinNetworksResponse r;
  r.message = std::string(kNotAvailable);
  return reply(std::move(r));
}
OperationPtr StubAgentService::leave_network(Request<av1::LeaveNetworkRequest>) {
  return not_available<av1::LeaveNetworkResponse>();
}
OperationPtr StubAgentService::start_update(Request<av1::StartUpdateRequest>) {
  return not_available<av1::StartUpdateResponse>();
}
OperationPtr StubAgentService::check_update(Request<av1::CheckUpdateRequest>) {
  return not_available<av1::CheckUpdateResponse>();
}

OperationPtr StubAgentService::create_bundle(StreamingRequest req) {
  return std::make_unique<FirstMessageOperation>(
      std::move(req.stream), [](std::optional<StreamItem> first) -> OperationResult {
        // The outer optional is empty when the client closed its stream without sending anything;
        // the check below handles a stream that broke. Both end the call as an invalid argument.
        if (!first) return std::unexpected(Status(Code::InvalidArgument, "no bundle request"));
        if (!*first) {
          return std::unexpected(
              Status(Code::InvalidArgument, "no bundle request: " + first->error().display()));
        }
        // The content of the first message is not looked at. Any message gets one progress event
        // with default values, followed by the end of the stream.
        av1::BundleEvent ev;
        ev.event.emplace<av1::BundleEvent::kProgress>();
        return one_event(std::move(ev));
      });
}

// The bundle streams have no failure event: a stream that ended with OK would read as a finished
// download or upload, so they end with a failed status instead.
OperationPtr StubAgentService::download_bundle(Request<av1::DownloadBundleRequest>) {
  return std::make_unique<ReadyOperation>(
      std::unexpected(Status(Code::Unimplemented, std::string(kNotAvailable))));
}

OperationPtr StubAgentService::upload_bundle(StreamingRequest req) {
  return std::make_unique<FirstMessageOperation>(
      std::move(req.stream), [](std::optional<StreamItem> first) -> OperationResult {
        // The error case has to come first, because the access to the message below is valid only
        // when the item holds one.
        if (first && !*first) {
          return std::unexpected(
              Status(Code::InvalidArgument, "no upload request: " + first->error().display()));
        }
        // A null `up` covers the stream that ended empty. A first message whose variant is not the
        // start alternative gets the same answer, so only a well-formed opening reaches the "not
        // available" status.
        auto* up = first ? (*first)->as<av1::UploadBundleRequest>() : nullptr;
        if (!up || up->request.index() != av1::UploadBundleRequest::kStart) {
          return std::unexpected(Status(Code::InvalidArgument, "no upload request"));
        }
        return std::unexpected(Status(Code::Unimplemented, std::string(kNotAvailable)));
      });
}

}  // namespace tavrine_agent::grpc
