// Gives the allocator's free pages back to the system once the agent has gone quiet after its
// peers changed. Setting up a peer's connection churns through short-lived buffers, and the
// allocator keeps the pages they leave free; an agent that then idles would hold them for good.
// Trimming walks every arena under its lock, so it runs only after a quiet spell, never per
// packet, and not at all while nothing changes. Changes that go on hold it off for a bounded wait
// only: in a large mesh some peer may always be coming, going or changing its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace tavrine_agent::agent::netif {

// Asks the C allocator to return the free pages of all its arenas.
void give_back_free_pages();

// Holds the C allocator to one arena, unless its environment names a number. Otherwise every
// thread that allocates gets an arena of its own, one per runtime worker, and the idle work that
// runs on any of them keeps free space resident in each (two arenas still held some 5 KiB a peer
// more than one at 50 peers). Nothing allocates per packet, so the arena's lock is not taken on
// the datapath, and the threads' own caches take most of the control plane's small allocations.
// Call before the runtime's threads start.
void limit_allocator_arenas();

class MemoryTrim {
 public:
  // How long nothing must change before the pages go back: the burst of a mesh coming up is over
  // by then. A trim takes well under a millisecond, so even a change every few seconds keeps it
  // cheap.
  static constexpr base::Duration kQuiet = std::chrono::seconds(5);
  // The longest that changes which keep coming hold the pages back after the first of them.
  static constexpr base::Duration kLongest = std::chrono::seconds(30);

  explicit MemoryTrim(std::function<void()> give_back = give_back_free_pages,
                      base::Duration quiet = kQuiet, base::Duration longest = kLongest)
      : give_back_(std::move(give_back)), quiet_(quiet), longest_(longest) {}

  // A peer came or went, or a peer's connection was replaced. Any thread.
  void note_change() noexcept;
  // Runs for as long as the agent does: one trim after each quiet spell that follows changes, or
  // once the longest wait has passed while they go on.
  static runtime::Task<void> run(std::shared_ptr<MemoryTrim> self);

 private:
  std::function<void()> give_back_;
  base::Duration quiet_;
  base::Duration longest_;
  std::atomic<std::uint64_t> changes_{0};
  runtime::Notify changed_;
};

}  // namespace tavrine_agent::agent::netif
