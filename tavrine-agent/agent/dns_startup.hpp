// Start-up clean-up of DNS state that an unclean stop left behind: a name-resolution policy rule
// still pointing the overlay domain at a DNS server that does not run yet. When one is removed,
// the system's DNS policies are refreshed and its DNS cache flushed.
//
// Runs on the start's task; the refresh and the flush program run on the blocking pool. No lock.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/dns_platform.hpp"

namespace tavrine_agent::agent {

// Errors: the rule removal's own text, "DNS policy refresh task failed: {}", "DNS policy
// refresh failed: {}", "Failed to spawn ipconfig: {}", "ipconfig /flushdns failed with status
// {}: {}". The start logs the error and goes on.
runtime::Task<std::expected<void, std::string>> clean_unclean_dns_startup_state(
    std::shared_ptr<components::DnsPlatform> platform);

// "exit code: {}" in decimal, or in hexadecimal after "0x" for a code negative as i32.
std::string exit_status_text(int code);

}  // namespace tavrine_agent::agent
