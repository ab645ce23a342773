#include "tavrine-agent/agent/dns_interceptor_renewal.hpp"

#include <algorithm>

#include "base/siphash.hpp"

namespace tavrine_agent::agent {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kFirstRetry = 5s;
constexpr runtime::Duration kLongestRetry = 300s;

void write_ipv4(base::SipHasher13& h, std::uint32_t ip) {
  const std::uint8_t octets[4] = {
      static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
      static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
  h.write(octets);
}

}  // namespace

ClientDnsResourceKey ClientDnsResourceKey::of(const components::ClientResource& r) {
  return {r.network_url, r.client_ip, r.gateway, r.gateway_ip, r.pattern_name, r.wildcard};
}

std::string_view renewal_reason_text(RenewalReason why) {
  return why == RenewalReason::Appeared ? "it appeared in the configuration"
                                        : "the record TTL of its last answer ran out";
}

runtime::Duration retry_delay(std::uint32_t attempts) {
  // 5 s doubled per attempt, capped at 300 s (reached with the seventh).
  const std::uint32_t doublings = attempts == 0 ? 0 : attempts - 1;
  return doublings >= 6 ? kLongestRetry : kFirstRetry * (1u << doublings);
}

runtime::Duration renewal_delay(const ClientDnsResourceKey& key, std::uint64_t ttl_seconds) {
  const std::uint64_t base = std::clamp<std::uint64_t>(ttl_seconds, 5, 3600);
  // Each resource renews at its own point of the tenth after the TTL, so resources answered
  // together do not all come due at one instant.
  base::SipHasher13 h;
  h.write(key.network_url);
  h.write_u8(0xff);
  write_ipv4(h, key.client_ip);
  h.write_u64_le(32);
  h.write(key.gateway.bytes());
  write_ipv4(h, key.gateway_ip);
  h.write(key.name);
  h.write_u8(0xff);
  h.write_u8(key.wildcard ? 1 : 0);
  const auto fraction = static_cast<std::uint32_t>(h.finish());
  const std::uint64_t tenth_ns = base * 100'000'000ull;
  const auto spread = static_cast<std::uint64_t>(static_cast<unsigned __int128>(tenth_ns) *
                                                 fraction / 0xffffffffull);
  return std::chrono::seconds(base) + std::chrono::nanoseconds(spread);
}

std::uint16_t self_issued_id(std::string_view domain) {
  base::SipHasher13 h;
  h.write(domain);
  h.write_u8(0xff);
  return static_cast<std::uint16_t>(h.finish());
}

std::optional<runtime::Instant> ResolutionSchedule::next_due() const {
  std::optional<runtime::Instant> best;
  for (const auto& [key, entry] : entries)
    if (!best || entry.due < *best) best = entry.due;
  return best;
}

}  // namespace tavrine_agent::agent
