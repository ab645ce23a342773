// The super peer's answer to CONNECT-UDP: a status and header lines from the input (one
// "name:value" a line, names from a short list so that the checks find them). The checks never
// fail loudly; a bound tunnel is accepted only with status 200 and at least one address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "masque-proto/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kNames[] = {
      "connect-udp-bind", "capsule-protocol", "proxy-public-address", "ecn-dscp-context-id",
      "proxy-quic-forwarding"};
  if (size < 2) return 0;
  masque_proto::ResponseHead head;
  head.status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty()) continue;
    const auto name = kNames[static_cast<std::uint8_t>(line[0]) % std::size(kNames)];
    head.headers.append(std::string(name), std::string(line.substr(1)));
    (void)masque_proto::parse_socket_address_item(line.substr(1));
  }
  if (auto addrs = masque_proto::parse_connect_udp_response_headers(head)) {
    if (head.status != 200 || addrs->empty()) std::abort();
  }
  (void)masque_proto::response_marking_contexts(head);
  (void)masque_proto::fixed_target_response_accepted(head);
  (void)masque_proto::forwarding_acceptance(head);
  return 0;
}
