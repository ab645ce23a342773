/*
 * Fills the agent's session messages: the hello, the address field, the bounded issue list and the
 * change report. The functions are pure and share no state; the caller keeps the reference report
 * that change_report compares against.
 */
#include "tavrine-controller-api/session.hpp"

namespace tavrine_controller_api::session {

namespace {

// A value that is absent now leaves out unset, just like an unchanged one, so a change report
// cannot say that a field was cleared.
template <class T>
void changed(std::optional<T>& out, const std::optional<T>& ref, const std::optional<T>& now) {
  if (now && now != ref) out = now;
}

}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out, and it exists because s is longer than limit. While it is a
  // continuation byte (10xxxxxx) the cut would split a character, so n steps back to that
  // character's lead byte.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) >> 6) == 2) --n;
  return s.substr(0, n);
}

AgentHello make_agent_hello(BuildId build, std::optional<std::string_view> os_version_override,
                            std::string_view registry_version) {
  std::string_view v = os_version_override ? ip::trim(*os_version_override) : std::string_view();
  return AgentHello{std::move(build), "windows", "amd64",
                    std::string(v.empty() ? registry_version : v)};
}

std::optional<AddressList> local_addresses_field(
    const std::optional<std::vector<ip::IpAddr>>& snapshot) {
  // Too many addresses drop the whole field instead of sending a shortened list; a known but empty
  // snapshot still gives a present, empty list.
  if (!snapshot || snapshot->size() > kMaxLocalAddresses) return std::nullopt;
  AddressList out;
  for (const auto& a : *snapshot) out.addresses.push_back(a.to_string());
  return out;
}

IssueList bound_issues(std::vector<Issue> issues) {
  if (issues.size() > kMaxIssues) issues.resize(kMaxIssues);
  std::size_t budget = kMaxIssueArgsTotal;
  for (auto& issue : issues) {
    for (auto& arg : issue.args) {
      // The budget is shared by all issues in order. A cut is never longer than the budget, so the
      // unsigned subtraction cannot wrap, and at zero the remaining texts become empty but keep
      // their place in args.
      std::string_view cut = utf8_prefix(arg, std::min(kMaxIssueArgBytes, budget));
      budget -= cut.size();
      arg = std::string(cut);
    }
  }
  return IssueList{std::move(issues)};
}

AgentStateReport change_report(const AgentStateReport& ref, const AgentStateReport& now) {
  AgentStateReport out;
  changed(out.field2, ref.field2, now.field2);
  changed(out.field3, ref.field3, now.field3);
  changed(out.field4, ref.field4, now.field4);
  changed(out.field5, ref.field5, now.field5);
  changed(out.local_addresses, ref.local_addresses, now.local_addresses);
  changed(out.field7, ref.field7, now.field7);
  changed(out.field8, ref.field8, now.field8);
  if (!now.field9.empty() && now.field9 != ref.field9) out.field9 = now.field9;
  // The counters go out in every report, compared with nothing: the controller takes them as
  // they stand.
  if (!now.networks.empty()) out.networks = now.networks;
  changed(out.field11, ref.field11, now.field11);
  changed(out.issues, ref.issues, now.issues);
  return out;
}

}  // namespace tavrine_controller_api::session
