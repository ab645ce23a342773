// The error a command body hands back to the program entry, and how it is printed.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tavrine_agent::cli {

// An error with its chain of causes, outermost first.
struct ErrorReport {
  std::string message;
  std::vector<std::string> causes;

  // This error becomes the first cause of a new one whose message is `context`.
  ErrorReport context(std::string context) &&;
};

using CommandResult = std::expected<void, ErrorReport>;

// "Error: <message>", then, when there are causes, a blank line, "Caused by:" and the causes:
// one cause indented by four blanks; several numbered from 0, right-aligned in five columns.
std::string render_error_report(const ErrorReport& report);

}  // namespace tavrine_agent::cli
