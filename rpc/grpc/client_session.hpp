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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/table.hpp"

namespace rpc::grpc {

struct ClientEvent {
  enum class Kind { Headers, Message, Finished } kind;
  Metadata headers;                   // Headers
  std::vector<std::uint8_t> message;  // Message: the encoded message
  Status status;                      // Finished
};

class ClientSession {
 public:
  static std::expected<std::unique_ptr<ClientSession>, std::string> create(
      std::string authority = "localhost", std::size_t max_receive = 4194304);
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

  // The next event of a call, if any.
  std::optional<ClientEvent> next_event(std::int32_t call);
  bool finished(std::int32_t call) const;

  struct Impl;

 private:
  explicit ClientSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A blocking client over TCP (IPv4 or IPv6 address text) for the command line, tools and
// tests: one connection, calls one at a time. `max_receive` bounds one reply message.
class BlockingClient {
 public:
  static std::expected<BlockingClient, std::string> connect(const std::string& ip,
                                                            std::uint16_t port,
                                                            std::size_t max_receive = 4194304);
  BlockingClient(BlockingClient&&) noexcept;
  ~BlockingClient();

  struct Result {
    Metadata headers;
    std::vector<std::vector<std::uint8_t>> messages;
    Status status;
  };
  // Sends the requests, closes the request side, and collects the reply until the call ends or
  // `deadline` passes (then the call is cancelled and the status is DeadlineExceeded).
  Result call(std::string_view path, const Metadata& metadata,
              const std::vector<std::vector<std::uint8_t>>& requests,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  BlockingClient(int fd, std::unique_ptr<ClientSession> s) : fd_(fd), session_(std::move(s)) {}
  bool pump(int timeout_ms);
  int fd_ = -1;
  std::unique_ptr<ClientSession> session_;
};

}  // namespace rpc::grpc
