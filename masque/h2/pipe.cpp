#include "masque/h2/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace masque::h2 {
namespace {

struct Direction {
  std::mutex mu;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity = 0;
  bool writer_gone = false;
  bool reader_gone = false;
  runtime::Waker reader, writer;
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override {
    {
      std::lock_guard lock(out_->mu);
      out_->writer_gone = true;
      out_->reader.wake_by_ref();
    }
    std::lock_guard lock(in_->mu);
    in_->reader_gone = true;
    in_->writer.wake_by_ref();
  }

  runtime::Poll<IoResult<std::size_t>> poll_read(runtime::Context& cx,
                                                 std::span<std::uint8_t> buf) override {
    std::lock_guard lock(in_->mu);
    if (in_->bytes.empty()) {
      if (in_->writer_gone) return IoResult<std::size_t>(0);
      in_->reader = cx.waker();
      return runtime::pending;
    }
    const std::size_t n = std::min(buf.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, buf.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    in_->writer.wake_by_ref();
    return IoResult<std::size_t>(n);
  }

  runtime::Poll<IoResult<std::size_t>> poll_write(runtime::Context& cx,
                                                  std::span<const std::uint8_t> data) override {
    std::lock_guard lock(out_->mu);
    if (out_->reader_gone) {
      return IoResult<std::size_t>(
          std::unexpected(IoError{IoError::Kind::BrokenPipe, "the pipe's reader is gone"}));
    }
    const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
    if (room == 0) {
      out_->writer = cx.waker();
      return runtime::pending;
    }
    const std::size_t n = std::min(room, data.size());
    out_->bytes.insert(out_->bytes.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(n));
    out_->reader.wake_by_ref();
    return IoResult<std::size_t>(n);
  }

 private:
  std::shared_ptr<Direction> in_, out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_pipe(
    std::size_t capacity) {
  auto a_to_b = std::make_shared<Direction>();
  auto b_to_a = std::make_shared<Direction>();
  a_to_b->capacity = capacity;
  b_to_a->capacity = capacity;
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace masque::h2
