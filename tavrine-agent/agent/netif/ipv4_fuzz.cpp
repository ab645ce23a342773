// A packet as the TUN device or a peer hands it over: the header decode every packet goes
// through and the ICMP error written back for it. The answer must fit its buffer, quote the
// packet's start and carry valid checksums.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace ipv4 = tavrine_agent::agent::netif::ipv4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto header = ipv4::decode(packet);
  if (!header) return 0;
  if (header->header_len < 20 || header->header_len > 60 || header->header_len > size) std::abort();
  (void)ipv4::format_addr(ipv4::source(packet));
  (void)ipv4::may_answer_with_icmp_error(packet, *header);

  ipv4::IcmpBuffer out;
  const std::uint8_t code = size % 2 ? ipv4::kCodeFragmentationNeeded : ipv4::kCodeHostUnreachable;
  const std::size_t len = ipv4::build_icmp_unreachable(packet, *header, code, 1280, out);
  if (len < 28 || len > out.size()) std::abort();
  const std::span<const std::uint8_t> answer(out.data(), len);
  if (ipv4::decode(answer).value_or(ipv4::ParsedHeader{}).header_len != 20) std::abort();
  if (ipv4::checksum(answer.first(20)) != 0 || ipv4::checksum(answer.subspan(20)) != 0) std::abort();
  if (!std::equal(answer.begin() + 28, answer.end(), packet.begin())) std::abort();
  if (ipv4::source(answer) != ipv4::destination(packet) ||
      ipv4::destination(answer) != ipv4::source(packet)) {
    std::abort();
  }
  return 0;
}
