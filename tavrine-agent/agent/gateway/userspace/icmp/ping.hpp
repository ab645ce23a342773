// The system ping program as the ICMP fallback: found at a fixed absolute path and started with
// a fixed argument vector, never through a shell or a search of PATH. Blocking; a job thread of
// the blocking pool runs it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tavrine_agent::agent::gateway::userspace::icmp {

// Where the fallback looks for the program, in order.
std::vector<std::filesystem::path> ping_program_candidates();
// The first candidate that is a regular file (links followed); a directory of that name and a
// path whose metadata cannot be read do not count.
std::optional<std::filesystem::path> find_ping_program(
    std::span<const std::filesystem::path> candidates);

// The arguments after the program: one Echo request with the time-out in seconds, numeric.
std::vector<std::string> ping_arguments(std::uint32_t dst, std::chrono::milliseconds timeout);

// Runs the program once against `dst`: true when it exited with 0, false for any other exit, at
// the time-out (it is killed) or once `shutdown` is set; an error when it cannot be started or
// its state cannot be read. Polls it every 50 ms.
std::expected<bool, std::error_code> run_ping(const std::filesystem::path& program,
                                              std::uint32_t dst, std::chrono::nanoseconds timeout,
                                              const std::atomic<bool>& shutdown);

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
