// The host firewall's inbound allow rules for the overlay addresses, shaped after the Windows
// Firewall rule collection: rules are added whole and removed by name, an absent name is no
// failure, and failures carry an HRESULT with its message.
//
// Linux backing. A host's own firewall decides on its own which traffic it lets in: an accept in
// a table of ours would not be final for the host's base chains on the same hook. So a rule
// takes effect where the host's firewall lives:
// - every input base chain of the host's own tables (families ip and inet: nftables rulesets,
//   ufw and other iptables-nft users alike) gets an accept at its head, in its own table, for
//   the rule's address arriving on the overlay interface, the rule's name as its comment;
// - where firewalld runs (its name on the system bus), the overlay interface joins its zone
//   "trusted" while the interface carries a rule, or, when the interface is already in another
//   zone, that zone gets a rich rule accepting the address; firewalld's own tables are left to
//   it.
// The rules themselves are kept in the table `inet tavrine` (set `rules`: interface and address,
// the name as the element's comment), which exists only while it holds one: once the last rule
// goes, nothing of ours is left in the host's ruleset. Calls are synchronous, from any thread,
// and work in the network namespace of the thread that opened the collection.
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
// bound to the local address and to the overlay interface it arrives on. Texts must not hold
// double quotes or control characters; the interface name must be a valid one.
struct InboundRule {
  std::string name;
  std::string description;
  std::string grouping;
  base::Ipv4Addr local_address;
  std::string interface_name;
  friend bool operator==(const InboundRule&, const InboundRule&) = default;
};

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual Result<void> add(const InboundRule& rule) = 0;
  // Removes every rule of that name; none is no failure.
  virtual Result<void> remove(std::string_view name) = 0;
  // Removes every rule of this program's, also those an earlier run left behind when it ended
  // without removing them.
  virtual Result<void> clear() = 0;
};

// Opens the collection (firewalld's where it runs). Nothing in the host's ruleset changes until
// a rule is added.
Result<std::unique_ptr<RuleSet>> open_rules();

// The same contract in memory, for tests: rules by name, and failures to inject.
class MemoryRuleSet : public RuleSet {
 public:
  Result<void> add(const InboundRule& rule) override;
  Result<void> remove(std::string_view name) override;
  Result<void> clear() override;
  std::map<std::string, InboundRule, std::less<>> rules;
  std::optional<FirewallError> fail_add;
  int adds = 0, removes = 0, clears = 0;
};

}  // namespace platform::host_firewall
