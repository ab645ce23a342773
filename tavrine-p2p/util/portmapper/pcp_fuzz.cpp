// A PCP answer as any host on the LAN may send it to our port: only a UDP MAP response of the
// right version and size decodes, and its address survives the wire form both ways.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrine-p2p/util/portmapper/pcp.hpp"

namespace pcp = tavrine_p2p::util::portmapper::pcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = pcp::decode_map_response(std::span(data, size));
  if (!r) return 0;
  if (size < pcp::kMapSize || data[0] != pcp::kVersion || data[1] != (0x80 | pcp::kOpMap)) {
    std::abort();
  }
  if (pcp::from_wire(pcp::to_wire(r->external_ip)) != r->external_ip) std::abort();
  return 0;
}
