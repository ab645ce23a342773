/*
 * Renders error chains and makes lost standard output count in the exit status. write_text flushes
 * each text at once, and the errno of the first failure on standard output stays in one
 * process-wide atomic. finish_output reads it, so it has to run after the last write.
 */
#include "tavrine-agent/cli/report.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavrine_agent::cli {
namespace {

std::atomic<int> stdout_failure{0};

void note_stdout_failure() {
  int none = 0;
  // Swaps only while the stored value is still 0, so ENOSPC followed by EIO stays ENOSPC. Since 0
  // means "no failure", an unset errno is stored as EIO.
  stdout_failure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

}  // namespace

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

int write_error_report(const ErrorReport& report) {
  write_text(stderr, render_error_report(report));
  return 1;
}

void write_text(std::FILE* stream, std::string_view text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // fflush stands first in the condition so that it runs even after a short write.
  written = std::fflush(stream) == 0 && written;
  if (!written && stream == stdout) note_stdout_failure();
}

int finish_output(int status) {
  errno = 0;
  if (std::fflush(stdout) != 0) note_stdout_failure();
  int failure = stdout_failure.load();
  // A command that already failed keeps its own status and message.
  if (status != 0 || failure == 0 || failure == EPIPE) return status;
  return write_error_report({"failed to write to standard output", {std::strerror(failure)}});
}

}  // namespace tavrine_agent::cli
