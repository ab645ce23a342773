// A packet as the TUN device or a peer hands it over: the header decode every packet goes
// through and the ICMP error written back for it (ICMPv6 for an IPv6 packet). The answer must fit
// its buffer, quote the packet's start and carry valid checksums.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/netif/ipv6.hpp"

namespace ipv4 = tavrine_agent::agent::netif::ipv4;
namespace ipv6 = tavrine_agent::agent::netif::ipv6;

namespace {

void refuse_ipv6(std::span<const std::uint8_t> packet) {
  if (!ipv6::may_answer_with_error(packet)) return;
  ipv6::ErrorBuffer out;
  const std::size_t len = ipv6::build_unreachable(packet, 1, out);
  if (len < 48 || len > out.size() || len != 48 + std::min(packet.size(), out.size() - 48))
    std::abort();
  if (!std::equal(out.begin() + 48, out.begin() + len, packet.begin())) std::abort();
  std::uint32_t sum = 58 + static_cast<std::uint32_t>(len - 40);
  for (std::size_t i = 8; i + 1 < len; i += 2) sum += out[i] << 8 | out[i + 1];
  if (len % 2) sum += out[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  if (sum != 0xffff) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto header = ipv4::decode(packet);
  if (!header) {
    refuse_ipv6(packet);
    return 0;
  }
  if (header->header_len < 20 || header->header_len > 60 || header->header_len > size) std::abort();
  (void)ipv4::format_addr(ipv4::source(packet));
  (void)ipv4::may_answer_with_icmp_error(packet, *header);

  ipv4::IcmpBuffer out;
  const std::uint8_t code = size % 2 ? ipv4::kCodeFragmentationNeeded : ipv4::kCodeHostUnreachable;
  const std::size_t len = ipv4::build_icmp_unreachable(packet, *header, code, 1280, out);
  if (len < 28 || len > out.size()) std::abort();
  const std::span<const std::uint8_t> answer(out.data(), len);
  if (ipv4::decode(answer).value_or(ipv4::ParsedHeader{}).header_len != 20) std::abort();
  if (ipv4::checksum(answer.first(20)) != 0 || ipv4::checksum(answer.subspan(20)) != 0)
    std::abort();
  if (!std::equal(answer.begin() + 28, answer.end(), packet.begin())) std::abort();
  if (ipv4::source(answer) != ipv4::destination(packet) ||
      ipv4::destination(answer) != ipv4::source(packet)) {
    std::abort();
  }
  return 0;
}
