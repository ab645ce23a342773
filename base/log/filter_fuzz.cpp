// Filter texts arrive from the local API (SetLogLevel) and the environment: any bytes must parse
// or be refused, and an accepted filter must answer for any target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = base::log::Filter::parse_strict(text)) {
    (void)f->level_for(text);
    (void)f->level_for("tavrine_agent::agent::dns::server");
  } else {
    (void)f.error().display();
  }
  auto lenient = base::log::Filter::parse_lenient(text);
  (void)lenient.level_for(text);
  return 0;
}
