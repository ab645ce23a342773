// The records that pass from the gateway's intake and frame into its three workers, and the
// workers' handles as the frame keeps them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "runtime/cancellation.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

namespace tavrine_agent::agent::gateway::userspace {

using ReplyContext = firewall::RouteContext;
using TunEvents = runtime::mpsc::UnboundedSender<components::TunDeviceEvent>;

inline constexpr std::size_t kQueueCapacity = 1024;

struct TcpPacket {
  Bytes packet;  // the whole IPv4 packet
  ReplyContext reply_context;
  FlowKey key;
  bool bare_syn = false;
};
// A packet, or a complete new forwarding set.
using TcpCommand = std::variant<TcpPacket, ForwardingSet>;

struct UdpPacket {
  ReplyContext reply_context;
  Bytes payload;  // shares the received packet's buffer
  FlowKey key;
};
using UdpCommand = std::variant<UdpPacket, ForwardingSet>;

enum class IcmpRequestKind : std::uint8_t { Echo, Other };
struct IcmpRequest {
  PubKey peer;
  Bytes packet;
  ReplyContext reply_context;
  IcmpRequestKind kind = IcmpRequestKind::Echo;
};

enum class IcmpCapability : std::uint8_t { Raw, PingFallback, Unavailable };
std::string_view to_string(IcmpCapability c);

// The handle of a TCP or UDP worker: its command queue, its shutdown token, its task and the MTU
// it was started with. `shutdown` cancels the token, lets the task end on its own and drops the
// sender; it never waits.
template <typename Command>
struct FlowWorker {
  runtime::mpsc::Sender<Command> commands;
  runtime::CancellationToken cancel;
  std::optional<runtime::JoinHandle<void>> task;
  std::uint16_t mtu = 0;
};
using TcpWorker = FlowWorker<TcpCommand>;
using UdpWorker = FlowWorker<UdpCommand>;

// The ICMP worker's request queue with the wake-up of a worker that sleeps on its socket: the
// intake rings it after each request it queued.
struct IcmpRequests {
  runtime::mpsc::Sender<IcmpRequest> queue;
  std::shared_ptr<std::function<void()>> wake;  // may be null
};

struct IcmpWorker {
  IcmpRequests requests;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::JoinHandle<void>> task;
  IcmpCapability capability = IcmpCapability::Raw;
};

}  // namespace tavrine_agent::agent::gateway::userspace
