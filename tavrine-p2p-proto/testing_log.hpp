// Test helper: collects the lines logged while it lives, at every level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"

namespace tavrine_p2p_proto::testing {

// Puts its own dispatcher in place and restores the previous one when destroyed, so overlapping
// captures must end in the reverse order of their creation.
class LogCapture {
 public:
  // `filter` has to be one that parse_strict accepts, since the result is dereferenced at once.
  explicit LogCapture(std::string_view filter = "trace") {
    cell_ = std::make_shared<base::log::FilterCell>(*base::log::Filter::parse_strict(filter));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell_, writer_}}));
  }
  ~LogCapture() { base::log::swap_dispatcher_for_testing(previous_); }

  // Returns a copy taken under the writer's lock, so the caller can walk it while other threads
  // keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(writer_->mutex);
    return writer_->lines;
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Memory : base::log::Writer {
    void write(std::string_view line) noexcept override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<base::log::FilterCell> cell_;
  // Initialized before the constructor body, which passes it to the dispatcher; shared ownership
  // lets either side outlive the other.
  std::shared_ptr<Memory> writer_ = std::make_shared<Memory>();
  std::shared_ptr<base::log::Dispatcher> previous_;
};

}  // namespace tavrine_p2p_proto::testing
