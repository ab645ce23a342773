// The async QUIC endpoint: one protocol endpoint on one UDP socket, driven by one background
// task, with the handles applications use to connect, accept, close and wait for idleness.
//
// Flow: the endpoint driver (one task) holds the endpoint lock for one poll: it receives and
// routes datagrams (bounded by a work limiter of 50 microseconds, and paused while the
// connections have a backlog of them to handle), relays at most 160 events from the connection
// drivers to the protocol endpoint and back, wakes waiting `Accept`s and decides whether to stay
// alive. It sends only the protocol endpoint's immediate answers; each
// connection has its own driver and sender. Connection drivers never take this lock: they talk
// to the endpoint over unbounded channels.
//
// Lifetime: the driver runs while connections remain, or while handles remain and the endpoint
// is not closed; when it ends every connection sees its channel close, `Accept` resolves to none
// and every `wait_idle` resolves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel-proto/endpoint.hpp"
#include "quorel-udp/udp.hpp"
#include "quorel/connection.hpp"
#include "quorel/connection_table.hpp"
#include "quorel/runtime.hpp"
#include "quorel/work_limiter.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"

namespace quorel {

using quorel_proto::ClientConfig;
using quorel_proto::ConnectError;

// Receive work allowed per driver poll, and endpoint events relayed per poll.
inline constexpr Duration kRecvCycleTime = std::chrono::microseconds(50);
inline constexpr std::size_t kMaxEndpointEventsPerPoll = 160;

struct EndpointState {
  std::unique_ptr<quorel_proto::Endpoint> inner;
  std::unique_ptr<RuntimeUdpSocket> socket;
  std::unique_ptr<RuntimeUdpSender> sender;
  runtime::mpsc::Receiver<TaggedEndpointEvent> events;
  std::shared_ptr<Runtime> runtime;
  runtime::Waker driver;
  bool ipv6 = false;
  bool driver_lost = false;
  std::deque<quorel_proto::Incoming> incoming;
  WorkLimiter recv_limiter{kRecvCycleTime};
  // One receive offers every slot of `recv_buf` (a message each, coalesced or not) at once.
  std::vector<std::uint8_t> recv_buf;
  std::vector<std::span<std::uint8_t>> recv_slots;
  std::vector<ReceiveMetadata> recv_meta;
  // Pool storage taken for the datagrams of one received message at once.
  std::vector<std::vector<std::uint8_t>> recv_spares;
  ConnectionTable senders;
  // Storage of the datagram batches sent to connections; they give it back.
  std::shared_ptr<DatagramBatchPool> datagram_batches = std::make_shared<DatagramBatchPool>();
  // Datagrams routed to connections and not yet handled by them; receiving waits while it is full.
  std::shared_ptr<ReceiveBacklog> backlog = std::make_shared<ReceiveBacklog>();
  EndpointEventSender events_tx;
  std::optional<std::pair<VarInt, Bytes>> close;

  void wake_driver() {
    if (driver) driver.wake();
  }
};

class EndpointInner {
 public:
  explicit EndpointInner(EndpointState state) : state_("endpoint", std::move(state)) {}
  ~EndpointInner();

  using Guard = base::PoisonMutex<EndpointState>::Guard;
  Guard lock();

  runtime::Notify incoming_notify;
  runtime::Notify idle;
  std::atomic<std::size_t> handle_count{1};

  std::expected<Connecting, ConnectionError> accept(
      quorel_proto::Incoming incoming, std::shared_ptr<const quorel_proto::ServerConfig> override);
  void refuse(quorel_proto::Incoming incoming);
  // Registers a new protocol connection with the endpoint and starts its driver.
  Connecting register_connection(EndpointState& s, ConnectionHandle handle,
                                 std::unique_ptr<quorel_proto::Connection> conn,
                                 std::unique_ptr<RuntimeUdpSender> sender);

 private:
  base::PoisonMutex<EndpointState> state_;
};

// A counted reference to the endpoint: each handle and each undecided attempt is one.
class EndpointRef {
 public:
  explicit EndpointRef(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  // Adds a count; the first reference made by construction is counted already.
  static EndpointRef counted(std::shared_ptr<EndpointInner> inner) {
    inner->handle_count.fetch_add(1, std::memory_order_relaxed);
    return EndpointRef(std::move(inner));
  }
  EndpointRef(const EndpointRef& other) : EndpointRef(counted(other.inner_)) {}
  EndpointRef(EndpointRef&&) noexcept = default;
  EndpointRef& operator=(EndpointRef other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  ~EndpointRef();

  EndpointInner* operator->() const noexcept { return inner_.get(); }
  const std::shared_ptr<EndpointInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<EndpointInner> inner_;
};

// One connection attempt waiting for a decision; dropping it undecided refuses it.
class Incoming {
 public:
  Incoming(quorel_proto::Incoming incoming, EndpointRef endpoint)
      : state_(std::in_place, std::move(incoming), std::move(endpoint)) {}
  Incoming(Incoming&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
  Incoming& operator=(Incoming&&) = delete;
  ~Incoming();

  std::expected<Connecting, ConnectionError> accept() &&;
  // The same with `config` in place of the endpoint's server configuration.
  std::expected<Connecting, ConnectionError> accept_with(
      std::shared_ptr<const quorel_proto::ServerConfig> config) &&;
  void refuse() &&;
  quorel_proto::SocketAddr remote_address() const { return state_->first.remote_address(); }
  bool remote_address_validated() const { return state_->first.remote_address_validated(); }

 private:
  std::optional<std::pair<quorel_proto::Incoming, EndpointRef>> state_;
};

// The driver task's future: success, or the socket error that ended it.
class EndpointDriver {
 public:
  explicit EndpointDriver(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  EndpointDriver(EndpointDriver&&) noexcept = default;
  // Marks the endpoint lost: connections see their channels close, waiters are released.
  ~EndpointDriver();

  runtime::Poll<std::expected<void, std::error_code>> poll(runtime::Context& cx);

 private:
  std::shared_ptr<EndpointInner> inner_;
};

// The outcome of one receive step.
struct RecvOutcome {
  bool keep_going = false;  // stopped because the work limiter said so
};
std::expected<RecvOutcome, std::error_code> drive_recv(EndpointState& s, runtime::Context& cx,
                                                       Instant now);

class Endpoint {
 public:
  // Starts the endpoint on `socket`; fails with the socket's local-address error.
  static std::expected<Endpoint, std::error_code> create(
      std::shared_ptr<const quorel_proto::EndpointConfig> config,
      std::shared_ptr<const quorel_proto::ServerConfig> server_config,
      std::unique_ptr<RuntimeUdpSocket> socket, std::shared_ptr<Runtime> runtime);

  Endpoint(const Endpoint&) = default;
  Endpoint(Endpoint&&) noexcept = default;

  std::expected<Connecting, ConnectError> connect_with(ClientConfig config,
                                                       const quorel_proto::SocketAddr& remote,
                                                       std::string_view server_name);

  // Resolves to the next attempt, or none once the endpoint is closed (after the attempts queued
  // before) or its driver is gone. The wait holds a handle of its own: a task parked on it may
  // outlive the handle it was started from.
  auto accept() const {
    struct Accept {
      Endpoint self;
      runtime::Notified wait;
      runtime::Poll<std::optional<Incoming>> poll(runtime::Context& cx) {
        return self.poll_accept(cx, wait);
      }
    };
    return Accept{*this, ref_->incoming_notify.notified()};
  }

  // Closes every connection with the code and reason and refuses new attempts.
  void close(VarInt error_code, std::span<const std::uint8_t> reason);
  // Queues a network change for every connection and wakes their drivers: each re-validates or
  // replaces its paths, asking `hint` (when given) which of them may keep their local address.
  void notify_network_change(std::shared_ptr<const quorel_proto::NetworkChangeHint> hint);

  // Resolves once no connection is open (or the driver is gone). Holds a handle, as `accept` does.
  auto wait_idle() const {
    struct WaitIdle {
      Endpoint self;
      std::optional<runtime::Notified> wait;
      runtime::Poll<void> poll(runtime::Context& cx) { return self.poll_idle(cx, wait); }
    };
    return WaitIdle{*this, std::nullopt};
  }

  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const;
  std::uint64_t open_connections() const;
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  Endpoint(EndpointRef ref, std::shared_ptr<Runtime> runtime)
      : ref_(std::move(ref)), runtime_(std::move(runtime)) {}
  runtime::Poll<std::optional<Incoming>> poll_accept(runtime::Context& cx,
                                                     runtime::Notified& wait) const;
  runtime::Poll<void> poll_idle(runtime::Context& cx, std::optional<runtime::Notified>& wait) const;

  EndpointRef ref_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace quorel
