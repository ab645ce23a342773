#include "tavrine-agent/agent/gateway/userspace/udp/worker.hpp"

#include <cerrno>
#include <deque>
#include <unordered_map>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/gateway/userspace/select.hpp"
#include "tavrine-agent/agent/gateway/userspace/sockets.hpp"
#include "tavrine-agent/agent/gateway/userspace/udp/udp.hpp"
#include "tavrine-agent/agent/gateway/userspace/zero_pages.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::gateway::userspace::udp {
namespace {

using base::log::kv;
constexpr std::string_view kUdpLog = "tavrine_agent::agent::gateway::userspace::udp::worker";

std::string addr_text(std::uint32_t a) {
  return std::string(netif::ipv4::format_addr(a).view());
}

#define UDP_KEY_FIELDS(k)                                                                        \
  kv("peer", (k).peer.to_string()), kv("src", addr_text((k).src)), kv("src_port", (k).src_port), \
      kv("dst", addr_text((k).dst)), kv("dst_port", (k).dst_port)

struct UdpReply {
  Bytes payload;
  std::uint64_t generation = 0;
  FlowKey key;
};

// One flow's reader: receives the target's datagrams and queues them, waiting for room.
// The errors a connected UDP socket reports for an ICMP error that answered an earlier datagram.
bool reported_by_icmp(const std::error_code& e) {
  if (e.category() != std::system_category() && e.category() != std::generic_category())
    return false;
  switch (e.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

class FlowReader {
 public:
  FlowReader(std::uint64_t generation, std::shared_ptr<runtime::AsyncFd> socket,
             runtime::mpsc::Sender<UdpReply> replies, runtime::CancellationToken cancel,
             FlowKey key)
      : generation_(generation),
        socket_(std::move(socket)),
        replies_(std::move(replies)),
        cancelled_(cancel.cancelled()),
        key_(key),
        buffer_(65535) {}

  runtime::Poll<void> poll(runtime::Context& cx) {
    for (;;) {
      if (cancelled_.poll(cx).is_ready()) return runtime::ready;
      if (sending_) {
        auto r = sending_->poll(cx);
        if (r.is_pending()) return runtime::pending;
        sending_.reset();
        if (!r.value()) return runtime::ready;  // the manager is gone
        continue;
      }
      auto got = sockets::poll_recv(*socket_, cx, buffer_.span());
      if (got.is_pending()) return runtime::pending;
      if (!got.value() && reported_by_icmp(got.value().error())) {
        // The target's host answered an earlier datagram with an ICMP error; the socket goes on
        // working, and a reader that stopped here would leave the flow dead while the peer
        // keeps it busy.
        BASE_LOG_DEBUG(kUdpLog, "UDP flow target reported an error",
                       kv("error", got.value().error().message()),
                       kv("peer", key_.peer.to_string()));
        continue;
      }
      if (!got.value()) {
        BASE_LOG_DEBUG(kUdpLog, "UDP flow reader stopped after receive failed",
                       kv("error", got.value().error().message()),
                       kv("peer", key_.peer.to_string()));
        return runtime::ready;
      }
      auto payload = Bytes::copy_from(buffer_.span().first(*got.value()));
      sending_.emplace(replies_.send(UdpReply{std::move(payload), generation_, key_}));
    }
  }

 private:
  std::uint64_t generation_;
  std::shared_ptr<runtime::AsyncFd> socket_;
  runtime::mpsc::Sender<UdpReply> replies_;
  runtime::WaitForCancellation cancelled_;
  FlowKey key_;
  // Each of up to 4096 flows has one; small replies touch one page of it, not all 64 KiB.
  ZeroPages buffer_;
  std::optional<runtime::mpsc::Sender<UdpReply>::Send> sending_;
};

struct UdpFlow {
  std::uint64_t generation = 0;
  std::shared_ptr<runtime::AsyncFd> socket;
  runtime::CancellationToken cancel;
  runtime::JoinHandle<void> reader;
  ReplyContext reply_context;
  base::Instant last_activity{};
};

class UdpFlowManager {
 public:
  UdpFlowManager(runtime::mpsc::Receiver<UdpCommand> commands, TunEvents tun_events,
                 runtime::CancellationToken cancel, std::uint16_t mtu, UdpFlowConfig config)
      : config_(config),
        commands_(std::move(commands)),
        tun_events_(std::move(tun_events)),
        cancel_(cancel),
        cancelled_(cancel.cancelled()),
        mtu_(mtu),
        picker_(base::random_u64()) {
    auto [tx, rx] = runtime::mpsc::channel<UdpReply>(kQueueCapacity);
    replies_tx_.emplace(std::move(tx));
    replies_rx_.emplace(std::move(rx));
  }

  runtime::Poll<void> poll(runtime::Context& cx) {
    auto rt = runtime::Handle::current();
    if (!sweep_) sweep_.emplace(rt, rt.now(), config_.sweep_interval);
    for (int handled = 0; handled < 64; ++handled) {
      if (sending_) {
        if (!finish_send(cx)) return runtime::pending;
        continue;
      }
      bool any = false;
      std::uint32_t first = picker_.start(4);
      for (std::uint32_t i = 0; i < 4 && !any; ++i) {
        switch ((first + i) % 4) {
          case 0:
            if (cancelled_.poll(cx).is_ready()) return stop();
            break;
          case 1:
            if (sweep_->poll_tick(cx).is_ready()) {
              sweep_idle(runtime::Handle::current().now());
              any = true;
            }
            break;
          case 2: {
            auto r = commands_.poll_recv(cx);
            if (r.is_pending()) break;
            if (!r.value()) return stop();
            any = true;
            if (auto* p = std::get_if<UdpPacket>(&*r.value()))
              handle_packet(std::move(*p));
            else
              update_forwarding(std::move(std::get<ForwardingSet>(*r.value())));
            break;
          }
          case 3: {
            auto r = replies_rx_->poll_recv(cx);
            if (r.is_pending()) break;
            if (!r.value()) return stop();
            any = true;
            handle_reply(std::move(*r.value()));
            break;
          }
        }
      }
      if (!any) return runtime::pending;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

 private:
  runtime::Poll<void> stop() {
    close_all();
    BASE_LOG_TRACE(kUdpLog, "UDP flow manager stopped");
    return runtime::ready;
  }

  void handle_packet(UdpPacket packet) {
    const FlowKey key = packet.key;
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      if (forwarding_ && !forwarding_contains(*forwarding_, key.dst)) {
        BASE_LOG_TRACE(kUdpLog, "Dropping UDP packet: its forwarding was withdrawn",
                       kv("peer", key.peer.to_string()), kv("dst", addr_text(key.dst)),
                       kv("dst_port", key.dst_port));
        return;
      }
      std::string error;
      if (flows_.size() >= kMaxUdpFlows) {
        error = "global UDP flow limit reached";
      } else if (auto c = per_peer_.find(key.peer);
                 c != per_peer_.end() && c->second >= kMaxUdpFlowsPerPeer) {
        error = "per-peer UDP flow limit reached";
      } else {
        auto socket = sockets::open_connected_udp(key.dst, key.dst_port);
        if (!socket) {
          error = socket.error().message();
        } else {
          UdpFlow flow;
          flow.generation = next_generation_;
          next_generation_ = next_generation_ == UINT64_MAX ? 1 : next_generation_ + 1;
          flow.socket = std::make_shared<runtime::AsyncFd>(std::move(*socket));
          flow.cancel = cancel_.child_token();
          flow.reader = runtime::spawn(
              FlowReader(flow.generation, flow.socket, *replies_tx_, flow.cancel, key));
          per_peer_[key.peer] += 1;
          flow.reply_context = std::move(packet.reply_context);
          flow.last_activity = runtime::Handle::current().now();
          BASE_LOG_TRACE(kUdpLog, "Created UDP flow", UDP_KEY_FIELDS(key),
                         kv("generation", flow.generation));
          it = flows_.emplace(key, std::move(flow)).first;
        }
      }
      if (!error.empty()) {
        BASE_LOG_DEBUG(kUdpLog, "Failed to create UDP flow", kv("error", error),
                       UDP_KEY_FIELDS(key));
        return;
      }
    }
    sending_.emplace(PendingSend{key, std::move(packet.payload)});
  }

  // Sends the datagram under way; false while the socket does not take it yet.
  bool finish_send(runtime::Context& cx) {
    auto it = flows_.find(sending_->key);
    if (it == flows_.end()) {
      sending_.reset();
      return true;
    }
    auto r = sockets::poll_send(*it->second.socket, cx, sending_->payload.span());
    if (r.is_pending()) return false;
    PendingSend done = std::move(*sending_);
    sending_.reset();
    const FlowKey& key = done.key;
    if (!r.value()) {
      BASE_LOG_DEBUG(kUdpLog, "Closing UDP flow after send failed",
                     kv("error", r.value().error().message()), kv("peer", key.peer.to_string()));
      close_flow(key);
    } else if (*r.value() < done.payload.size()) {
      BASE_LOG_DEBUG(kUdpLog, "Closing UDP flow after partial send",
                     kv("peer", key.peer.to_string()), kv("written", *r.value()),
                     kv("expected", done.payload.size()));
      close_flow(key);
    } else {
      it->second.last_activity = runtime::Handle::current().now();
      BASE_LOG_TRACE(kUdpLog, "Forwarded UDP payload to target", UDP_KEY_FIELDS(key),
                     kv("payload_len", done.payload.size()));
    }
    return true;
  }

  void handle_reply(UdpReply reply) {
    auto it = flows_.find(reply.key);
    if (it == flows_.end()) return;
    if (it->second.generation != reply.generation) {
      BASE_LOG_TRACE(kUdpLog, "Ignoring UDP reply from stale flow",
                     kv("peer", reply.key.peer.to_string()), kv("generation", reply.generation),
                     kv("current_generation", it->second.generation));
      return;
    }
    it->second.last_activity = runtime::Handle::current().now();
    const FlowKey& k = reply.key;
    BASE_LOG_TRACE(kUdpLog, "Returning UDP payload to peer", kv("peer", k.peer.to_string()),
                   kv("src", addr_text(k.dst)), kv("src_port", k.dst_port),
                   kv("dst", addr_text(k.src)), kv("dst_port", k.src_port),
                   kv("payload_len", reply.payload.size()));
    if (!send_udp_response(tun_events_, k, it->second.reply_context, reply.payload.span(), mtu_)) {
      BASE_LOG_DEBUG(kUdpLog, "Closing UDP flow after return packet injection failed",
                     kv("peer", k.peer.to_string()));
      close_flow(k);
    }
  }

  void update_forwarding(ForwardingSet set) {
    std::vector<FlowKey> withdrawn;
    for (const auto& [key, flow] : flows_)
      if (!forwarding_contains(set, key.dst)) withdrawn.push_back(key);
    for (const auto& key : withdrawn) {
      BASE_LOG_TRACE(kUdpLog, "Closing UDP flow: its forwarding was withdrawn",
                     kv("peer", key.peer.to_string()), kv("dst", addr_text(key.dst)),
                     kv("dst_port", key.dst_port));
      close_flow(key);
    }
    forwarding_ = std::move(set);
  }

  void sweep_idle(base::Instant now) {
    std::vector<FlowKey> idle;
    for (const auto& [key, flow] : flows_) {
      auto quiet = now > flow.last_activity ? now - flow.last_activity : base::Duration::zero();
      if (quiet >= config_.idle_timeout) idle.push_back(key);
    }
    for (const auto& key : idle) {
      BASE_LOG_TRACE(kUdpLog, "Closing idle UDP flow", UDP_KEY_FIELDS(key));
      close_flow(key);
    }
  }

  void close_flow(const FlowKey& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    it->second.cancel.cancel();
    it->second.reader.abort();
    if (auto c = per_peer_.find(key.peer); c != per_peer_.end() && --c->second == 0)
      per_peer_.erase(c);
    flows_.erase(it);
  }

  void close_all() {
    std::vector<FlowKey> keys;
    for (const auto& [key, flow] : flows_) keys.push_back(key);
    for (const auto& key : keys) close_flow(key);
  }

  struct PendingSend {
    FlowKey key;
    Bytes payload;
  };

  UdpFlowConfig config_;
  runtime::mpsc::Receiver<UdpCommand> commands_;
  TunEvents tun_events_;
  runtime::CancellationToken cancel_;
  runtime::WaitForCancellation cancelled_;
  std::uint16_t mtu_;
  BranchPicker picker_;
  std::optional<runtime::mpsc::Sender<UdpReply>> replies_tx_;
  std::optional<runtime::mpsc::Receiver<UdpReply>> replies_rx_;
  std::optional<runtime::Interval> sweep_;
  std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> flows_;
  std::unordered_map<PubKey, std::uint64_t, PeerHash> per_peer_;
  std::uint64_t next_generation_ = 1;
  std::optional<ForwardingSet> forwarding_;
  std::optional<PendingSend> sending_;
};

}  // namespace

UdpWorker start_udp_worker(TunEvents tun_events, std::uint16_t mtu, UdpFlowConfig config) {
  auto [tx, rx] = runtime::mpsc::channel<UdpCommand>(kQueueCapacity);
  runtime::CancellationToken cancel;
  auto task =
      runtime::spawn(UdpFlowManager(std::move(rx), std::move(tun_events), cancel, mtu, config));
  BASE_LOG_TRACE(kUdpLog, "Started UDP flow manager", kv("queue_capacity", kQueueCapacity));
  UdpWorker w{std::move(tx), cancel, std::move(task), mtu};
  return w;
}

}  // namespace tavrine_agent::agent::gateway::userspace::udp
