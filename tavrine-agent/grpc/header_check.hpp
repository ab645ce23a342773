// The bearer-token check on request headers, run before any request body is read or decoded.
#pragma once

#include <optional>
#include <string_view>

#include "rpc/grpc/status.hpp"

namespace tavrine_agent::grpc {

// Compares in time that depends only on the lengths, never on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The "authorization" entry must be the scheme "bearer" (any case), one blank, and exactly
// `token`. Returns Unauthenticated "bearer token missing" or "token wrong", else nothing.
std::optional<::rpc::grpc::Status> check_bearer_token(const ::rpc::grpc::Metadata& headers,
                                                      std::string_view token);

}  // namespace tavrine_agent::grpc
