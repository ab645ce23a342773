// The client side of gRPC over one HTTP/2 connection, without I/O: start calls, queue request
// messages, feed the bytes read from the server, take the bytes to write, and read each call's
// events (response head, messages, final status).
//
// One thread drives a session; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/table.hpp"

namespace rpc::grpc {

// HTTP/2 keep-alive of a connection: a PING every `interval` (counted from the last one sent),
// and the connection is dead once a PING's ACK has not come within `timeout`. A peer that still
// holds the TCP connection open but no longer runs its HTTP/2 layer is only found this way.
struct KeepAlive {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds timeout;
  bool while_idle = true;  // also while no call is open
};

struct ClientEvent {
  enum class Kind { Headers, Message, Finished } kind;
  Metadata headers;                   // Headers
  std::vector<std::uint8_t> message;  // Message: the encoded message
  Status status;                      // Finished
};

class ClientSession {
 public:
  // `scheme` is the requests' ":scheme" ("https" over TLS).
  static std::expected<std::unique_ptr<ClientSession>, std::string> create(
      std::string authority = "localhost", std::size_t max_receive = 4194304,
      std::string scheme = "http");
  ~ClientSession();

  // Starts a call; the request body stays open until close_send(). A timeout goes out as
  // "grpc-timeout".
  std::int32_t start_call(std::string_view path, const Metadata& metadata,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void send_message(std::int32_t call, const protobuf::MessageTable& table, const void* msg);
  // The same for a message that is already encoded.
  void send_encoded(std::int32_t call, std::span<const std::uint8_t> message);
  void close_send(std::int32_t call);
  // Resets the stream; the call finishes with Cancelled.
  void cancel(std::int32_t call);

  std::expected<void, std::string> receive(std::span<const std::uint8_t> bytes);
  // Moves what nghttp2 has to send into output().
  void flush();
  std::vector<std::uint8_t>& output();

  // Keep-alive from now on (none: off, the default).
  void set_keepalive(std::optional<KeepAlive> keepalive);
  // Runs the keep-alive at `now`: queues a PING when one is due (flush() sends it) and fails
  // once an ACK is overdue. Ready with the instant to call it again; none while it is off.
  std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string> keepalive(
      std::chrono::steady_clock::time_point now);

  // The next event of a call, if any.
  std::optional<ClientEvent> next_event(std::int32_t call);
  bool finished(std::int32_t call) const;
  // Request bytes of a call that nghttp2 has not taken yet (waiting for flow control).
  std::size_t pending_send(std::int32_t call) const;

  struct Impl;

 private:
  explicit ClientSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a BlockingClient reaches its server.
struct ConnectOptions {
  std::size_t max_receive = 4194304;  // bounds one reply message
  // TLS over the TCP connection (ALPN "h2"), verified against the system's trust anchors
  // (`ca_file` instead, or $SSL_CERT_FILE when set) for `server_name`. Absent: cleartext.
  struct Tls {
    std::string server_name;
    std::string ca_file;
  };
  std::optional<Tls> tls;
  // Bounds the TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Called with the connected socket before anything is sent on it; an error ends the connect
  // with its text.
  std::function<std::expected<void, std::string>(int fd)> check_peer;
};

class ClientStream;

// A blocking client over one TCP connection (IPv4 or IPv6 address text) for the command line,
// the tray application, tools and tests. Copies share the connection; calls from several
// threads run side by side on it, multiplexed: whichever thread waits drives the socket for all.
class BlockingClient {
 public:
  static std::expected<BlockingClient, std::string> connect(const std::string& ip,
                                                            std::uint16_t port,
                                                            std::size_t max_receive = 4194304);
  static std::expected<BlockingClient, std::string> connect(const std::string& ip,
                                                            std::uint16_t port,
                                                            ConnectOptions options);

  struct Result {
    Metadata headers;
    std::vector<std::vector<std::uint8_t>> messages;
    Status status;
  };
  // Sends the requests, closes the request side, and collects the reply until the call ends or
  // `deadline` passes (then the call is cancelled and the status is DeadlineExceeded). A broken
  // connection ends the call with Unavailable.
  Result call(std::string_view path, const Metadata& metadata,
              const std::vector<std::vector<std::uint8_t>>& requests,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Opens a call whose request and reply are streams of their own (server streaming: send one
  // message and close the request side; bidirectional: interleave as the method wants).
  ClientStream open(std::string_view path, const Metadata& metadata);

  // The connection failed or the server closed it; every call on it has ended or will end.
  bool broken() const;

  struct Connection;

 private:
  explicit BlockingClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  std::shared_ptr<Connection> conn_;
};

// One open call on a BlockingClient. Dropping it before the call ended cancels the call.
// Not for use by two threads at once (the connection it runs on is).
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  // Queues one encoded request message and waits until the connection has taken it (HTTP/2
  // flow control lets it out), so a slow server slows the sender. False when the call has
  // ended or the connection broke: the reason comes from read().
  bool send(std::span<const std::uint8_t> message);
  // Ends the request side.
  void close_send();
  // Cancels the call (RST_STREAM); read() then gives Cancelled.
  void cancel();

  struct Item {
    enum class Kind { Message, Finished, TimedOut } kind;
    std::vector<std::uint8_t> message;  // Message: the encoded reply message
    Status status;                      // Finished: the call's final status
  };
  // The next reply message, or the final status once the stream has ended (then again on every
  // later read), or TimedOut when `until` passes first (the call goes on).
  Item read(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // The response head, once the first reply message or the end has been read.
  const Metadata& headers() const { return headers_; }

 private:
  friend class BlockingClient;
  ClientStream(std::shared_ptr<BlockingClient::Connection> c, std::int32_t id)
      : conn_(std::move(c)), id_(id) {}
  std::shared_ptr<BlockingClient::Connection> conn_;
  std::int32_t id_ = -1;
  std::optional<Status> final_;
  Metadata headers_;
};

}  // namespace rpc::grpc
