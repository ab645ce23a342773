// When each non-wildcard domain resource is to be resolved again by the interceptor itself:
// after the TTL of its last answer with addresses (plus a fixed per-resource spread of up to a
// tenth), and, while its gateway does not answer, after 5, 10, 20 ... up to 300 s.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"

namespace tavrine_agent::agent {

// The client port of the interceptor's own queries.
inline constexpr std::uint16_t kSelfIssuedPort = 53535;

// A resource's identity across snapshots, pending queries and the schedule.
struct ClientDnsResourceKey {
  std::string network_url;
  std::uint32_t client_ip = 0;
  network::PubKey gateway;
  std::uint32_t gateway_ip = 0;
  std::string name;  // the pattern's name, without the wildcard label
  bool wildcard = false;
  friend auto operator<=>(const ClientDnsResourceKey&, const ClientDnsResourceKey&) = default;

  static ClientDnsResourceKey of(const components::ClientResource& r);
};

struct ScheduleEntry {
  runtime::Instant due;
  std::uint32_t attempts = 0;  // own queries since the last answer with addresses
  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

enum class RenewalReason { Appeared, TtlExpired };
std::string_view renewal_reason_text(RenewalReason why);

// The delay after the `attempts`-th unanswered query of the interceptor's own (from 1).
runtime::Duration retry_delay(std::uint32_t attempts);
// The delay after an answer whose smallest A record TTL is `ttl_seconds`: clamped to 5..3600 s,
// plus the resource's own fraction of a tenth of that.
runtime::Duration renewal_delay(const ClientDnsResourceKey& key, std::uint64_t ttl_seconds);
// The first transaction ID candidate of an own query for `domain`; the same for every call.
std::uint16_t self_issued_id(std::string_view domain);

struct ResolutionSchedule {
  std::map<ClientDnsResourceKey, ScheduleEntry> entries;
  std::optional<runtime::Instant> next_due() const;
};

}  // namespace tavrine_agent::agent
