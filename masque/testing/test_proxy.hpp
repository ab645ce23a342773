// A proxy's side of one MASQUE tunnel, built from the protocol codecs, for in-process tests,
// benchmarks and the test super peer: it answers the client's compression and marking capsules,
// registers the client's compressed contexts, and either echoes every datagram back to the
// client as if each target answered with the same bytes, or (relay mode) hands each datagram out
// for its target and wraps what targets send back, under the context the proxy holds for that
// target.
//
// Sans-I/O: feed it the client's stream bytes and HTTP datagrams, take what it sends back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/client/wire.hpp"
#include "masque-proto/recv_buffer.hpp"

namespace masque::testing {

class TestProxy {
 public:
  enum class Answer { Ack, Close, Silence };
  struct Options {
    Answer uncompressed = Answer::Ack;
    // Datagrams travel as HTTP datagrams (HTTP/3) or as DATAGRAM capsules (HTTP/2).
    bool http_datagrams = true;
    // Bytes written right behind the ACK of context 2, in the same output.
    base::Bytes after_uncompressed_ack;
    // Send every datagram back from its target; off, the proxy only counts them.
    bool echo = true;
    // Relay mode: datagrams queue in `to_targets` instead of being echoed.
    bool relay = false;
    // The most compressed contexts the client may register; more are answered with CLOSE.
    std::size_t max_client_contexts = 256;
    // The most datagrams `to_targets` holds; more are dropped (counted).
    std::size_t max_queued = 1024;
    // Keep `capsules_in` and `datagrams_by_context`; a long-lived relay turns it off so that
    // neither grows with what the client sends.
    bool record = true;
  };

  TestProxy() : TestProxy(Options{}) {}
  explicit TestProxy(Options options) : options_(options) {}

  // The client's stream bytes; a capsule that does not decode is recorded in `stream_error`.
  void feed_stream(base::Bytes bytes);
  // One HTTP datagram from the client.
  void feed_datagram(base::Bytes payload);
  // Stream bytes to send to the client (capsules, and DATAGRAM capsules on HTTP/2).
  base::Bytes take_stream_output();
  // HTTP datagrams to send to the client.
  std::deque<base::Bytes>& datagram_output() { return datagrams_out_; }

  // The proxy's own compressed context for a target: COMPRESSION_ASSIGN of the next odd id.
  std::uint64_t assign_context(const base::SocketAddr& target);
  // COMPRESSION_CLOSE of a context of either side.
  void close_context(std::uint64_t context_id);
  // Sends any capsule bytes to the client as they are.
  void send_raw(std::span<const std::uint8_t> bytes);

  // Relay mode: the client's datagrams, each with its target, in arrival order.
  std::deque<masque_proto::client::TunnelDatagram>& to_targets() { return to_targets_; }
  // Relay mode: a datagram `from` a target, wrapped for the client (HTTP datagram or capsule).
  void from_target(const base::SocketAddr& from, base::Bytes payload);

  // What the proxy saw and did.
  std::uint64_t datagrams_in = 0;
  std::uint64_t datagrams_unreadable = 0;
  std::uint64_t datagrams_dropped = 0;  // relay mode: `to_targets` was full
  std::uint64_t contexts_refused = 0;
  std::vector<masque_proto::Capsule> capsules_in;  // every capsule but DATAGRAM
  std::map<std::uint64_t, std::uint64_t> datagrams_by_context;
  std::optional<masque_proto::CapsuleDecodeError> stream_error;
  bool uncompressed_acked = false;

 private:
  void on_capsule(masque_proto::Capsule capsule);
  void on_datagram(base::Bytes payload);
  void send_capsule_bytes(base::Bytes capsule);
  void echo(const masque_proto::client::TunnelDatagram& d);
  void wrap_for_client(const masque_proto::client::TunnelDatagram& d);

  Options options_;
  masque_proto::RecvBuffer recv_;
  base::BytesMut stream_out_;
  std::deque<base::Bytes> datagrams_out_;
  std::deque<masque_proto::client::TunnelDatagram> to_targets_;
  std::map<std::uint64_t, base::SocketAddr> client_contexts_;  // the client's own, acknowledged
  std::map<std::uint64_t, base::SocketAddr> own_contexts_;     // ours (odd)
  std::map<base::SocketAddr, std::uint64_t> own_by_address_;
  std::map<std::uint64_t, std::uint8_t> client_marking_;  // the client's marking id -> ECN
  std::uint64_t next_own_id_ = 1;
};

}  // namespace masque::testing
