// Collects the lines quorel-proto logs while it lives, through a filter such as
// "quorel_proto::connection=debug". Tests that use it run one capture at a time on one thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"

namespace quorel_proto::testing {

// Swaps the logging dispatcher for one that writes into an in-memory list, and puts the earlier
// one back on destruction. The constructor fills previous_, so captures must end in reverse order
// of their creation. The queries copy or count under the writer's mutex and may run while lines
// are still arriving.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quorel_proto::endpoint=trace") {
    auto cell = std::make_shared<base::log::FilterCell>(base::log::Filter::parse_lenient(filter));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, writer_}}));
    base::log::rebuild_interest();
  }
  ~LogCapture() {
    base::log::swap_dispatcher_for_testing(previous_);
    base::log::rebuild_interest();
  }
  // A copy would restore the same previous dispatcher a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(std::string_view text) const { return count(text) > 0; }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(writer_->mutex);
    std::size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : writer_->lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(writer_->mutex);
    std::vector<std::string> out;
    for (const auto& l : writer_->lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string all() const {
    std::lock_guard lock(writer_->mutex);
    std::string out;
    for (const auto& l : writer_->lines) out += l;
    return out;
  }

 private:
  // write is noexcept, so a failed allocation while storing a line ends the process.
  struct Lines final : base::log::Writer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(std::string_view line) noexcept override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
  };
  // Initialised before the constructor body, which hands it to the dispatcher; shared ownership
  // keeps it alive for whichever lasts longer.
  std::shared_ptr<Lines> writer_ = std::make_shared<Lines>();
  std::shared_ptr<base::log::Dispatcher> previous_;
};

}  // namespace quorel_proto::testing
