/*
 * Works out which domains the system should send to the agent, and brings the DNS server and the
 * system's DNS rule in line with them. desired_dns_domains() collects and normalises the names;
 * reconcile_dns() reads the present rule, picks the service address, updates the server and then
 * removes or rewrites the rule where it differs. The server gets its catalog before the rule is
 * written, so queries are not newly directed to it ahead of its names. Failures in reading or
 * changing the rule end the run early, with the error put into the plan's networks.
 */
#include "tavrine-agent/agent/dns/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/domain_list.hpp"
#include "tavrine-agent/agent/network_state.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::common";

std::string optional_text(const std::optional<Ipv4Addr>& a) {
  return a ? fmt::format("Some({})", a->to_string()) : std::string("None");
}

// The sort has to come first: std::unique drops adjacent duplicates only.
void sorted_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Every network that reports an applied host-name list reports the failure instead.
void record_failure(components::ApplyPlan& plan, const std::string& text) {
  // Networks without an applied list keep the status they have, including an error already there.
  // For the others the value is cleared along with setting the error, so a status does not claim
  // success and failure at once.
  for (auto& [url, st] : plan.network_table) {
    if (!st.applied_state.hostnames.value) continue;
    st.applied_state.hostnames = {std::nullopt, text};
  }
}

}  // namespace

// Two names give ["a.example", "b.example"], an empty list gives []. The names are not escaped;
// the text is for log lines.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

std::string to_string(const DnsDomains& d) {
  return fmt::format("DnsDomains {{ routing: {}, search: {}, hostname: {} }}",
                     quoted_names(d.routing), quoted_names(d.search), quoted_names(d.hostname));
}

DnsDomains desired_dns_domains(const PubKey& node, const Networks& networks,
                               const components::DnsInterceptorSnapshot* interceptor) {
  const std::string fallback(network_state::kDefaultNodeDomain);
  // The default node domain is wanted even with no network at all. A network that has host names
  // but no domain of its own adds it again.
  std::vector<std::string> hostname{fallback};
  for (const auto& [url, st] : networks)
    if (st.desired_state.hostnames.value) hostname.push_back(st.domain.value_or(fallback));

  std::vector<std::string> routing{fallback};
  routing.insert(routing.end(), hostname.begin(), hostname.end());
  std::vector<std::string> search;
  if (interceptor) {
    // Walking the active networks first drops resources whose network is gone or inactive, even
    // when the interceptor snapshot still lists them.
    for (const auto& [url, st] : networks) {
      if (!is_active(st) || !definition_of(st)) continue;
      for (const auto& r : interceptor->client_resources) {
        if (r.network_url != url.href()) continue;
        // A wildcard resource routes the names below its domain.
        std::string_view name = r.domain;
        // "*.svc.example" becomes "svc.example". `name` is a view into the resource, and
        // emplace_back makes the copy that is kept.
        if (name.starts_with("*.")) name.remove_prefix(2);
        routing.emplace_back(name);
      }
    }
  }
  for (const auto& zone : dns_zone_entries(node, networks)) {
    routing.push_back(zone.name);
    if (zone.search_domain) search.push_back(zone.name);
  }
  for (const auto& zone : collect_forward_zones(node, networks)) {
    routing.push_back(zone.domain);
    if (zone.search_domain) search.push_back(zone.domain);
  }
  // The root stands for every name, so all lookups go to the agent while IPv4 traffic leaves
  // through an exit node.
  if (static_split_destination(networks)) routing.push_back(".");

  auto host = normalize_domain_list(hostname, {});
  std::set<std::string> host_set(host.begin(), host.end());
  DnsDomains out;
  out.search = normalize_domain_list(std::move(search), {});
  out.routing = normalize_domain_list(std::move(routing), host_set);
  // Normalising can drop names that a broader entry covers: with "." present, "fwd.example" goes.
  // Search and host-name domains must stay listed in their own right, so both are put back here
  // and below.
  for (const auto& s : out.search)
    if (!std::binary_search(out.routing.begin(), out.routing.end(), s)) out.routing.push_back(s);
  // Restores the order that the binary_search of the next loop depends on, and removes duplicates.
  sorted_unique(out.routing);
  for (const auto& h : host)
    if (!std::binary_search(out.routing.begin(), out.routing.end(), h)) out.routing.push_back(h);
  sorted_unique(out.routing);
  out.hostname = std::move(host);
  return out;
}

// A coroutine that keeps references: the server, settings, node and plan must outlive the task.
// `plan.dns_server_ip` follows the rule step by step, so after an early return it still shows the
// last address that was read or set, or none after a removal.
runtime::Task<void> reconcile_dns(DnsServer& server, SystemDnsSettings& settings,
                                  const PubKey& node, std::optional<ExitDnsSink> exit_dns,
                                  components::ApplyPlan& plan) {
  Networks& networks = plan.network_table;
  DnsDomains desired = desired_dns_domains(node, networks, plan.dns_interceptor.get());
  // Cleared after the lists were merged, so the search names stay in the routing list and still
  // reach the agent.
  if (!settings.supports_search_domains()) desired.search.clear();

  // Set by a removal or write of the rule, and read once at the end to decide on the flush.
  bool changed = false;
  auto current_read = co_await settings.get_dns_server_ip();
  std::optional<Ipv4Addr> current;
  if (!current_read) {
    if (!current_read.error().stale_rule) {
      BASE_LOG_WARN(kLog, "Unable to determine current DNS IP: {}", current_read.error().text);
      record_failure(
          plan, fmt::format("Unable to determine current DNS IP: {}", current_read.error().text));
      co_return;
    }
    // A rule of the agent's own that does not read back (a write that stopped half way): it is
    // removed and written afresh, instead of every later run stopping at it.
    BASE_LOG_WARN(kLog, "Replacing a DNS policy rule that does not read back: {}",
                  current_read.error().text);
    if (auto removed = co_await settings.remove_dns_server(); !removed) {
      BASE_LOG_WARN(kLog, "Unable to remove DNS server IP: {}.", removed.error());
      record_failure(plan, fmt::format("Unable to remove DNS server IP: {}", removed.error()));
      co_return;
    }
    // The removal alone calls for a flush, even if no address is wanted afterwards. `current`
    // stays empty, which makes a wanted address count as not yet set.
    changed = true;
  } else {
    current = *current_read;
  }
  BASE_LOG_TRACE(kLog, "Current DNS IP: {}", optional_text(current));
  plan.dns_server_ip = current;

  auto candidates = dns_service_candidates(networks);
  std::optional<Ipv4Addr> wanted;
  if (current && std::find(candidates.begin(), candidates.end(), *current) != candidates.end())
    wanted = current;
  else if (!candidates.empty())
    wanted = candidates.front();

  if (settings.supports_routing_domains()) {
    // The candidates go along so that the reader can tell the agent's own addresses from foreign
    // servers; forwarding to itself would loop.
    auto system = co_await settings.read_system_dns_servers(
        std::set<Ipv4Addr>(candidates.begin(), candidates.end()));
    server.set_upstream_servers(std::move(system));
  }
  // All candidates, not just the one in the rule. Filled before the steps that change the rule for
  // its address or domains, so a failure there does not leave the set empty.
  plan.dns_service_addresses = std::set<Ipv4Addr>(candidates.begin(), candidates.end());
  // Without a sink the server keeps the one it has.
  if (exit_dns) server.set_exit_dns(std::move(exit_dns));

  bool catalog_changed = false;
  // A failure here is logged but does not end the run: the rule is still reconciled, and the
  // catalog does not count as changed.
  if (auto updated = server.update_catalog(node, networks); !updated) {
    BASE_LOG_WARN(kLog, "Failed to update DNS catalog: {}", updated.error());
  } else {
    catalog_changed = *updated == CatalogUpdate::Changed;
  }

  if (current && (!wanted || *wanted != *current)) {
    BASE_LOG_TRACE(kLog,
                   "Removing DNS server because current IP is not in desired state: "
                   "current_ip={}, desired_ip={}",
                   current->to_string(), optional_text(wanted));
    if (auto removed = co_await settings.remove_dns_server(); !removed) {
      BASE_LOG_WARN(kLog, "Unable to remove DNS server IP: {}.", removed.error());
      record_failure(plan, fmt::format("Unable to remove DNS server IP: {}", removed.error()));
      co_return;
    }
    BASE_LOG_TRACE(kLog, "Successfully removed DNS server.");
    // With `current` empty the block below skips reading the old domains and goes straight to
    // writing. Moving from one network to another thus takes one removal, one write and one flush.
    current.reset();
    plan.dns_server_ip.reset();
    changed = true;
  }

  if (wanted) {
    // Stays empty unless a rule at the wanted address reads back.
    DnsDomains present;
    if (current && *current == *wanted) {
      auto read = co_await settings.get_dns_domains();
      if (!read) {
        if (!read.error().stale_rule) {
          BASE_LOG_WARN(kLog, "Unable to determine current DNS routing domains: {}",
                        read.error().text);
          record_failure(plan, fmt::format("Unable to determine current DNS routing domains: {}",
                                           read.error().text));
          co_return;
        }
        // An unreadable namespace list of the agent's own rule is rewritten below.
        BASE_LOG_WARN(kLog, "Replacing a DNS policy rule that does not read back: {}",
                      read.error().text);
      } else {
        present = *read;
        // The list read back goes through the same normalising and merging as the desired one.
        // Otherwise a mere difference in order or form would look like a change and rewrite the
        // rule on each run.
        std::set<std::string> host_set(desired.hostname.begin(), desired.hostname.end());
        present.search = normalize_domain_list(std::move(present.search), {});
        present.routing = normalize_domain_list(std::move(present.routing), host_set);
        for (const auto& s : present.search)
          if (!std::binary_search(present.routing.begin(), present.routing.end(), s))
            present.routing.push_back(s);
        sorted_unique(present.routing);
        present.hostname.clear();
      }
    }
    // Compares the routing lists, into which the search names were merged. A namespace list that
    // did not read back leaves `present.routing` empty, which differs from a desired list holding
    // the default node domain, so the rule is written again.
    const bool rewrite = !current || *current != *wanted || present.routing != desired.routing;
    if (rewrite) {
      BASE_LOG_TRACE(kLog, "We need to set DNS server to {} with domains {}.", wanted->to_string(),
                     to_string(desired));
      if (auto set = co_await settings.set_dns_server(*wanted, desired); !set) {
        BASE_LOG_WARN(kLog, "Unable to set DNS server IP: {}.", set.error());
        record_failure(plan, fmt::format("Unable to set DNS server IP: {}", set.error()));
        co_return;
      }
      BASE_LOG_TRACE(kLog, "Successfully set DNS server to {}.", wanted->to_string());
      // Updated after the write succeeded; a failed write has returned above with the earlier
      // value in place.
      plan.dns_server_ip = wanted;
      changed = true;
    }
  }

  // One flush covers all changes of the run. A catalog change needs it even with the rule
  // untouched, since the system may hold cached answers from before. A failed flush is logged and
  // leaves the host-name status alone, as the rule itself is in place.
  if (changed || catalog_changed) {
    if (auto flushed = co_await settings.flush_dns_caches(); !flushed)
      BASE_LOG_WARN(kLog, "Unable to flush DNS caches: {}.", flushed.error());
  }
}

}  // namespace tavrine_agent::agent::dns
