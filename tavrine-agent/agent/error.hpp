// The agent's error types whose texts reach users, logs and the status. Each is a closed
// enumeration with a text form (`to_string`, the message users read) and a debug form (`debug`,
// variant name and payload). Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/quote.hpp"
#include "tavrine-agent/agent/components/peer_errors.hpp"

namespace tavrine_agent::agent::error {

// A failure with the context of what was attempted, keeping the failure as its cause.
// Shown as the context alone by `to_string`; `chain` walks outermost first.
struct ContextError {
  std::string context;
  std::string cause;  // the wrapped failure's text form
  std::string to_string() const { return context; }
  // "context: cause".
  std::string full() const { return cause.empty() ? context : context + ": " + cause; }
  std::vector<std::string> chain() const { return {context, cause}; }
};

// Context texts, one per wrapped operation; "{}" takes the path, URL or filter.
namespace context {
inline constexpr std::string_view kReadConfigFile = "failed to read config file '{}'";
inline constexpr std::string_view kParseConfigFile = "failed to parse config file '{}'";
inline constexpr std::string_view kReadConfigMetadata =
    "failed to read metadata of config file '{}'";
inline constexpr std::string_view kInvalidLogFilter = "invalid log filter {}";  // debug form
inline constexpr std::string_view kSendConfigRequest = "failed to send config request to {}";
inline constexpr std::string_view kReadConfigResponse =
    "failed to read config response body from {}";
inline constexpr std::string_view kParseNetworkConfig = "failed to parse network config from {}";
inline constexpr std::string_view kReadNetworkConfigFile =
    "failed to read network config file '{}'";
inline constexpr std::string_view kSendUpdateRequest =
    "failed to send update download request to {}";
inline constexpr std::string_view kReadUpdateChunk = "failed to read update response chunk from {}";
inline constexpr std::string_view kCreateDownloadDir =
    "failed to create private download directory {}";
inline constexpr std::string_view kCreateUpdateFile = "failed to create update file {}";
inline constexpr std::string_view kWriteUpdateFile = "failed to write update file {}";
inline constexpr std::string_view kFlushUpdateFile = "failed to flush update file {}";
inline constexpr std::string_view kWriteUpdateBatch = "failed to write update batch {}";
inline constexpr std::string_view kStartInstaller = "failed to start the update installer ({})";
inline constexpr std::string_view kCreateDirectory =
    "failed to create directory {}; make sure you have the necessary permissions";
}  // namespace context

// Fills the one "{}" of a context text.
std::string fill_context(std::string_view text, std::string_view value);
using base::debug_quoted;

// The text form of a wrapped failure.
inline std::string describe(const std::string& s) {
  return s;
}
inline std::string describe(std::string_view s) {
  return std::string(s);
}
inline std::string describe(const ContextError& e) {
  return e.full();
}
template <typename E>
requires requires(const E& e) {
  e.to_string();
}
std::string describe(const E& e) {
  return e.to_string();
}

// Passes a success through untouched (the context is never built); wraps a failure. `E` needs a
// text form through `describe` above.
template <typename T, typename E, typename MakeContext>
std::expected<T, ContextError> add_error_context(std::expected<T, E> result, MakeContext&& make) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(ContextError{std::string(make()), describe(result.error())});
}

// A failed outgoing node-peer connection in the status.
enum class PeerConnectionErrorKind : std::uint8_t {
  Timeout = 0,
  Transport = 1,
  Reset = 2,
  Identity = 3,
  Other = 4,
  Endpoint = 5,
};
std::string_view debug(PeerConnectionErrorKind kind);

struct NodePeerConnectionError {
  PeerConnectionErrorKind kind = PeerConnectionErrorKind::Other;
  std::string message;
};

std::pair<std::string, PeerConnectionErrorKind> classify_peer_connection_error(
    const components::PeerConnectError& error);

// The peer node layer's errors; `detail` is the payload's text (I/O error, port, address).
struct PeerNodeError {
  enum class Kind {
    SendFailed,
    BindParseError,
    UdpBindError,
    TcpBindError,
    GetAddrsFailed,
    SendingDirectError,
    UdpLocalAddrError,
    PeerNotPresent,
    HousekeepingFailed,
    SendHandleAlreadyCreated,
    RecvBufDisconnected,
    SendHandleClosed,
    SendToSelf,
    NoAsyncRuntimeFound,
  };
  Kind kind = Kind::SendFailed;
  std::string detail;      // the error text
  std::uint16_t port = 0;  // UdpBindError, TcpBindError
  std::string address;     // SendingDirectError
  std::string to_string() const;
  std::string debug() const;
};

struct GrpcClientError {
  enum class Kind {
    AuthTokenReadFailed,
    ClientBuildFailed,
    RequestUrlBuildFailed,
    RequestFailed,
    ResponseParseFailed
  };
  Kind kind = Kind::RequestFailed;
  std::string detail;  // the cause's text, or the reason of ResponseParseFailed
  std::string to_string() const;
  std::string debug() const;
};

struct ApiServerError {
  enum class Kind { TokenGeneration, Bind, Serve };
  Kind kind = Kind::Bind;
  std::string detail;
  std::string to_string() const;
  std::string debug() const;
};

struct BundleUploadError {
  enum class Kind { NoBundle, Io, Unreachable, Rejected, UnexpectedAnswer };
  Kind kind = Kind::NoBundle;
  std::string context;  // Io
  std::string detail;   // Io: the I/O error; Unreachable: the HTTP error; UnexpectedAnswer: text
  std::string status;   // Rejected: "403 Forbidden"
  std::string rejected_detail;  // Rejected: " (body)" or empty
  // A rejection from the HTTP status and the response body, when one could be read.
  static BundleUploadError rejected(std::string status, std::optional<std::string_view> body);
  std::string to_string() const;
  std::string debug() const;
};

struct BundleCaptureError {
  enum class Kind { AlreadyRunning, LogCapture, Io };
  Kind kind = Kind::AlreadyRunning;
  std::string context;  // Io
  std::string detail;
  std::string to_string() const;
  std::string debug() const;
};

struct DnsLookupError {
  enum class Kind { NameDoesNotExist, NoRecords, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other
  std::string to_string() const;
  std::string debug() const;
};

}  // namespace tavrine_agent::agent::error
