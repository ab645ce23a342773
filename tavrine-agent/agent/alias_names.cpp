#include "tavrine-agent/agent/alias_names.hpp"

#include <algorithm>
#include <utility>

#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::uint16_t kNoError = 0;
constexpr std::uint16_t kNxDomain = 3;

using tavrine_controller_api::normalize_dns_name;

}  // namespace

std::unordered_set<std::string> alias_reachable_names(const std::vector<DnsAnswerRecord>& answers,
                                                      std::string_view start) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& r : answers)
    if (r.type == DnsAnswerRecord::Type::Cname)
      pairs.emplace_back(normalize_dns_name(r.owner), normalize_dns_name(r.target));
  std::unordered_set<std::string> names{std::string(start)};
  for (bool added = !pairs.empty(); added;) {
    added = false;
    for (const auto& [owner, target] : pairs)
      if (names.contains(owner) && names.insert(target).second) added = true;
  }
  return names;
}

std::optional<std::vector<tavrine_controller_api::ip::Ipv4Addr>> gateway_answer_addresses(
    const DecodedDnsMessage& message, std::string_view start) {
  if (!message.response) return std::nullopt;
  auto code = message.full_rcode();
  if (code == kNxDomain) return std::vector<tavrine_controller_api::ip::Ipv4Addr>{};
  if (code != kNoError) return std::nullopt;
  auto names = alias_reachable_names(message.answers, start);
  std::vector<tavrine_controller_api::ip::Ipv4Addr> out;
  for (const auto& r : message.answers)
    if (r.type == DnsAnswerRecord::Type::A && names.contains(normalize_dns_name(r.owner)))
      out.push_back(r.a);
  return out;
}

std::optional<std::uint32_t> gateway_answer_min_ttl(const DecodedDnsMessage& message,
                                                    std::string_view start) {
  if (!message.response) return std::nullopt;
  auto names = alias_reachable_names(message.answers, start);
  std::optional<std::uint32_t> min;
  for (const auto& r : message.answers)
    if (r.type == DnsAnswerRecord::Type::A && names.contains(normalize_dns_name(r.owner)))
      min = std::min(min.value_or(r.ttl), r.ttl);
  return min;
}

}  // namespace tavrine_agent::agent
