#include "quorel-proto/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorel_proto {
namespace {

// However a reader holds on to a store's bytes, the owner cannot write them until it lets go.
TEST(StoreRef, ExclusiveOnlyOnceEveryOtherHolderLetGo) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const StoreRef&)> hold;
  };
  const Case cases[] = {
      {"a view of the whole", [](const StoreRef& s) { return std::vector{Bytes(s)}; }},
      {"a slice, its parent gone",
       [](const StoreRef& s) { return std::vector{Bytes(s).slice(2, 3)}; }},
      {"a copy of a slice",
       [](const StoreRef& s) {
         Bytes slice = Bytes(s).slice(1, 4);
         return std::vector{slice, slice};
       }},
      {"a view narrowed in place",
       [](const StoreRef& s) {
         Bytes whole(s);
         whole.advance(3);
         return std::vector{std::move(whole).into_slice_ref(whole.span().first(2))};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRef owner(std::vector<std::uint8_t>(8, 1));
    ASSERT_NE(owner.exclusive(), nullptr);
    std::vector<Bytes> held = c.hold(owner);
    EXPECT_EQ(owner.exclusive(), nullptr);
    held.pop_back();
    if (!held.empty()) {
      EXPECT_EQ(owner.exclusive(), nullptr) << "one holder is left";
      held.clear();
    }
    EXPECT_NE(owner.exclusive(), nullptr);
  }
  StoreRef owner(std::vector<std::uint8_t>(8, 1));
  {
    StoreRef copy = owner;
    EXPECT_EQ(owner.exclusive(), nullptr);
    EXPECT_EQ(copy.exclusive(), nullptr);
  }
  EXPECT_NE(owner.exclusive(), nullptr);
  EXPECT_EQ(StoreRef().exclusive(), nullptr);
}

// A received payload handed on as `base::Bytes` reads the store itself, and holds it from the
// owner's refills like any view, after the view it came from is gone.
TEST(StoreRef, APayloadSharedAsBaseBytesHoldsItsStore) {
  StoreRef owner(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  std::optional<Bytes> view = Bytes(owner).slice(1, 4);
  base::Bytes shared = view->share_as_base();
  EXPECT_EQ(shared.span().data(), view->data()) << "no copy";
  view.reset();
  EXPECT_EQ(owner.exclusive(), nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(shared.span().begin(), shared.span().end()),
            (std::vector<std::uint8_t>{2, 3, 4, 5}));
  base::Bytes copy = shared;
  shared = base::Bytes();
  EXPECT_EQ(owner.exclusive(), nullptr) << "one holder is left";
  copy = base::Bytes();
  EXPECT_NE(owner.exclusive(), nullptr);
  EXPECT_TRUE(Bytes().share_as_base().empty());
}

// The owner refills its store as soon as it is exclusive again, while the reader let go on
// another thread with no other hand-off back. The reader never sees a refill under it; under
// ThreadSanitizer, a sole-owner check that does not order the reader's reads before the refill
// is reported as a race.
TEST(StoreRef, AReaderOnAnotherThreadIsDoneBeforeTheOwnerRefills) {
  constexpr int kRounds = 2000;
  constexpr std::size_t kSize = 1200;
  std::mutex mu;
  std::optional<Bytes> handed;  // guarded by mu
  bool done = false;            // guarded by mu
  int read = 0, torn = 0;
  std::thread reader([&] {
    for (;;) {
      std::optional<Bytes> got;
      bool finished = false;
      {
        std::lock_guard lock(mu);
        got.swap(handed);
        finished = done;
      }
      if (!got) {
        if (finished) return;
        std::this_thread::yield();
        continue;
      }
      const std::uint8_t first = (*got)[0];
      if (!std::all_of(got->span().begin(), got->span().end(),
                       [first](std::uint8_t b) { return b == first; }))
        ++torn;
      ++read;
      got.reset();  // the only way back to the owner is the store's count
    }
  });
  StoreRef store(std::vector<std::uint8_t>(kSize, 0));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t>* bytes = nullptr;
    while (!(bytes = store.exclusive())) std::this_thread::yield();
    std::fill(bytes->begin(), bytes->end(), static_cast<std::uint8_t>(round));
    std::lock_guard lock(mu);
    handed.emplace(store);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  reader.join();
  EXPECT_EQ(read, kRounds) << "a view was refilled before its reader took it";
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quorel_proto
