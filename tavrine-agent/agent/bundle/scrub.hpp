// The secrets of this agent in every spelling they can take in a log line, and their removal
// from every text that enters a support bundle ("[REDACTED]" marks each place). Built once at
// the end of a capture from a copy of the live configuration, then moved into the archive job;
// single owner, no lock.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/gateway/redaction.hpp"

namespace tavrine_agent::agent::bundle {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class SecretScrubber {
 public:
  // Adds `text` itself (at least 8 bytes, not yet listed), longest first.
  void insert_secret(std::string_view text) { list_.add_candidate(std::string(text)); }
  // The four Base64 forms and both hexadecimal forms of `bytes`.
  void add_secret_forms(std::span<const std::uint8_t> bytes) { list_.add_encoded_variants(bytes); }
  // The trimmed text, its forms and, for hexadecimal text, the forms of the bytes it encodes.
  void add_secret(std::string_view text) { list_.add_secret(text); }
  const std::vector<std::string>& secrets() const { return list_.strings(); }

 private:
  gateway::SecretRedactions list_;
};

// The node secret key, the controller's shared secret, the bundle upload token and the user
// names and passwords of the network URLs.
SecretScrubber build_bundle_scrubber(const config::AgentConfig& config);

// Every occurrence of every secret, longest first, replaced by "[REDACTED]".
std::string redact_secrets(const SecretScrubber& scrubber, std::string text);

// Appends the text file at `path` to `sink` line by line (invalid UTF-8 replaced), scrubbed. A
// missing file is skipped; other open, read and write errors are returned.
std::expected<void, IoError> copy_file_scrubbed(const std::filesystem::path& path,
                                                const std::function<bool(std::string_view)>& sink,
                                                const SecretScrubber& scrubber);

}  // namespace tavrine_agent::agent::bundle
