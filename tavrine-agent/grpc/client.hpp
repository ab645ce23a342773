// The local API client shared by the command line (and later the tray application): the
// client record with its cached connection, the authorization metadata every call carries, the
// error of every client operation, and the status fetch.
//
// Calls are synchronous: they block the calling thread until the reply has arrived. One
// connection per client is opened on the first call and reused until a call fails with
// UNAVAILABLE or UNKNOWN; the next call then opens a new one. The token file is read for every
// call, before any connection is tried. Safe from any thread; calls on one client are
// serialised on its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/codec.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::grpc {

inline constexpr std::string_view kGrpcBaseUrl = "http://127.0.0.1:22527/";

// A reply message may be this large: a status reply of a mesh of a few thousand peers fits.
inline constexpr std::size_t kClientMaxReceive = 256u << 20;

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

// The cached connection, guarded by its lock ("grpc_client_transport").
struct GrpcClientTransport {
  std::mutex mutex;
  std::optional<::rpc::grpc::BlockingClient> channel;
  bool needs_reconnect = false;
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

  // One unary call on `path` with an encoded request; the encoded reply, or the error. Failures
  // with UNAVAILABLE or UNKNOWN mark the connection for a rebuild.
  std::expected<std::vector<std::uint8_t>, GrpcClientError> unary(
      std::string_view path, std::vector<std::uint8_t> request) const;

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

  std::filesystem::path token_path_;
  std::optional<std::string> client_name_;
  base::Url base_url_;
  std::shared_ptr<GrpcClientTransport> transport_;
};

// GetStatus, converted back into the snapshot; ResponseParseFailed when the reply does not fit.
std::expected<agent::status::AgentStatus, GrpcClientError> fetch_status(const GrpcClient& client);

// The hint the command line prints after a failed call, if any: for a token that cannot be read
// (other than for lack of permission), how to install and start the service.
std::optional<std::string> describe_agent_connection_error(const GrpcClientError& error);

}  // namespace tavrine_agent::grpc
