// What a support bundle collects at the end of a capture besides the log and the snapshots: the
// host's networking and system as its own tools report them (each command run by absolute path
// with fixed arguments, under a deadline after which it is killed with everything it started),
// the manifest, and the README.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-agent/agent/bundle/archive.hpp"
#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/bundle/sections.hpp"

namespace tavrine_agent::agent::bundle {

struct CaptureItem {
  std::string entry;
  std::string program;  // absolute path
  std::vector<std::string> args;
};

inline constexpr std::chrono::seconds kCommandDeadline{5};

const std::vector<CaptureItem>& network_capture_items();
const std::vector<CaptureItem>& system_capture_items();

// Runs the items one after the other and appends each block ("$ program args", the output, the
// error output, "<exited with exit code: N>", "<timed out after 5s>", "<not available: ...>") to
// its entry. Never fails. Blocks: run it on the blocking pool.
std::vector<Section> run_capture_commands(std::vector<Section> initial,
                                          const std::vector<CaptureItem>& items,
                                          std::chrono::milliseconds deadline = kCommandDeadline);

// The seven lines of system/system.txt before its commands.
std::string write_system_info();

enum class CaptureMode { Continuous, Rolling };

struct BundleManifest {
  SystemTime created_at;
  CaptureMode mode = CaptureMode::Continuous;
  std::uint64_t duration_seconds = 0;
  std::uint64_t elapsed_seconds = 0;
  std::string log_filter;
  SectionSet components;
  std::uint64_t status_snapshots = 0;
  std::uint64_t log_lines = 0;
  std::uint64_t log_write_errors = 0;
  std::optional<std::string> comment;
};

std::string write_manifest_json(const BundleManifest& manifest);
std::string write_bundle_readme(const SectionSet& sections);

}  // namespace tavrine_agent::agent::bundle
