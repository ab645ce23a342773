// Feeds arbitrary bytes to the capsule reader as a stream. A capsule or a malformed one consumes
// its bytes; an incomplete or oversized one consumes nothing beyond the skipped capsules before
// it, so asking again gives the same answer with the buffer untouched.
#include <cstdlib>

#include "masque-proto/capsule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using masque_proto::CapsuleDecodeError;
  masque_proto::RecvBuffer buf(base::Bytes::copy_from(std::span(data, size)));
  for (;;) {
    const std::size_t before = buf.size();
    auto c = masque_proto::read_capsule(buf);
    if (c) {
      if (buf.size() >= before) std::abort();
      continue;
    }
    switch (c.error().kind) {
      case CapsuleDecodeError::Kind::UnexpectedEnd:
      case CapsuleDecodeError::Kind::ValueTooLarge: {
        const std::size_t left = buf.size();
        auto again = masque_proto::read_capsule(buf);
        if (again || again.error() != c.error() || buf.size() != left) std::abort();
        return 0;
      }
      case CapsuleDecodeError::Kind::Malformed:
        if (buf.size() >= before || c.error().message().empty()) std::abort();
        continue;
      case CapsuleDecodeError::Kind::UnsupportedType:
        std::abort();  // the reader skips these itself
    }
  }
}
