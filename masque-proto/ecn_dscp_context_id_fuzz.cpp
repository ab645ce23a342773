// Runs the ECN-DSCP-Context-ID parser over arbitrary text; what it accepts must serialize and
// parse back to the same assignments, with DSCPs below 64 and no context id twice.
#include <cstdlib>
#include <set>

#include "masque-proto/header_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = masque_proto::parse_ecn_dscp_context_id(text);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  std::set<std::uint64_t> ids;
  for (const auto& a : *parsed) {
    if (a.dscp > 63) std::abort();
    for (auto id : {a.not_ect_context, a.ect_1_context, a.ect_0_context, a.ce_context}) {
      if (!ids.insert(id).second) std::abort();
    }
  }
  auto again = masque_proto::serialize_ecn_dscp_context_id(*parsed);
  if (!again) std::abort();
  auto back = masque_proto::parse_ecn_dscp_context_id(*again);
  if (!back || *back != *parsed) std::abort();
  return 0;
}
