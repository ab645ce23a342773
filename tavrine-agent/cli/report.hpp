// The error a command body hands back to the program entry, and how it is printed.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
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

// Writes the rendered report to standard error; returns the exit status of a failure, 1.
int write_error_report(const ErrorReport& report);

// Writes `text` to `stream` and flushes it. The first failed write to standard output is kept
// for finish_output.
void write_text(std::FILE* stream, std::string_view text);

// The exit status of a command that would end with `status`: a success whose output could not be
// written (a full disk, an I/O error) becomes status 1 with the error on standard error. A reader
// that went away (`| head -1`) leaves the status as it is.
int finish_output(int status);

}  // namespace tavrine_agent::cli
