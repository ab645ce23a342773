// A relayed datagram's payload from the super peer: the context id, then the IP version, address,
// port and UDP payload. Whatever parses must keep the input's tail as its payload and come out
// the same after being wrapped anew (an IPv4-mapped address is wrapped as IPv4 on the way).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "masque-proto/capsule.hpp"
#include "masque-proto/client/wire.hpp"

namespace mc = masque_proto::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (!masque_proto::read_varint(in)) return 0;
  const std::uint8_t ecn = data[size - 1] & 3;
  auto parsed = mc::parse_bound_udp_payload(base::Bytes::copy_from(in), ecn);
  if (!parsed) return 0;
  if (parsed->payload.size() > in.size() || parsed->ecn != ecn) std::abort();
  const auto tail = in.subspan(in.size() - parsed->payload.size());
  if (!std::ranges::equal(parsed->payload.span(), tail)) std::abort();

  auto again = mc::encode_bound_udp_payload(2, parsed->addr, parsed->payload.span());
  if (!again) std::abort();
  std::span<const std::uint8_t> rest = again->span();
  if (masque_proto::read_varint(rest) != 2) std::abort();
  auto reparsed = mc::parse_bound_udp_payload(base::Bytes::copy_from(rest), ecn);
  if (!reparsed || reparsed->payload != parsed->payload ||
      reparsed->addr.port != parsed->addr.port) {
    std::abort();
  }
  auto third = mc::encode_bound_udp_payload(2, reparsed->addr, reparsed->payload.span());
  if (!third || *third != *again) std::abort();
  return 0;
}
