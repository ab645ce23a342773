#include "tavrine-agent/grpc/header_check.hpp"

#include <cctype>

namespace tavrine_agent::grpc {

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Walk the longer length either way so that a short guess costs the same as a long one.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned sink = diff;
  return sink == 0;
}

std::optional<::rpc::grpc::Status> check_bearer_token(const ::rpc::grpc::Metadata& headers,
                                                      std::string_view token) {
  using ::rpc::grpc::Code;
  auto value = ::rpc::grpc::find(headers, "authorization");
  constexpr std::string_view kScheme = "bearer ";
  auto missing = ::rpc::grpc::Status(Code::Unauthenticated, "bearer token missing");
  if (!value || value->size() < kScheme.size()) return missing;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != kScheme[i]) return missing;
  }
  if (!constant_time_equal(value->substr(kScheme.size()), token)) {
    return ::rpc::grpc::Status(Code::Unauthenticated, "token wrong");
  }
  return std::nullopt;
}

}  // namespace tavrine_agent::grpc
