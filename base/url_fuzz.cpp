// Any bytes either fail to parse or give a URL whose href parses back to itself, alone and as a
// reference against a hierarchical and an opaque base.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

void check_fixed_point(const std::expected<base::Url, base::UrlError>& url) {
  if (!url) return;
  const auto again = base::Url::parse(url->href());
  if (!again || again->href() != url->href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_fixed_point(base::Url::parse(input));
  static const auto http_base = base::Url::parse("https://u:p@h:8443/a/b/c?q#f");
  static const auto file_base = base::Url::parse("file:///C:/a/b");
  static const auto other_base = base::Url::parse("foo://h/a/b");
  check_fixed_point(http_base->join(input));
  check_fixed_point(file_base->join(input));
  check_fixed_point(other_base->join(input));
  return 0;
}
