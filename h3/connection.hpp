// The state one HTTP/3 connection shares between its driver, its request senders, its request
// streams and its datagram handles, and the driver of the unidirectional streams (our control
// and QPACK streams, the peer's control and QPACK streams) that both roles run.
//
// Flow: the connection's owner polls the driver (`client::Connection::poll_drive`,
// `server::Connection::poll_accept`) from one task; request streams and datagram handles may be
// polled from other tasks. They meet only in `ConnectionState`, under its mutex, which is never
// held across a call into the transport except `Closer::close`. A connection error found
// anywhere is recorded there first (the first one wins), closes the QUIC connection and wakes
// the driver, whose poll then answers it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h3/error.hpp"
#include "h3/frame.hpp"
#include "h3/qpack.hpp"
#include "h3/settings.hpp"
#include "h3/stream_reader.hpp"
#include "h3/transport.hpp"
#include "runtime/poll.hpp"

namespace h3 {

struct Config {
  // SETTINGS_ENABLE_CONNECT_PROTOCOL: whether we take (server) extended CONNECT requests.
  bool enable_extended_connect = true;
  // SETTINGS_H3_DATAGRAM: whether we take and send HTTP datagrams.
  bool enable_datagram = true;
  // Announced as SETTINGS_MAX_FIELD_SECTION_SIZE; none announces nothing (no limit).
  std::optional<std::uint64_t> max_field_section_size = (std::uint64_t{1} << 62) - 1;
  // A reserved setting, a reserved frame on the control stream and a reserved stream type.
  bool send_grease = true;
  // The largest header block we read, whatever we announced; larger ones close the connection
  // with H3_EXCESSIVE_LOAD. A decoded section may grow to four times this before the same.
  std::uint64_t max_header_block = 65536;
  // Request streams the server reads heads of at once; further streams wait in QUIC.
  std::size_t max_pending_requests = 128;
};

class ConnectionState {
 public:
  ConnectionState(Role role, Config config, std::unique_ptr<transport::Closer> closer);

  Role role() const { return role_; }
  const Config& config() const { return config_; }
  // What our SETTINGS announce.
  Settings local_settings() const;
  // The limit we decode field sections to.
  std::uint64_t max_decoded_section() const;

  // How the connection ended, once it did.
  std::optional<ConnectionError> error() const;
  // Records `e` unless an error was recorded first, wakes the driver; the recorded error.
  ConnectionError record(ConnectionError e);
  // Closes the QUIC connection with `code` and records that, unless it ended already; the
  // recorded error.
  ConnectionError close(std::uint64_t code, std::string reason);
  // A violation of connection scope: the connection is closed with its code.
  ConnectionError close(const Violation& v) { return close(v.code, v.reason); }
  // A stream failure as callers see it: a connection failure carries the recorded error.
  StreamError stream_failure(StreamError e);

  std::optional<Settings> peer_settings() const;
  void set_peer_settings(const Settings& s);
  // The peer's SETTINGS once they arrived, or how the connection ended first; pending (the
  // caller's waker kept) until one of them happens.
  runtime::Poll<std::expected<Settings, ConnectionError>> poll_peer_settings(runtime::Context& cx);
  // The id of the peer's last GOAWAY.
  std::optional<std::uint64_t> goaway_received() const;
  void set_goaway_received(std::uint64_t id);

  Bytes encode(std::int64_t stream_id, std::span<const HeaderField> fields);
  std::expected<std::vector<HeaderField>, Violation> decode(std::int64_t stream_id,
                                                            std::span<const std::uint8_t> block);
  std::expected<void, Violation> read_encoder_stream(std::span<const std::uint8_t> bytes);
  std::expected<void, Violation> read_decoder_stream(std::span<const std::uint8_t> bytes);

  // The driver's task, woken when an error is recorded.
  void set_driver_waker(const runtime::Waker& w);

 private:
  const Role role_;
  const Config config_;
  const std::unique_ptr<transport::Closer> closer_;
  mutable std::mutex mu_;
  std::optional<ConnectionError> error_;   // guarded by mu_
  std::optional<Settings> peer_settings_;  // guarded by mu_
  std::optional<std::uint64_t> goaway_;    // guarded by mu_
  runtime::Waker driver_;                  // guarded by mu_
  std::vector<runtime::Waker> settings_waiters_;  // guarded by mu_
  std::mutex qpack_mu_;
  QpackEncoder encoder_;  // guarded by qpack_mu_
  QpackDecoder decoder_;  // guarded by qpack_mu_
};

// The unidirectional streams of one connection, ours and the peer's.
class Driver {
 public:
  Driver(std::shared_ptr<ConnectionState> state, std::unique_ptr<transport::Connection> conn);
  ~Driver();

  // Opens our control stream (SETTINGS first) and our QPACK encoder and decoder streams; ready
  // once all of it was written. With grease, a reserved stream follows later, when the peer's
  // stream limit allows.
  runtime::Poll<std::expected<void, ConnectionError>> poll_open(runtime::Context& cx);
  // Writes what our control stream owes, takes the peer's unidirectional streams and reads its
  // control and QPACK streams. Ready with the error once the connection ended.
  runtime::Poll<ConnectionError> poll_streams(runtime::Context& cx);
  // Queues a GOAWAY with `id` on our control stream.
  void send_goaway(std::uint64_t id);

  transport::Connection& transport() { return *conn_; }
  const std::shared_ptr<ConnectionState>& state() const { return state_; }

 private:
  struct Incoming;
  // Reads the peer's stream types and hands each stream to its reader; false when a budget ran
  // out (the task was woken to continue).
  std::expected<bool, ConnectionError> poll_incoming(runtime::Context& cx);
  std::expected<bool, ConnectionError> poll_peer_control(runtime::Context& cx);
  std::expected<void, ConnectionError> feed_control(Bytes chunk);
  std::expected<bool, ConnectionError> poll_peer_qpack(runtime::Context& cx, bool encoder);
  std::expected<void, ConnectionError> flush_control(runtime::Context& cx);
  std::expected<void, ConnectionError> poll_grease(runtime::Context& cx);
  // A failure on one of our or the peer's critical streams ends the connection.
  ConnectionError critical_stream_failed(const StreamError& e);

  std::shared_ptr<ConnectionState> state_;
  std::unique_ptr<transport::Connection> conn_;

  // Ours: opened in order by `poll_open`.
  std::size_t opened_ = 0;
  std::unique_ptr<transport::SendStream> control_;
  std::unique_ptr<transport::SendStream> encoder_;
  std::unique_ptr<transport::SendStream> decoder_;
  enum class Grease : std::uint8_t { Unopened, Writing, Done };
  Grease grease_state_ = Grease::Unopened;
  std::unique_ptr<transport::SendStream> grease_;
  bool control_writing_ = false;
  std::deque<WriteBuf> control_queue_;

  // The peer's.
  std::vector<std::unique_ptr<Incoming>> incoming_;
  std::unique_ptr<transport::RecvStream> peer_control_;
  std::optional<ControlStreamReader> control_reader_;
  std::unique_ptr<transport::RecvStream> peer_encoder_;
  std::unique_ptr<transport::RecvStream> peer_decoder_;
};

}  // namespace h3
