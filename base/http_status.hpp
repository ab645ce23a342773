// HTTP statuses as the system's texts show them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The status's standard reason phrase; "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long code);
// The code, a blank and its reason phrase: "404 Not Found", "599 <unknown status code>".
std::string http_status_text(long code);

}  // namespace base
