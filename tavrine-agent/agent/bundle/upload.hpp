// The upload of a finished support bundle to the support bundle service: a GET of
// "/v1/upload-url" (with the bundle token as bearer when one is configured) names the bundle and
// the URL to PUT the zip to; the file is then streamed there in 64 KiB pieces, each counted in
// the caller's `sent` counter as it is handed over.
//
// Blocking: run it on the blocking pool. `sent` may be read from any thread meanwhile.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/config.hpp"

namespace tavrine_agent::agent::bundle {

// The built-in service; TAVRINE_SUPPORT_BUNDLE_URL names another one (a test's).
inline constexpr std::string_view kSupportBundleServiceUrl = "https://support.tavrine.net/";

struct BundleUploadTarget {
  std::string service_url;
  std::optional<std::string> token;  // sent only as the GET's bearer, never logged
};

BundleUploadTarget bundle_upload_target(const std::optional<config::BundleConfig>& section);

struct BundleUploadError {
  enum class Kind { NoBundle, Io, Unreachable, Rejected, UnexpectedAnswer };
  Kind kind;
  std::string context;  // Io
  std::string detail;   // Io: the system's error; Unreachable, UnexpectedAnswer: the client's
  std::string status;   // Rejected: "403 Forbidden"
  std::string body;     // Rejected: " (trimmed body)" or empty
  // "no support bundle to upload", "{}: {}", "failed to reach the support bundle service: {}",
  // "the support bundle service rejected the request: {}{}", "the support bundle service
  // returned an unexpected answer: {}".
  std::string display() const;
};

// The upload's bounds and the read of its body, fixed in the program; tests shorten the bounds
// and fail a read.
struct UploadOptions {
  std::chrono::milliseconds url_timeout{std::chrono::seconds(30)};  // the GET alone
  // Every request of the upload: bounds the whole PUT, its body and its answer included.
  std::chrono::milliseconds client_timeout{std::chrono::seconds(1800)};
  std::function<ssize_t(int, void*, std::size_t)> read = ::read;
};

std::expected<std::string, BundleUploadError> upload_support_bundle(
    const BundleUploadTarget& target, const std::filesystem::path& path,
    std::atomic<std::uint64_t>& sent, const UploadOptions& options = {});

// The URL as it may be shown: user name and password replaced by "****".
std::string masked_url(std::string_view url);

}  // namespace tavrine_agent::agent::bundle
