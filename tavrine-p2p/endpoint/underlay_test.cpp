/*
 * Checks grouping, change detection and the observer loop against a scripted host, without
 * touching real interfaces. `FakeHost` hands out source callbacks that read its fields at call
 * time, so a test edits a field and then triggers a reading. The first two tests call the reading
 * functions directly; the others run the loop on a manual runtime, entered before
 * `Underlay::create` because that spawns on the current one, and drive it with `advance` and
 * `notify`.
 */
#include "tavrine-p2p/endpoint/underlay.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"

namespace tavrine_p2p::endpoint::underlay {
namespace {

using namespace std::chrono_literals;
using util::underlay::NotificationSource;

base::IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Addr{{a, b, c, d}};
}

// A host whose interfaces, pins and change notifications the test sets.
struct FakeHost {
  std::vector<InterfaceAddressRecord> records;
  bool fail = false;
  windows::PrimaryInterfaces primary;
  // Counts attempts, failed ones included.
  std::atomic<int> readings{0};

  // Hands out one queued notification per call and never reports `Ended`, so these tests keep the
  // monitor for the whole run.
  struct Monitor final : NotificationSource {
    FakeHost* host;
    runtime::Poll<Next> poll_next(runtime::Context& cx) override {
      if (host->queued > 0) {
        --host->queued;
        return Next::Notification;
      }
      // The waker is stored only when nothing is queued; `notify` uses it to get the parked loop
      // polled again.
      host->waker = cx.waker();
      return runtime::pending;
    }
    Next try_next() override {
      if (host->queued == 0) return Next::Empty;
      --host->queued;
      return Next::Notification;
    }
  };
  int queued = 0;
  runtime::Waker waker;
  void notify(int n) {
    // The count goes up before the wake, so the poll that follows finds the notifications.
    queued += n;
    waker.wake();
  }

  // The callbacks and the monitor hold a plain pointer to this host, so it must stay in place and
  // outlive the observer. The tests declare it before the `Underlay`, which is therefore destroyed
  // first.
  UnderlaySources sources() {
    return UnderlaySources{
        [this]() -> std::expected<std::vector<InterfaceAddressRecord>, std::string> {
          ++readings;
          if (fail) return std::unexpected(std::string("no table"));
          return records;
        },
        [] { return std::set<base::Ipv6Addr>(); }, [this] { return primary; },
        [this]() -> std::unique_ptr<NotificationSource> {
          auto m = std::make_unique<Monitor>();
          m->host = this;
          return m;
        }};
  }
};

TEST(Underlay, InterfacesGroupByNameInFirstSeenOrder) {
  FakeHost host;
  base::Ipv6Addr temp;
  temp.octets = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  host.records = {{"odd0", v4(127, 0, 0, 1), 1},
                  {"eth0", v4(192, 0, 2, 1), 2},
                  {"odd0", v4(10, 0, 0, 1), 1},
                  {"eth0", temp, 2}};
  auto sources = host.sources();
  sources.temporary_addresses = [temp] { return std::set<base::Ipv6Addr>{temp}; };
  auto r = read_underlay_interfaces(sources);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "odd0");
  EXPECT_EQ((*r)[0].addresses.size(), 2u);
  EXPECT_EQ((*r)[0].kinds & util::underlay::kKindLoopbackFlag, util::underlay::kKindLoopbackFlag);
  EXPECT_EQ((*r)[1].kinds, 0u);
  EXPECT_TRUE((*r)[1].addresses[1].temporary);
  EXPECT_FALSE((*r)[1].addresses[0].temporary);
}

TEST(Underlay, PublishesOnlyWhatChanged) {
  FakeHost host;
  auto sources = host.sources();
  auto [tx, rx] = runtime::watch::channel<UnderlayWatch>(UnderlayWatch());
  host.records = {{"eth0", v4(192, 0, 2, 1), 2}, {"eth0", v4(192, 0, 2, 2), 2}};
  EXPECT_EQ(read_underlay_snapshot(tx, sources), UnderlayReadOutcome::Published);
  // Clears the mark left by the first publication, so `has_changed` below speaks for the second
  // reading alone.
  rx.mark_unchanged();
  EXPECT_EQ(read_underlay_snapshot(tx, sources), UnderlayReadOutcome::Unchanged);
  EXPECT_FALSE(*rx.has_changed());

  std::swap(host.records[0], host.records[1]);  // order alone is a change
  EXPECT_EQ(read_underlay_snapshot(tx, sources), UnderlayReadOutcome::Published);
  host.primary.ipv4 = windows::UdpInterfaceBinding{"eth0", 2};  // the pin alone too
  EXPECT_EQ(read_underlay_snapshot(tx, sources), UnderlayReadOutcome::Published);

  host.fail = true;
  EXPECT_EQ(read_underlay_snapshot(tx, sources), UnderlayReadOutcome::Failed);
  EXPECT_EQ((*rx.borrow())->primary.ipv4->name, "eth0");  // the last snapshot stands
}

TEST(Underlay, NothingUntilTheFirstReadingSucceeds) {
  runtime::ManualRuntime rt;
  auto entered = rt.handle().enter();
  FakeHost host;
  // The reading inside `create` fails and leaves the cell empty.
  host.fail = true;
  auto u = Underlay::create(host.sources());
  EXPECT_FALSE(Underlay::subscribe(&u));
  EXPECT_FALSE(Underlay::subscribe(nullptr));
  host.fail = false;
  host.records = {{"eth0", v4(192, 0, 2, 1), 2}};
  // One full poll period, after which the loop reads again and publishes for the first time.
  rt.advance(10s);
  ASSERT_TRUE(Underlay::subscribe(&u));
  EXPECT_EQ(Underlay::subscribe(&u)->interfaces[0].name, "eth0");
}

TEST(Underlay, ABurstOfNotificationsCostsOneReading) {
  runtime::ManualRuntime rt;
  auto entered = rt.handle().enter();
  FakeHost host;
  host.records = {{"eth0", v4(192, 0, 2, 1), 2}};
  auto u = Underlay::create(host.sources());
  // Lets the loop park, so its monitor has stored a waker before `notify` is called. The baseline
  // is then the single reading made by `create`.
  rt.run_until_stalled();
  const int before = host.readings.load();
  // `poll_next` takes one of the ten and `try_next` drains the other nine before the single
  // reading.
  host.notify(10);
  rt.run_until_stalled();
  EXPECT_EQ(host.readings.load(), before + 1);

  // The period restarts after each reading, and polls alone without notifications.
  rt.advance(9s);
  // Nine seconds after the notified reading the new sleep still has one to go; the next second
  // completes it.
  EXPECT_EQ(host.readings.load(), before + 1);
  rt.advance(1s);
  EXPECT_EQ(host.readings.load(), before + 2);
}

TEST(Underlay, NextChangeYieldsEachPublicationOnce) {
  runtime::ManualRuntime rt;
  auto entered = rt.handle().enter();
  FakeHost host;
  host.records = {{"eth0", v4(192, 0, 2, 1), 2}};
  auto u = Underlay::create(host.sources());
  auto rx = u.receiver();
  // The snapshot from `create` is already marked as seen, so the task has to wait for a real
  // change.
  auto wait = rt.spawn(next_underlay_change(rx));
  rt.advance(10s);  // a reading equal to the last publishes nothing
  EXPECT_FALSE(wait.is_finished());
  // A second address under the same name lengthens the list of eth0, which is enough to make the
  // snapshot differ.
  host.records.push_back({"eth0", v4(192, 0, 2, 7), 2});
  host.notify(1);
  rt.run_until_stalled();
  ASSERT_TRUE(wait.is_finished());
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::underlay
