/*
 * Checks events and waits with real descriptors and threads, then the text and per-thread storage
 * of OS errors. Zero timeouts probe the state without sleeping.
 */
#include "platform/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  auto ev = Event::create(Event::Reset::Manual, false).value();
  EXPECT_FALSE(ev->is_signalled());
  ASSERT_TRUE(ev->set());
  // The counter is now 2; the single reset below must clear both sets.
  ASSERT_TRUE(ev->set());
  WaitObject objs[] = {WaitObject::of(*ev)};
  EXPECT_EQ(wait_any(objs, 0).kind, WaitOutcome::Kind::Signalled);
  EXPECT_EQ(wait_any(objs, 0).kind, WaitOutcome::Kind::Signalled);
  ASSERT_TRUE(ev->reset());
  EXPECT_EQ(wait_any(objs, 0).kind, WaitOutcome::Kind::TimedOut);
}

TEST(Event, AutoResetReleasesOneWait) {
  auto ev = Event::create(Event::Reset::Auto, true).value();
  WaitObject objs[] = {WaitObject::of(*ev)};
  EXPECT_EQ(wait_any(objs, 0).kind, WaitOutcome::Kind::Signalled);
  // The first wait read the counter down to zero, so nothing is left for this one.
  EXPECT_EQ(wait_any(objs, 0).kind, WaitOutcome::Kind::TimedOut);
}

TEST(Event, WaitAnyGivesTheLowestSignalledIndex) {
  auto a = Event::create(Event::Reset::Manual, false).value();
  auto b = Event::create(Event::Reset::Manual, true).value();
  auto c = Event::create(Event::Reset::Manual, true).value();
  WaitObject objs[] = {WaitObject::of(*a), WaitObject::of(*b), WaitObject::of(*c)};
  // Index 0 is unset while 1 and 2 are set, so the answer is 1 at once.
  auto out = wait_any(objs, kInfinite);
  ASSERT_EQ(out.kind, WaitOutcome::Kind::Signalled);
  EXPECT_EQ(out.index, 1u);
}

TEST(Event, SetFromAnotherThreadEndsAnEndlessWait) {
  auto ev = Event::create(Event::Reset::Manual, false).value();
  // Either order passes: a set that comes before the wait leaves the event signalled.
  std::thread t([&] { ASSERT_TRUE(ev->set()); });
  WaitObject objs[] = {WaitObject::of(*ev)};
  EXPECT_EQ(wait_any(objs, kInfinite).kind, WaitOutcome::Kind::Signalled);
  t.join();
}

TEST(Event, BadWaitsFail) {
  EXPECT_EQ(wait_any({}, 0).error.code, kErrorInvalidParameter);
  // Descriptor 1048576 is expected not to be open, so poll marks it POLLNVAL.
  WaitObject closed[] = {WaitObject::readable(1 << 20)};
  EXPECT_EQ(wait_any(closed, 0).kind, WaitOutcome::Kind::Failed);
}

TEST(OsError, TextNamesTheNumberAndTheLinuxCause) {
  EXPECT_EQ(to_string(OsError{kErrorAccessDenied, 0}), "Access is denied. (os error 5)");
  EXPECT_EQ(to_string(OsError::from_errno(EACCES)),
            "Access is denied. (os error 5; Permission denied)");
  set_last_error(kErrorNoMoreItems);
  EXPECT_EQ(OsError::last().code, kErrorNoMoreItems);
  // The last error is kept per thread: a new thread sees 0, not the value set just above.
  std::thread([] { EXPECT_EQ(last_error(), 0u); }).join();
}

}  // namespace
}  // namespace platform
