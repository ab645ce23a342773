// Which records of a gateway's DNS answer count for the name a client asked about: address
// records owned by that name or by a name it reaches through the answer's alias (CNAME) records.
// Pure functions of a decoded message; no state, no failure, no logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent {

// One answer record as the DNS message reader delivers it. Only A and CNAME data are read.
struct DnsAnswerRecord {
  enum class Type : std::uint16_t { A = 1, Cname = 5, Aaaa = 28, Other = 0 };
  std::string owner;  // as the reader wrote it, before normalization
  Type type = Type::Other;
  std::uint32_t ttl = 0;
  tavrine_controller_api::ip::Ipv4Addr a;  // for A
  std::string target;                      // for CNAME
};

struct DecodedDnsMessage {
  bool response = false;        // the QR flag
  std::uint8_t rcode = 0;       // the header's 4 bits
  std::uint8_t edns_upper = 0;  // the OPT record's upper 8 bits, 0 without OPT
  std::vector<DnsAnswerRecord> answers;
  // The header's code extended by the OPT record's bits.
  std::uint16_t full_rcode() const {
    return static_cast<std::uint16_t>((std::uint16_t{edns_upper} << 4) | (rcode & 0x0f));
  }
};

// The start name (taken as given) and every name it reaches through the answer's aliases.
std::unordered_set<std::string> alias_reachable_names(const std::vector<DnsAnswerRecord>& answers,
                                                      std::string_view start);

// None for a query, or a code other than NoError and NXDomain; empty for NXDomain; else the
// addresses of the A records owned by a reachable name, in answer order (repeats kept).
std::optional<std::vector<tavrine_controller_api::ip::Ipv4Addr>> gateway_answer_addresses(
    const DecodedDnsMessage& message, std::string_view start);

// The smallest TTL of the A records owned by a reachable name; none for a query or when there is
// no such record. The response code is not looked at.
std::optional<std::uint32_t> gateway_answer_min_ttl(const DecodedDnsMessage& message,
                                                    std::string_view start);

}  // namespace tavrine_agent::agent
