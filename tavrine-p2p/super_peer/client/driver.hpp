// One pass of a super-peer driver and the steps it is made of: event handling, handshake
// outcomes and the connection strategy, the HTTP/3 race, the control-path lifecycle and the
// HTTP/3 paths.
//
// Every step runs on the driver task with the "super peer state" lock held by the caller and
// never waits: what it polls stores the task's waker itself.
#pragma once

#include <string_view>

#include "runtime/poll.hpp"
#include "tavrine-p2p/super_peer/client/state.hpp"

namespace tavrine_p2p::super_peer::client {

inline constexpr std::size_t kSignalChunksPerPass = 64;
inline constexpr std::size_t kEventsPerPass = 64;
inline constexpr Duration kPathStatusRefresh = std::chrono::seconds(5);
inline constexpr Duration kLegSpacing = std::chrono::milliseconds(250);
inline constexpr Duration kHeadStart = std::chrono::milliseconds(250);
inline constexpr Duration kConnectDeadline = std::chrono::seconds(10);
inline constexpr Duration kUpgradeRetry = std::chrono::seconds(10);
inline constexpr Duration kDroppedH3Retry = std::chrono::seconds(30);
inline constexpr Duration kTunnelLimitRetry = std::chrono::seconds(30);
inline constexpr Duration kAdditionalPathsRetry = std::chrono::seconds(10);
inline constexpr Duration kFallbackBackoff = std::chrono::seconds(10);
// An installed HTTP/2 path that stood this long was a success: its end restarts the retry delays.
inline constexpr Duration kH2StablePath = std::chrono::seconds(10);

// min(0.5 s × 2^min(n, 8), 10 s): 0.5, 1, 2, 4, 8, then 10 s.
Duration h2_retry_delay(std::uint32_t n);
// 0.5 s × 2^n, 10 s from n = 5 on.
Duration connect_backoff_delay(std::uint32_t n);

class SuperPeerDriver {
 public:
  SuperPeerDriver(SuperPeerState& s, runtime::Context& cx) : s_(s), cx_(cx) {}

  // One pass; true when the driver has finished (no handle left but its own).
  bool poll();

  // Event handling.
  bool handle_event();
  // Handshake outcomes and the connection strategy.
  bool handle_handshake_outcome();
  void arm_h3_upgrade_retry(std::uint16_t port);

  // HTTP/3 race.
  bool start_parallel_h3();
  void arm_h3_race(std::string connect_addr, std::string_view driver_gone_message);
  void request_h3_connect(Instant now);
  void cancel_losing_legs();
  void abandon_h3_attempt(SuperPeerClientError error);
  void arm_connect_backoff(Duration delay, SuperPeerClientError error, Instant now);
  void drop_h3_path_with_cooldown(std::string_view reason, SuperPeerClientError error);

  // Control path.
  void install_h2_path(H2PathParts parts);
  void install_h3_parts(H3ConnectionParts parts);
  void adopt_h3_connection(H3QuicHandle conn);
  bool start_h2_control_path();
  void drop_h2_path(std::string_view reason);
  void drop_h3_path(std::string_view reason);
  void release_masque_tunnel(ControlPath path);
  void record_h2_error(const SuperPeerClientError& e);
  void record_h3_error(const SuperPeerClientError& e);
  void record_h3_error_text(const SuperPeerClientError& e);

  // HTTP/3 paths.
  void sync_h3_paths();
  void open_additional_paths();
  void update_h3_path_status();
  void track_observed_address(std::uint32_t path_id);
  void publish_observed_addresses();
  void on_observed_address(std::optional<SocketAddr> addr);

 private:
  void apply_endpoint_event(EndpointDriverEvent ev, bool& progress);
  void apply_driver_event(DriverEvent ev, bool& progress);
  void dispatch_offer(bool& progress);
  void on_connect_request_failed(SuperPeerClientError error);
  bool handle_h2_outcome(H2HandshakeOutcome o);
  void handle_h3_outcome(H3HandshakeOutcome o);
  std::optional<std::uint16_t> upgrade_port() const;
  std::optional<std::string> h3_connect_addr() const;
  void after_path_event();

  bool step_path_events();
  bool step_observed_addresses();
  bool step_h3_offer_write();
  bool step_h3_signal_read();
  bool step_h2_connection();
  bool step_h2_signal_read();
  bool step_tunnel_pump();
  bool pump_face(MasqueTunnel& tunnel, TunnelFace& face, bool h3,
                 std::optional<masque::IoError>& face_failure);
  bool step_timers();
  // Hands the decoded items on; the decode error's text when a capsule did not decode.
  std::optional<std::string> handle_signal_items(std::vector<std::uint8_t>& buf,
                                                 std::uint64_t stream_id);
  void drop_h2_after_failure(bool mid_upgrade, std::string_view upgrade_reason,
                             SuperPeerClientError error, std::string_view reason);

  SuperPeerState& s_;
  runtime::Context& cx_;
};

// The SuperPeerClientError of a MASQUE tunnel whose driving ended.
SuperPeerClientError from_masque_driver_error(const masque::TunnelStreamError& e);

}  // namespace tavrine_p2p::super_peer::client
