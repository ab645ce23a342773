// Runs both structured-field parsers over arbitrary text; they must return a value or an error
// with a text, and what the ECN parser accepts must serialize and parse back the same.
#include <cstdlib>

#include "masque-proto/header_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pqf = masque_proto::parse_proxy_quic_forwarding(text); !pqf) {
    if (pqf.error().message().empty()) std::abort();
  }
  auto ecn = masque_proto::parse_ecn_dscp_context_id(text);
  if (!ecn) {
    if (ecn.error().message().empty()) std::abort();
    return 0;
  }
  auto again = masque_proto::serialize_ecn_dscp_context_id(*ecn);
  if (!again) std::abort();
  auto back = masque_proto::parse_ecn_dscp_context_id(*again);
  if (!back || *back != *ecn) std::abort();
  return 0;
}
