// The gateway's ICMP worker. Raw: one blocking-pool thread owns a raw ICMP socket, sends each
// peer's Echo request with a translated identifier (other messages unchanged), and returns the
// target's Echo reply to the peer. PingFallback (no raw socket, or TAVRINE_FORCE_PING_FALLBACK):
// an asynchronous task runs the system ping program for each Echo request, at most 64 at once,
// and answers the peer with a reply made from its own request when the program succeeds.
//
// Flow: the intake queues requests (1024) and rings the raw worker's wake-up, so a request waits
// for no time-out; the shutdown flag stops the worker (and running pings) at its next check.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrine-agent/agent/gateway/userspace/records.hpp"

namespace tavrine_agent::agent::gateway::userspace::icmp {

// `TAVRINE_FORCE_PING_FALLBACK` is exactly "1", "true", "TRUE", "yes" or "YES".
bool force_ping_fallback();

// Errors: "ping binary not found" (forced fallback), "Raw ICMP unavailable ({}) and ping binary
// not found".
std::expected<IcmpWorker, std::string> start_icmp_worker(TunEvents tun_events);

// The fallback worker over the program found among `candidates`; none when there is none.
std::optional<IcmpWorker> start_ping_fallback_worker(
    TunEvents tun_events, std::span<const std::filesystem::path> candidates);

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
