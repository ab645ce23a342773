#include "tavrine-agent/cli/report.hpp"

#include <fmt/format.h>

namespace tavrine_agent::cli {

ErrorReport ErrorReport::context(std::string context) && {
  ErrorReport outer{std::move(context), {}};
  outer.causes.reserve(causes.size() + 1);
  outer.causes.push_back(std::move(message));
  for (auto& c : causes) outer.causes.push_back(std::move(c));
  return outer;
}

std::string render_error_report(const ErrorReport& report) {
  std::string out = fmt::format("Error: {}\n", report.message);
  if (report.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (report.causes.size() == 1) return out + fmt::format("    {}\n", report.causes[0]);
  for (std::size_t i = 0; i < report.causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, report.causes[i]);
  }
  return out;
}

}  // namespace tavrine_agent::cli
