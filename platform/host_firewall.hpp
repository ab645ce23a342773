// The host firewall's inbound allow rules for the overlay addresses, shaped after the Windows
// Firewall rule collection: rules are added whole and removed by name, an absent name is no
// failure, and failures carry an HRESULT with its message.
//
// Linux backing: the nftables table `inet tavrine` with the set `addresses` of IPv4 addresses
// and an input chain that accepts traffic to them; each rule is one element of the set, its name
// kept as the element's comment. Calls are synchronous, from any thread, and work in the network
// namespace of the thread that opened the collection.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.hpp"

namespace platform::host_firewall {

inline constexpr std::uint32_t kEFail = 0x80004005;
inline constexpr std::uint32_t kEAccessDenied = 0x80070005;
inline constexpr std::uint32_t kEInvalidArg = 0x80070057;

struct FirewallError {
  std::uint32_t hresult = kEFail;
  std::string message;
  // "{message} (0x80004005)".
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, FirewallError>;

// One inbound allow rule: any protocol, any port, any remote address, all profiles, enabled,
// bound to the local address. Texts must not hold double quotes or control characters.
struct InboundRule {
  std::string name;
  std::string description;
  std::string grouping;
  base::Ipv4Addr local_address;
  friend bool operator==(const InboundRule&, const InboundRule&) = default;
};

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual Result<void> add(const InboundRule& rule) = 0;
  // Removes every rule of that name; none is no failure.
  virtual Result<void> remove(std::string_view name) = 0;
};

// Opens the collection, creating the table, set and chain when they are missing.
Result<std::unique_ptr<RuleSet>> open_rules();

// The same contract in memory, for tests: rules by name, and failures to inject.
class MemoryRuleSet : public RuleSet {
 public:
  Result<void> add(const InboundRule& rule) override;
  Result<void> remove(std::string_view name) override;
  std::map<std::string, InboundRule, std::less<>> rules;
  std::optional<FirewallError> fail_add;
  int adds = 0, removes = 0;
};

}  // namespace platform::host_firewall
