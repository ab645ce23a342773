// Fuzzes the transport-parameter reader on both sides: any block reads without fault, and a
// block that reads re-encodes to one that reads to the same encoding again.
#include <cstdint>
#include <cstdlib>

#include "quorel-proto/transport_parameters.hpp"

using namespace quorel_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto side : {crypto::Side::Client, crypto::Side::Server}) {
    auto p = TransportParameters::read(side, {data, size});
    if (!p) continue;
    std::vector<std::uint8_t> once;
    p->write(once);
    auto q = TransportParameters::read(side, once);
    if (!q) std::abort();
    std::vector<std::uint8_t> twice;
    q->write(twice);
    if (once != twice) std::abort();
  }
  return 0;
}
