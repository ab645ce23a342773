// Runs the Proxy-QUIC-Forwarding parser over arbitrary text: a value or an error with a text,
// never an abort; a parsed offer's transform list never holds an empty name.
#include <cstdlib>

#include "masque-proto/header_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = masque_proto::parse_proxy_quic_forwarding(text);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (parsed->accept_transform) {
    for (const auto& name : *parsed->accept_transform) {
      if (name.empty()) std::abort();
    }
  }
  return 0;
}
