// The controller session: one long-lived bidirectional gRPC stream
// ("/tavrine.controller.v1.ControllerService/Session") over which the controller pushes network
// definitions and update offers, and the agent sends its hello and state reports. One task per
// session reconnects with back-off until its handle goes or the controller rejects the node.
//
// Flow: the task runs on the agent's runtime and talks to the driver only through the handle's
// outbound queue (32 messages; the driver offers its reports without waiting) and the driver's
// event queue (every event stamped with the session's generation). Within one stream the inbound
// messages and the outbound queue are awaited together; an inbound message is handled to the end
// before the next one is read. A stream holds at most 32 messages not yet written to the
// connection and one more that waits for room, so a controller that reads slowly fills the
// outbound queue and the driver drops its reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/ip_addr.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-controller-api/session.hpp"

namespace masque::h2 {
class ByteStream;
}

namespace tavrine_agent::agent::controller_session {

namespace session = tavrine_controller_api::session;

inline constexpr std::size_t kOutboundCapacity = 32;
// Messages a stream holds not yet written to the connection, the hello included.
inline constexpr std::size_t kStreamCapacity = 32;
inline constexpr auto kFirstDelay = std::chrono::milliseconds(800);
inline constexpr auto kMaxDelay = std::chrono::seconds(10);
inline constexpr auto kServedLongEnough = std::chrono::seconds(10);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kHappyEyeballsDelay = std::chrono::milliseconds(300);
// HTTP/2 PING on the connection, also while idle; no ACK in time ends the stream as lost.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
inline constexpr auto kKeepAliveTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kRejected = "controller authentication rejected";

// Dials the addresses in order, each next one once the previous has had 300 ms (at once when it
// failed), and keeps the first that connects: an address that swallows its SYNs costs 300 ms, not
// the whole connect timeout. Fails with the last address's error.
runtime::Task<std::expected<runtime::AsyncFd, std::string>> happy_eyeballs_connect(
    std::vector<base::SocketAddr> addrs);

// 1.7 times the delay, to the nearest nanosecond, at most 10 s: 800ms, 1.36s, 2.312s, 3.9304s,
// 6.68168s, then 10s.
runtime::Duration next_session_backoff(runtime::Duration delay);

// "800ms", "1.36s", "10s": the short notation of a duration.
std::string format_duration(runtime::Duration d);

// The stream's metadata: ("tavrine-pk", the key in hex) and ("authorization", the HMAC-Auth value
// over an empty body at `now`). Fails with the HMAC's display text, "invalid pk: {}" or "invalid
// auth: {}"; and, for a plain http endpoint that is not this machine, with a refusal: the MAC
// would cross the network in clear and could be replayed.
std::expected<std::pair<std::string, std::string>, std::string> session_auth_metadata(
    std::string_view shared_secret, const network::PubKey& node, std::int64_t now,
    std::string_view grpc_url);

// The hello: the build, "windows", "amd64", and the trimmed given text, else this host's version.
session::AgentHello build_agent_hello(const std::optional<std::string>& os_version);
// This host's OS version (the kernel release); none when unknown.
std::optional<std::string> read_os_version();

struct SessionEnd {
  enum class Kind { HandleDropped, AuthRejected, Lost } kind = Kind::Lost;
  std::string reason;                       // Lost
  std::optional<runtime::Duration> served;  // Lost: from establishment, when it was established
};

using OutboundReceiver = runtime::mpsc::Receiver<session::AgentMessage>;

struct ControllerSessionParams {
  std::string grpc_url;
  config::SecretString shared_secret;
  std::optional<std::string> os_version;
  network::PubKey public_key;
  std::uint64_t generation = 0;
  EventSender events;
  // The physical interface to name in the log (and to pin to); none: unpinned.
  std::function<std::optional<std::string>()> interface_name;
  // The handle's guard: cancelled when the handle goes, also while the task sleeps.
  runtime::CancellationToken dropped;
};

// Runs one stream to its end. The production one dials the endpoint; tests pass their own.
using StreamOpener =
    std::function<runtime::Task<SessionEnd>(const ControllerSessionParams&, OutboundReceiver&)>;

// One stream over TCP (TLS for "https://"), HTTP/2 and gRPC. Lost reasons: "invalid gRPC url: {}",
// "tls config failed: {}", "connect failed: {}", "outbound closed before hello", "auth header
// build failed: {}", "stream status {}: {}", "stream ended", "outbound stream closed".
runtime::Task<SessionEnd> open_controller_session(const ControllerSessionParams& params,
                                                  OutboundReceiver& outbound);

// The part of `open_controller_session` over a connection already made (TLS included): HTTP/2
// with the keep-alive above, the hello, the metadata and the call, to the stream's end.
runtime::Task<SessionEnd> run_controller_stream(const ControllerSessionParams& params,
                                                std::unique_ptr<masque::h2::ByteStream> io,
                                                std::string authority, std::string scheme,
                                                OutboundReceiver& outbound);

// The task body: streams with back-off between them, until the handle goes (also during a
// back-off sleep) or the controller rejects the credentials (Rejected sent once, no retry).
// An outage is told to the driver once (Unreachable), again only after a stream lasted 10 s.
runtime::Task<void> run_controller_session(ControllerSessionParams params,
                                           OutboundReceiver outbound, StreamOpener open);

// Starts the task (detached) and returns the driver's handle: dropping it closes the outbound
// queue and ends the task.
driver::ControllerSessionHandle spawn_controller_session(
    driver::ControllerSessionStart start,
    std::function<std::optional<std::string>()> interface_name, StreamOpener open);

// What one inbound message causes: a server hello's offer, a pushed configuration (as
// `known_networks::keep_pushed_configs` reads it), or an update offer.
void handle_controller_message(session::ControllerMessage message, std::uint64_t generation,
                               const EventSender& events);
void handle_update_offer(std::optional<session::UpdateOffer> offer, std::uint64_t generation,
                         const EventSender& events);

}  // namespace tavrine_agent::agent::controller_session
