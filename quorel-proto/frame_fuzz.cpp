// Fuzzes the frame iterator: any payload decodes without fault, and every decoded frame
// re-encodes to bytes that decode to the same frame.
#include <cstdint>
#include <cstdlib>

#include "quorel-proto/frame.hpp"
#include "quorel-proto/frame_test_util.hpp"

using namespace quorel_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  frame::Iter it{Bytes(std::vector<std::uint8_t>(data, data + size))};
  for (int n = 0; n < 100000; ++n) {
    auto f = it.next();
    if (!f) break;
    if (!*f) {
      (void)f->error().to_transport_error().to_string();
      continue;
    }
    (void)to_string(**f);
    std::vector<std::uint8_t> again;
    testing::reencode(**f, again);
    frame::Iter it2{Bytes(again)};
    auto g = it2.next();
    if (!g || !*g || !(**g == **f) || it2.next()) std::abort();
  }
  return 0;
}
