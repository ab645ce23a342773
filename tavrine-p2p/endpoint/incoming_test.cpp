// What an early connection holds while its handshake runs.
#include "tavrine-p2p/endpoint/incoming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine_p2p::endpoint {
namespace {

quorel::Bytes numbered(std::size_t n, std::size_t size) {
  std::string d = std::to_string(n);
  d.resize(std::max(size, d.size()), '.');
  return quorel::Bytes::copy_from(std::string_view(d));
}

std::size_t number_of(const quorel::Bytes& d) {
  return std::stoul(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A client that sends without end while it keeps its handshake open gets the newest of what it
// sent held, in order, within the bound; empty datagrams count too.
TEST(EarlyHold, KeepsTheNewestDatagramsInOrderWithinItsBound) {
  struct Case {
    const char* what;
    std::size_t size, count;
  };
  for (const Case& c : {Case{"full datagrams", 1200, 5000}, Case{"empty ones", 0, 200000}}) {
    SCOPED_TRACE(c.what);
    EarlyHold hold;
    for (std::size_t i = 0; i < c.count; ++i) {
      hold.push(c.size ? numbered(i, c.size) : quorel::Bytes());
      ASSERT_LE(hold.bytes(), EarlyHold::kBytes);
    }
    auto held = std::move(hold).take();
    ASSERT_FALSE(held.empty());
    EXPECT_LT(held.size(), c.count);
    if (c.size) {
      EXPECT_EQ(number_of(held.back()), c.count - 1);
      for (std::size_t i = 1; i < held.size(); ++i)
        ASSERT_EQ(number_of(held[i]), number_of(held[i - 1]) + 1);
    }
  }

  EarlyHold few;
  for (std::size_t i = 0; i < 3; ++i) few.push(numbered(i, 1200));
  auto held = std::move(few).take();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(number_of(held.front()), 0u);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
