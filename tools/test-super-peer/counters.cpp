#include "tools/test-super-peer/counters.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace test_super_peer {

std::string Counters::to_json() const {
  std::string out = "{";
  bool first = true;
#define TEST_SUPER_PEER_JSON(name)                                         \
  out += fmt::format("{}\"{}\":{}", first ? "" : ",", #name, name.load()); \
  first = false;
  TEST_SUPER_PEER_COUNTERS(TEST_SUPER_PEER_JSON)
#undef TEST_SUPER_PEER_JSON
  out += "}\n";
  return out;
}

bool write_counters(const Counters& c, const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  const std::string text = c.to_json();
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace test_super_peer
