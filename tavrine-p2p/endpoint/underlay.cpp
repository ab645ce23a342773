/*
 * Feeds the rest of the endpoint with underlay snapshots and turns them into dialable host
 * addresses. `Underlay::create` makes the watch, reads once in place and spawns the loop, which
 * sleeps or waits for the change monitor and then calls `read_underlay_snapshot`. That reading
 * goes through the `UnderlaySources` callbacks, so a test can stand in for the host, and it
 * replaces the watched value only when the new one differs. Consumers take copies from the watch,
 * either at once with `subscribe` or on the next change with `next_underlay_change`, and pass them
 * to `compute_host_candidates`.
 */
#include "tavrine-p2p/endpoint/underlay.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "platform/ip_helper.hpp"
#include "runtime/core.hpp"
#include "runtime/time.hpp"

namespace tavrine_p2p::endpoint::underlay {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::underlay";
using util::underlay::NotificationSource;

bool is_loopback_ip(const base::IpAddr& ip) {
  if (ip.is_v4()) return ip.v4().octets[0] == 127;
  base::Ipv6Addr one;
  one.octets[15] = 1;
  return ip.v6() == one;
}

std::expected<std::vector<InterfaceAddressRecord>, std::string> enumerate_system() {
  auto adapters = platform::ip_helper::get_adapters_addresses();
  if (!adapters) return std::unexpected(platform::to_string(adapters.error()));
  std::vector<InterfaceAddressRecord> out;
  for (const auto& a : *adapters) {
    for (const auto& u : a.unicast) {
      // An adapter index of 0 means it has none, so it is carried as an empty optional.
      out.push_back(InterfaceAddressRecord{a.friendly_name, u.address,
                                           a.if_index ? std::optional(a.if_index) : std::nullopt});
    }
  }
  return out;
}

}  // namespace

UnderlaySources UnderlaySources::system() {
  return UnderlaySources{enumerate_system, util::underlay::local_unicast_addresses,
                         windows::udp_binding_from_env_or_route,
                         util::underlay::watch_underlay_changes};
}

std::expected<std::vector<UnderlayInterface>, std::string> read_underlay_interfaces(
    const UnderlaySources& sources) {
  const std::set<base::Ipv6Addr> temporary = sources.temporary_addresses();
  auto records = sources.enumerate();
  if (!records) return std::unexpected(records.error());
  std::vector<UnderlayInterface> out;
  // Maps a name to its place in `out`, not to a pointer, because `push_back` may move the
  // elements. First-seen order is kept, and it matters: snapshot equality compares the lists in
  // order.
  std::map<std::string, std::size_t> position;
  for (const auto& r : *records) {
    const UnderlayAddress addr{r.ip, !r.ip.is_v4() && temporary.contains(r.ip.v6())};
    if (auto it = position.find(r.name); it != position.end()) {
      out[it->second].addresses.push_back(addr);
      continue;
    }
    position.emplace(r.name, out.size());
    out.push_back(
        UnderlayInterface{r.name,
                          {addr},
                          r.index.value_or(0),
                          util::underlay::classify_interface_name(r.name, is_loopback_ip(r.ip))});
  }
  return out;
}

UnderlayReadOutcome read_underlay_snapshot(UnderlaySender& publisher,
                                           const UnderlaySources& sources) {
  // Whatever a source throws ends here as `Failed`; an exception let through would end the
  // observer loop that calls this.
  try {
    auto interfaces = read_underlay_interfaces(sources);
    if (!interfaces) {
      BASE_LOG_DEBUG(kLog, "Failed to read the underlay; the last snapshot stands",
                     base::log::kv("error", interfaces.error()));
      return UnderlayReadOutcome::Failed;
    }
    // Pins are read only after the interfaces succeeded, so a snapshot never pairs new pins with
    // an old interface list.
    UnderlaySnapshot next{std::move(*interfaces), sources.primary()};
    {
      // The inner block releases the borrow before `send_replace` has to write the same cell. An
      // empty cell equals no snapshot, so the first successful reading is published even if it
      // lists no interfaces.
      auto current = publisher.borrow();
      if (*current && **current == next) return UnderlayReadOutcome::Unchanged;
    }
    (void)publisher.send_replace(UnderlayWatch(std::move(next)));
    return UnderlayReadOutcome::Published;
  } catch (...) {
    BASE_LOG_DEBUG(kLog,
                   "The underlay reading panicked; nothing is published and the polling goes on");
    return UnderlayReadOutcome::Failed;
  }
}

runtime::Task<void> underlay_watch_task(std::chrono::nanoseconds period, UnderlaySender publisher,
                                        std::shared_ptr<UnderlaySources> sources) {
  // Without a monitor factory, or when it returns null, the loop runs on the timer alone.
  std::unique_ptr<NotificationSource> monitor = sources->monitor ? sources->monitor() : nullptr;
  enum class Woke { Slept, Notified, Ended };
  for (;;) {
    // A fresh sleep each turn counts the period from the last wake, so a notification also
    // postpones the next timed reading.
    auto sleep = runtime::sleep(period);
    const Woke woke = co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<Woke> {
      // Either branch may go first, so that neither starves the other.
      const bool sleep_first = (base::random_u32() & 1) != 0;
      // With `sleep_first` true, pass 0 polls the sleep and pass 1 the monitor; with false the
      // order flips. Pending is returned only after both were polled, so that each has registered
      // its waker.
      for (int i = 0; i < 2; ++i) {
        if ((i == 0) == sleep_first) {
          if (sleep.poll(cx).is_ready()) return Woke::Slept;
        } else if (monitor) {
          auto n = monitor->poll_next(cx);
          if (n.is_ready()) {
            return *n == NotificationSource::Next::Ended ? Woke::Ended : Woke::Notified;
          }
        }
      }
      return runtime::pending;
    });
    if (woke == Woke::Slept) {
      (void)read_underlay_snapshot(publisher, *sources);
      continue;
    }
    if (woke == Woke::Ended) {
      BASE_LOG_DEBUG(kLog,
                     "The network monitor ended; the underlay is read by polling alone from here");
      monitor.reset();
      continue;
    }
    // The wake consumed one notification; this takes the rest, so ten queued ones cost one
    // reading. Draining has to come before the reading: a change that arrives later stays queued
    // and causes another reading, whereas draining afterwards could discard news of a change the
    // reading missed.
    bool ended = false;
    for (;;) {
      const auto n = monitor->try_next();
      if (n == NotificationSource::Next::Empty) break;
      if (n == NotificationSource::Next::Ended) {
        // The end is only noted here, since the notification that woke the loop still calls for a
        // reading before the monitor is dropped.
        ended = true;
        break;
      }
    }
    (void)read_underlay_snapshot(publisher, *sources);
    if (ended) {
      BASE_LOG_DEBUG(kLog,
                     "The network monitor ended; the underlay is read by polling alone from here");
      monitor.reset();
    }
  }
}

Underlay Underlay::create(UnderlaySources sources) {
  auto [tx, rx] = runtime::watch::channel<UnderlayWatch>(UnderlayWatch());
  auto shared = std::make_shared<UnderlaySources>(std::move(sources));
  (void)read_underlay_snapshot(tx, *shared);
  // The initial snapshot counts as seen, so a receiver copied from this one waits for the next
  // change instead of waking at once.
  rx.mark_unchanged();
  auto task = runtime::spawn(underlay_watch_task(kUnderlayPollPeriod, tx, shared));
  return Underlay(std::move(tx), std::move(rx), std::move(task));
}

Underlay::~Underlay() {
  // The loop has no exit of its own, so it must be aborted with its owner.
  task_.abort();
}

std::optional<UnderlaySnapshot> Underlay::subscribe(const Underlay* underlay) {
  if (!underlay) return std::nullopt;
  return *underlay->receiver_.borrow();
}

// The receiver is held by reference and must outlive the task. Several publications between two
// calls yield just the latest value.
runtime::Task<std::expected<UnderlayWatch, runtime::watch::RecvError>> next_underlay_change(
    UnderlayReceiver& receiver) {
  auto changed = co_await receiver.changed();
  if (!changed) co_return std::unexpected(changed.error());
  co_return UnderlayWatch(*receiver.borrow_and_update());
}

bool is_usable_ipv4(const base::Ipv4Addr& ip) {
  const auto& o = ip.octets;
  if (o[0] == 0 || o[0] == 127 || o[0] >= 224) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (o[0] == 192 && o[1] == 0 && o[2] == 2) return false;
  if (o[0] == 198 && o[1] == 51 && o[2] == 100) return false;
  if (o[0] == 203 && o[1] == 0 && o[2] == 113) return false;
  return true;
}

std::set<base::SocketAddr> compute_host_candidates(const UnderlaySnapshot& snapshot,
                                                   const std::vector<UdpInterfaceBinding>& bindings,
                                                   UdpSocketMode mode, std::uint16_t port) {
  namespace u = util::underlay;
  constexpr std::uint32_t kSkipped = u::kKindLoopbackFlag | u::kKindLo | u::kKindLo0 |
                                     u::kKindTavrinePrefix | u::kKindContainsTavrine;
  std::set<base::SocketAddr> out;
  for (const auto& itf : snapshot.interfaces) {
    if (itf.kinds & kSkipped) continue;
    // An empty list allows every interface; otherwise the name alone is matched and the index is
    // ignored.
    if (!bindings.empty() &&
        std::none_of(bindings.begin(), bindings.end(),
                     [&](const UdpInterfaceBinding& b) { return b.name == itf.name; }))
      continue;
    for (const auto& a : itf.addresses) {
      base::SocketAddr candidate{a.ip, port};
      if (a.ip.is_v4()) {
        if (mode == UdpSocketMode::Ipv6Only || !is_usable_ipv4(a.ip.v4())) continue;
      } else {
        const auto& o = a.ip.v6().octets;
        // Tests fe80::/10: the mask keeps the top two bits of the second byte, so febf:: matches
        // (0xbf & 0xc0 is 0x80) and fec0:: does not.
        const bool link_local = o[0] == 0xfe && (o[1] & 0xc0) == 0x80;
        const bool loopback = a.ip.v6() == base::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
        if (mode == UdpSocketMode::Ipv4Only || link_local || loopback || a.ip.v6().is_v4_mapped())
          continue;
        candidate.scope_id = 0;
      }
      out.insert(candidate);
    }
  }
  return out;
}

}  // namespace tavrine_p2p::endpoint::underlay
