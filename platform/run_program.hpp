// Runs a program by absolute path with an argument vector (no shell) and its standard output and
// error captured together; it gets /dev/null for input.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProgramOutput {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string output;  // trailing line ends dropped
};

// The system's text of an errno value as the program's errors show it: "TEXT (os error N)".
std::string errno_text(int e);

// Errors: the system's text of a failed spawn or wait, in errno_text's form.
std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv);

}  // namespace platform
