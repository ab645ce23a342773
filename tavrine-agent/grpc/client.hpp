// The local API client shared by the command line and the tray application: the client record
// with its cached connection, the authorization metadata every call carries, the error of every
// client operation, unary calls, reply streams (server streaming and bidirectional), and the
// status fetch.
//
// Calls are synchronous: they block the calling thread until the reply has arrived. One
// connection per client (cleartext, or TLS for an "https" base URL) is opened on the first call
// and reused until a call fails with UNAVAILABLE or UNKNOWN; the next call then opens a new one.
// The token file is read for every call, before any connection is tried. Safe from any thread:
// calls from several threads run side by side on the one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "proto/agent.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/codec.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::grpc {

inline constexpr std::string_view kGrpcBaseUrl = "http://127.0.0.1:22527/";

// A reply message may be this large: a status reply of a mesh of a few thousand peers fits.
inline constexpr std::size_t kClientMaxReceive = 256u << 20;
// How long a single-reply call may take. An agent that accepts a connection and then never
// answers (starved, or something else on the port) must not hang the command for good.
inline constexpr std::chrono::seconds kUnaryCallBound{120};

struct GrpcClientError {
  enum class Kind {
    AuthTokenReadFailed,    // detail: the I/O error's text
    ClientBuildFailed,      // detail: the transport's text
    RequestUrlBuildFailed,  // detail: the URL parser's text
    RequestFailed,          // status
    ResponseParseFailed,    // detail: the conversion's reason
  };
  Kind kind;
  std::string detail;
  ::rpc::grpc::Status status;
  std::optional<std::errc> io_kind;  // AuthTokenReadFailed

  // "Failed to read token file: {}", "Failed to build gRPC client: {}",
  // "gRPC request failed: invalid request URL: {}", "gRPC request failed: code: '{}'[, message:
  // {}]", "Failed to parse gRPC response: {}. This may indicate a version mismatch. ..."
  std::string to_string() const;
  // RequestFailed with UNAVAILABLE or UNKNOWN: the agent's local API cannot be reached.
  bool agent_unreachable() const;
};

// The cached connection, guarded by its lock ("grpc_client_transport"). The lock is held only
// to check, build (connect) and clone the channel, never across a call.
struct GrpcClientTransport {
  std::mutex mutex;
  std::optional<::rpc::grpc::BlockingClient> channel;
  bool needs_reconnect = false;
};

// Marks the transport for a new channel when `status` says the connection is gone (UNAVAILABLE
// or UNKNOWN); every other status leaves it alone.
void mark_client_transport_stale(GrpcClientTransport& transport, const ::rpc::grpc::Status& status);

// An open reply stream of one call. `next` gives the next reply message, nothing once the stream
// has ended with OK, or the error (a failed final status is RequestFailed and marks the
// transport as a unary call does; a reply that does not decode is ResponseParseFailed). `send`
// adds a request message on a bidirectional call and `close_send` ends them. Dropping the stream
// before its end cancels the call. One thread at a time.
template <class Resp>
class GrpcStream {
 public:
  GrpcStream(::rpc::grpc::ClientStream stream, std::shared_ptr<GrpcClientTransport> transport)
      : stream_(std::move(stream)), transport_(std::move(transport)) {}

  // `until`: give up waiting then (DeadlineExceeded, and the call is cancelled); none: wait for
  // as long as the connection lives.
  std::expected<std::optional<Resp>, GrpcClientError> next(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    auto item = stream_.read(until);
    using Kind = ::rpc::grpc::ClientStream::Item::Kind;
    if (item.kind == Kind::TimedOut) {
      stream_.cancel();
      return std::unexpected(GrpcClientError{
          GrpcClientError::Kind::RequestFailed,
          {},
          ::rpc::grpc::Status(::rpc::grpc::Code::DeadlineExceeded, "deadline passed"),
          std::nullopt});
    }
    return take(std::move(item));
  }

  // As `next`, but a wait that reaches `until` gives none and the call goes on: for a caller
  // that also watches something else (a key, a signal) between reads.
  std::optional<std::expected<std::optional<Resp>, GrpcClientError>> next_until(
      std::chrono::steady_clock::time_point until) {
    auto item = stream_.read(until);
    if (item.kind == ::rpc::grpc::ClientStream::Item::Kind::TimedOut) return std::nullopt;
    return take(std::move(item));
  }

  template <class Req>
  bool send(const Req& request) {
    auto bytes = ::rpc::protobuf::encode_to_vec(request);
    return stream_.send(bytes);
  }
  void close_send() { stream_.close_send(); }
  void cancel() { stream_.cancel(); }

 private:
  std::expected<std::optional<Resp>, GrpcClientError> take(::rpc::grpc::ClientStream::Item item) {
    using Kind = ::rpc::grpc::ClientStream::Item::Kind;
    if (item.kind == Kind::Finished) {
      if (item.status.code == ::rpc::grpc::Code::Ok) return std::optional<Resp>();
      mark_client_transport_stale(*transport_, item.status);
      return std::unexpected(GrpcClientError{
          GrpcClientError::Kind::RequestFailed, {}, std::move(item.status), std::nullopt});
    }
    auto decoded = ::rpc::protobuf::decode<Resp>(item.message);
    if (!decoded) {
      stream_.cancel();
      return std::unexpected(GrpcClientError{GrpcClientError::Kind::ResponseParseFailed,
                                             "a reply message does not decode",
                                             {},
                                             std::nullopt});
    }
    return std::optional<Resp>(std::move(*decoded));
  }

  ::rpc::grpc::ClientStream stream_;
  std::shared_ptr<GrpcClientTransport> transport_;
};

class GrpcClient {
 public:
  // No base URL: kGrpcBaseUrl. A text that is not an absolute URL fails with
  // RequestUrlBuildFailed. Nothing is read or connected here.
  static std::expected<GrpcClient, GrpcClientError> create(
      std::filesystem::path token_path, std::optional<std::string> client_name = std::nullopt,
      std::optional<std::string_view> base_url = std::nullopt);

  const std::filesystem::path& token_path() const { return token_path_; }
  const base::Url& base_url() const { return base_url_; }
  const std::shared_ptr<GrpcClientTransport>& transport() const { return transport_; }

  // The metadata of one call: "authorization" with the token (AuthTokenReadFailed when the
  // token cannot be read or holds a byte not allowed in a header value) and, for a client
  // named "tavrine-ui/{version}", "tavrine-ui-version".
  std::expected<::rpc::grpc::Metadata, GrpcClientError> auth_metadata() const;

  // The cached channel (a clone sharing its connection), connecting first when there is none
  // or it was marked stale. A connection that cannot be made is RequestFailed UNAVAILABLE (and
  // leaves the transport marked), one to another user's server on this machine RequestFailed
  // PERMISSION_DENIED (check_local_api_server); a TLS set-up that fails is ClientBuildFailed.
  std::expected<::rpc::grpc::BlockingClient, GrpcClientError> channel() const;

  // One unary call on `path` with an encoded request; the encoded reply, or the error. Failures
  // with UNAVAILABLE or UNKNOWN mark the connection for a rebuild. Bounded by kUnaryCallBound.
  std::expected<std::vector<std::uint8_t>, GrpcClientError> unary(
      std::string_view path, std::vector<std::uint8_t> request) const;

  // Opens a streaming call on `path`: a server-streaming method takes its one request here
  // (`request`), a bidirectional one sends its requests on the stream.
  template <class Resp>
  std::expected<GrpcStream<Resp>, GrpcClientError> open_stream(
      std::string_view path,
      std::optional<std::vector<std::uint8_t>> request = std::nullopt) const {
    auto stream = open_raw(path, std::move(request));
    if (!stream) return std::unexpected(stream.error());
    return GrpcStream<Resp>(std::move(*stream), transport_);
  }

  // A server-streaming call: the one request, and the open reply stream.
  template <class Resp, class Req>
  std::expected<GrpcStream<Resp>, GrpcClientError> server_stream(std::string_view path,
                                                                 const Req& request) const {
    return open_stream<Resp>(path, ::rpc::protobuf::encode_to_vec(request));
  }

  template <class Resp, class Req>
  std::expected<Resp, GrpcClientError> call(std::string_view path, const Req& request) const {
    auto bytes = unary(path, ::rpc::protobuf::encode_to_vec(request));
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = ::rpc::protobuf::decode<Resp>(*bytes);
    if (!decoded) {
      return std::unexpected(GrpcClientError{
          GrpcClientError::Kind::RequestFailed,
          {},
          ::rpc::grpc::Status(::rpc::grpc::Code::Internal, "failed to decode the reply"),
          std::nullopt});
    }
    return std::move(*decoded);
  }

 private:
  GrpcClient(std::filesystem::path token_path, std::optional<std::string> client_name,
             base::Url base_url)
      : token_path_(std::move(token_path)),
        client_name_(std::move(client_name)),
        base_url_(std::move(base_url)),
        transport_(std::make_shared<GrpcClientTransport>()) {}

  std::expected<::rpc::grpc::ClientStream, GrpcClientError> open_raw(
      std::string_view path, std::optional<std::vector<std::uint8_t>> request) const;

  std::filesystem::path token_path_;
  std::optional<std::string> client_name_;
  base::Url base_url_;
  std::shared_ptr<GrpcClientTransport> transport_;
};

// GetStatus, converted back into the snapshot; ResponseParseFailed when the reply does not fit.
// `prepare` (when set) sees the reply before the conversion (the command line escapes its texts).
std::expected<agent::status::AgentStatus, GrpcClientError> fetch_status(
    const GrpcClient& client,
    const std::function<void(::proto::agent::v1::GetStatusResponse&)>& prepare = {});

// The next event of an open Login stream. A message without an event, or a failure without a
// message, is ResponseParseFailed ("missing login event payload", "missing login failure
// message"); the end of the stream is ResponseParseFailed with `end_text`.
std::expected<::proto::agent::v1::LoginEvent, GrpcClientError> login_event_stream_item(
    GrpcStream<::proto::agent::v1::LoginEvent>& stream, std::string_view end_text);

// The hint the command line prints after a failed call, if any: for a token that cannot be read
// (other than for lack of permission), how to install and start the service.
std::optional<std::string> describe_agent_connection_error(const GrpcClientError& error);

}  // namespace tavrine_agent::grpc
