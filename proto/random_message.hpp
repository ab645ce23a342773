// Random values of any generated message, for the differential tests. Map entries always get a
// non-empty key and a value with at least one field set (see differential_test.cpp).
#pragma once

#include <random>

#include "rpc/protobuf/table.hpp"

namespace proto::testing {

void random_fill(const rpc::protobuf::MessageTable& table, void* msg, std::mt19937_64& rng,
                 int depth = 0);

}  // namespace proto::testing
