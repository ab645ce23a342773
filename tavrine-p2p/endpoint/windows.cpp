/*
 * Decides which interface the underlay sockets are pinned to, separately for IPv4 and IPv6. A
 * value from the environment comes first: it is trimmed, then taken as an interface index or
 * looked up as an adapter name. If that gives nothing, each family's forwarding table is filtered
 * to default routes, every route is joined with its adapter and interface metric, and the cheapest
 * eligible one wins. A failed system call is logged and leaves fewer entries or no pin, not an
 * error for the caller. Nothing is cached, so every call reflects the tables at that moment.
 */
#include "tavrine-p2p/endpoint/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log/log.hpp"
#include "tavrine-p2p/util/underlay.hpp"

namespace tavrine_p2p::endpoint::windows {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::windows";
namespace ih = platform::ip_helper;

// U+2000 to U+200A are covered by the range in the default branch. The zero-width space U+200B is
// not white space here and stays in the text.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 code point at `i`; none when malformed.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length; a stray continuation byte or anything from 0xF8 up
  // gives 0 and is refused below, as is a sequence cut off by the end of the text.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  // The mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C2 A0
  // this leaves 2, and the loop makes it (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) return std::nullopt;
    c = (c << 6) | (cb & 0x3F);
  }
  return std::pair{c, len};
}

// Trims Unicode white space; none when the text is not valid UTF-8.
std::optional<std::string_view> trim_unicode(std::string_view s) {
  // Code point boundaries are collected first, so that trimming from the end cannot split a
  // character. One malformed byte anywhere rejects the whole text, not just the part around it.
  std::vector<std::pair<std::size_t, std::size_t>> cps;  // offset, length
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (!d) return std::nullopt;
    cps.emplace_back(i, d->second);
    i += d->second;
  }
  std::size_t b = 0, e = cps.size();
  auto space_at = [&](std::size_t k) {
    return is_unicode_space(decode_at(s, cps[k].first)->first);
  };
  while (b < e && space_at(b)) ++b;
  while (e > b && space_at(e - 1)) --e;
  // Empty or all-blank text gives an empty view, which differs from none for malformed text. It
  // also keeps `e - 1` below from wrapping when there are no code points.
  if (b == e) return std::string_view();
  // The result points into `s`, which must outlive it. For " en0 " the kept points are 1 to 3, so
  // the length is 3 + 1 - 1 = 3.
  return s.substr(cps[b].first, cps[e - 1].first + cps[e - 1].second - cps[b].first);
}

// Only A to Z are folded; bytes of non-ASCII letters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Orders by name, then by index, where a missing index sorts before any number.
std::strong_ordering operator<=>(const UdpInterfaceBinding& a, const UdpInterfaceBinding& b) {
  if (auto c = a.name.compare(b.name); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.index <=> b.index;
}

std::string to_string(const UdpInterfaceBinding& b) {
  return b.index ? fmt::format("UdpInterfaceBinding {{ name: \"{}\", index: Some({}) }}", b.name,
                               *b.index)
                 : fmt::format("UdpInterfaceBinding {{ name: \"{}\", index: None }}", b.name);
}

// Accepts decimal digits with at most one leading plus, in the range 1 to 4294967295. "+7" gives
// 7; "+", "0", "7a" and "4294967296" give none.
std::optional<std::uint32_t> parse_interface_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` fits 32 bits before the next multiplication and the 64-bit
    // value cannot overflow, however long the text.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

PrimaryInterfaces udp_binding_from_env_or_route() {
  const char* v = std::getenv("TAVRINE_UDP_BOUND_IF");
  return udp_binding_from_value(v ? std::optional<std::string>(v) : std::nullopt);
}

PrimaryInterfaces udp_binding_from_value(const std::optional<std::string>& env_value) {
  std::optional<UdpInterfaceBinding> env;
  if (env_value) {
    if (auto trimmed = trim_unicode(*env_value); trimmed && !trimmed->empty()) {
      // A number is tried before a name, so "12" means index 12 even if an adapter is called that.
      // The index is not looked up in the adapter table, and the binding's name is the text as
      // typed.
      if (auto index = parse_interface_index(*trimmed)) {
        env = UdpInterfaceBinding{std::string(*trimmed), *index};
      } else {
        env = read_windows_interface_table(*trimmed);
      }
    }
  }
  // A pin from the environment serves both families; the routes are then not consulted at all.
  if (env) return PrimaryInterfaces{env, env};
  return PrimaryInterfaces{default_route_binding(ih::AddressFamily::Inet),
                           default_route_binding(ih::AddressFamily::Inet6)};
}

std::optional<UdpInterfaceBinding> read_windows_interface_table(std::string_view name) {
  auto table = ih::get_adapters_addresses();
  if (!table) {
    BASE_LOG_DEBUG(kLog, "Failed to read the Windows interface table",
                   base::log::kv("error", platform::to_string(table.error())));
    return std::nullopt;
  }
  for (const auto& row : *table) {
    if (!equal_ignoring_ascii_case(row.friendly_name, name)) continue;
    // The first row with a matching name decides: without an index the search stops instead of
    // trying later rows. A hit returns the table's spelling of the name, not the caller's.
    if (row.if_index == 0) return std::nullopt;
    return UdpInterfaceBinding{row.friendly_name, row.if_index};
  }
  return std::nullopt;
}

std::vector<DefaultRouteEntry> collect_default_routes(const std::vector<ih::IpForwardRow>& table,
                                                      ih::AddressFamily family) {
  std::vector<DefaultRouteEntry> out;
  for (const auto& row : table) {
    // A prefix length of 0 is what makes a route the default one.
    if (row.prefix_length != 0 || ih::family_of(row.destination) != family) continue;
    if (row.type != ih::RouteType::Unicast || row.if_index == 0) continue;
    out.push_back(DefaultRouteEntry{row.luid, row.if_index, row.metric});
  }
  return out;
}

std::optional<DefaultRouteInterface> interface_entry_for_route(ih::AddressFamily family,
                                                               const DefaultRouteEntry& route) {
  auto adapters = ih::get_adapters_addresses();
  // Points into `adapters`, which therefore has to live until the result is built.
  const ih::AdapterAddresses* adapter = nullptr;
  if (adapters) {
    for (const auto& a : *adapters) {
      if (a.if_index == route.index) adapter = &a;
    }
  }
  if (!adapter) {
    BASE_LOG_TRACE(
        kLog, "No interface entry for a default route; skipping the route",
        base::log::kv("error", adapters ? std::string("The system cannot find the file specified.")
                                        : platform::to_string(adapters.error())));
    return std::nullopt;
  }
  // The interface metric is asked for per family, as one adapter can have different values for
  // IPv4 and IPv6.
  auto ip_if = ih::get_ip_interface_entry(family, route.index);
  if (!ip_if) {
    BASE_LOG_TRACE(kLog, "No IP interface entry for a default route; skipping the route",
                   base::log::kv("error", platform::to_string(ip_if.error())));
    return std::nullopt;
  }
  return DefaultRouteInterface{adapter->friendly_name, route.index,      route.metric,
                               ip_if->metric,          adapter->if_type, adapter->oper_up};
}

std::vector<DefaultRouteInterface> default_route_interfaces(ih::AddressFamily family) {
  auto table = ih::get_ip_forward_table(family);
  if (!table) {
    BASE_LOG_DEBUG(kLog,
                   "Failed to read the Windows IP forwarding table; the underlay socket stays "
                   "unpinned",
                   base::log::kv("family", static_cast<std::uint16_t>(family)),
                   base::log::kv("error", platform::to_string(table.error())));
    return {};
  }
  std::vector<DefaultRouteInterface> out;
  for (const auto& r : collect_default_routes(*table, family)) {
    // A route whose interface cannot be resolved is dropped alone; the others still compete.
    if (auto i = interface_entry_for_route(family, r)) out.push_back(std::move(*i));
  }
  return out;
}

bool eligible_route_interface(const DefaultRouteInterface& i) {
  if (i.index == 0 || !i.oper_up || i.name.empty()) return false;
  if (i.if_type == ih::kIfTypeSoftwareLoopback || i.if_type == ih::kIfTypeTunnel) return false;
  // Loopback was already judged by interface type, so `false` is passed and the name alone is
  // classified.
  return (util::underlay::classify_interface_name(i.name, false) &
          util::underlay::kSubstringKinds) == 0;
}

std::optional<UdpInterfaceBinding> pick_route_interface(
    const std::vector<DefaultRouteInterface>& entries) {
  const DefaultRouteInterface* best = nullptr;
  std::uint64_t best_metric = 0;
  for (const auto& e : entries) {
    if (!eligible_route_interface(e)) continue;
    // Added in 64 bits and capped at the 32-bit maximum. In 32 bits, 4294967295 + 10 would wrap to
    // 9 and make the worst route look the best.
    const std::uint64_t m =
        std::min<std::uint64_t>(std::uint64_t{e.route_metric} + e.interface_metric,
                                std::numeric_limits<std::uint32_t>::max());
    // The lowest sum wins, not the lowest route metric: 35 + 5 = 40 beats 30 + 25 = 55. Ties go to
    // the lower index, so the order of table rows cannot change the choice and make an otherwise
    // equal snapshot look new.
    if (!best || m < best_metric || (m == best_metric && e.index < best->index)) {
      best = &e;
      best_metric = m;
    }
  }
  if (!best) return std::nullopt;
  return UdpInterfaceBinding{best->name, best->index};
}

std::optional<UdpInterfaceBinding> default_route_binding(ih::AddressFamily family) {
  return pick_route_interface(default_route_interfaces(family));
}

void normalise_bindings(std::vector<UdpInterfaceBinding>& list) {
  // `std::unique` removes only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace tavrine_p2p::endpoint::windows
