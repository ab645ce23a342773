// gRPC statuses and metadata as they travel in HTTP/2 headers and trailers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc::grpc {

enum class Code : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The description of a code, e.g. "Internal error" (used where a status is shown as text).
std::string_view code_description(Code code);

// Request or response headers (or trailers), names lower case, in arrival order. Values of "-bin"
// names are kept as raw bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// First value of name, if any.
std::optional<std::string_view> find(const Metadata& md, std::string_view name);

struct Status {
  Code code = Code::Ok;
  std::string message;
  std::string details;  // raw bytes of "grpc-status-details-bin"; empty when none
  Metadata metadata;

  static Status ok() { return {}; }
  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}

  // "code: 'Internal error', message: \"...\"": the display used when one status quotes another.
  std::string display() const;
};

// "grpc-message" text: percent-encodes bytes outside printable ASCII and '%'.
std::string percent_encode(std::string_view message);
std::string percent_decode(std::string_view value);

std::string base64_unpadded(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The headers of a status: "grpc-status", "grpc-message" (when not empty),
// "grpc-status-details-bin" (when there are details), then the status's own metadata.
void append_status(Metadata& out, const Status& status);

// Reads the status back from trailers (or trailers-only headers). A missing or unparsable
// "grpc-status" gives Unknown.
Status status_from(const Metadata& trailers);

}  // namespace rpc::grpc
