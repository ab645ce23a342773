#include "tavrine-agent/agent/gateway/userspace/icmp/worker.hpp"

#include <cstdlib>

#include "base/log/log.hpp"
#include "runtime/semaphore.hpp"
#include "tavrine-agent/agent/gateway/userspace/icmp/icmp.hpp"
#include "tavrine-agent/agent/gateway/userspace/icmp/ping.hpp"
#include "tavrine-agent/agent/gateway/userspace/icmp/raw_socket.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

using base::log::kv;
constexpr std::string_view kIcmpLog = "tavrine_agent::agent::gateway::userspace::icmp::worker";
constexpr std::size_t kPerPass = 64;
constexpr std::size_t kMaxPings = 64;
constexpr auto kPingTimeout = std::chrono::seconds(5);

std::string ip_text(std::uint32_t a) {
  return std::string(netif::ipv4::format_addr(a).view());
}

void drain_icmp_requests(RawIcmpSocket& socket, runtime::mpsc::Receiver<IcmpRequest>& queue,
                         IcmpSessionTable& table, std::atomic<bool>& shutdown) {
  for (std::size_t taken = 0; taken < kPerPass; ++taken) {
    if (shutdown.load(std::memory_order_relaxed)) return;
    auto next = queue.try_recv();
    if (!next) {
      if (next.error() == runtime::mpsc::TryRecvError::disconnected) {
        BASE_LOG_TRACE(kIcmpLog, "ICMP request queue disconnected");
        shutdown.store(true, std::memory_order_relaxed);
      }
      return;
    }
    IcmpRequest& req = *next;
    const std::string peer = req.peer.to_string();
    if (req.kind == IcmpRequestKind::Echo) {
      auto now = base::Instant(std::chrono::steady_clock::now().time_since_epoch());
      table.expire(now);
      auto id = table.allocate_translated_id(req.peer);
      if (!id) {
        BASE_LOG_DEBUG(kIcmpLog, "Dropping ICMP Echo packet: session limit reached",
                       kv("peer", peer));
        continue;
      }
      auto prepared = prepare_echo_request(req.packet.span(), *id);
      if (!prepared) {
        BASE_LOG_TRACE(kIcmpLog, "Dropping ICMP Echo packet: packet could not be prepared",
                       kv("peer", peer), kv("translated_id", *id));
        continue;
      }
      const auto& t = prepared->translation;
      BASE_LOG_TRACE(kIcmpLog, "Forwarding ICMP Echo request", kv("peer", peer),
                     kv("src", ip_text(t.src)), kv("dst", ip_text(t.dst)),
                     kv("original_id", t.original_id), kv("translated_id", t.translated_id),
                     kv("sequence", t.sequence), kv("payload_len", prepared->message.size()));
      table.insert(req.peer, req.reply_context, t, now);
      auto sent = socket.send_to(prepared->message, t.dst);
      if (!sent) {
        table.remove(*id);
        BASE_LOG_DEBUG(kIcmpLog, "Failed to send ICMP Echo packet",
                       kv("error", sent.error().message()), kv("peer", peer),
                       kv("dst", ip_text(t.dst)), kv("translated_id", *id));
      } else if (*sent < prepared->message.size()) {
        table.remove(*id);
        BASE_LOG_DEBUG(kIcmpLog, "Dropping ICMP Echo packet: partial raw socket write",
                       kv("peer", peer), kv("dst", ip_text(t.dst)), kv("translated_id", *id));
      } else {
        BASE_LOG_TRACE(kIcmpLog, "Sent ICMP Echo request", kv("peer", peer),
                       kv("dst", ip_text(t.dst)), kv("translated_id", *id),
                       kv("sequence", t.sequence));
      }
      continue;
    }
    auto prepared = prepare_icmp_message(req.packet.span());
    if (!prepared) {
      BASE_LOG_TRACE(kIcmpLog, "Dropping ICMP packet: packet could not be prepared",
                     kv("peer", peer));
      continue;
    }
    BASE_LOG_TRACE(kIcmpLog, "Forwarding ICMP packet", kv("peer", peer),
                   kv("src", ip_text(prepared->src)), kv("dst", ip_text(prepared->dst)),
                   kv("icmp_type", prepared->icmp_type), kv("icmp_code", prepared->icmp_code),
                   kv("payload_len", prepared->message.size()));
    auto sent = socket.send_to(prepared->message, prepared->dst);
    if (!sent) {
      BASE_LOG_DEBUG(kIcmpLog, "Failed to send ICMP packet", kv("error", sent.error().message()),
                     kv("peer", peer), kv("dst", ip_text(prepared->dst)),
                     kv("icmp_type", prepared->icmp_type), kv("icmp_code", prepared->icmp_code));
    } else if (*sent < prepared->message.size()) {
      BASE_LOG_DEBUG(kIcmpLog, "Dropping ICMP packet: partial raw socket write", kv("peer", peer),
                     kv("dst", ip_text(prepared->dst)), kv("icmp_type", prepared->icmp_type),
                     kv("icmp_code", prepared->icmp_code));
    } else {
      BASE_LOG_TRACE(kIcmpLog, "Sent ICMP packet", kv("peer", peer),
                     kv("dst", ip_text(prepared->dst)), kv("icmp_type", prepared->icmp_type),
                     kv("icmp_code", prepared->icmp_code));
    }
  }
}

void run_raw_icmp_worker(RawIcmpSocket socket, runtime::mpsc::Receiver<IcmpRequest> queue,
                         TunEvents tun_events, std::shared_ptr<std::atomic<bool>> shutdown) {
  IcmpSessionTable table;
  auto clock = [] { return base::Instant(std::chrono::steady_clock::now().time_since_epoch()); };
  auto next_expiry = clock() + std::chrono::seconds(1);
  std::vector<std::uint8_t> buffer(65535, 0);
  BASE_LOG_TRACE(kIcmpLog, "Raw ICMP worker loop started");
  while (!shutdown->load(std::memory_order_relaxed)) {
    drain_icmp_requests(socket, queue, table, *shutdown);
    auto now = clock();
    if (now >= next_expiry) {
      table.expire(now);
      next_expiry = now + std::chrono::seconds(1);
    }
    // A queued request or a stop wakes this wait; otherwise it lasts until the next expiry.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_expiry - now) +
                std::chrono::milliseconds(1);
    auto got = socket.receive(buffer, wait);
    if (!got) {
      BASE_LOG_DEBUG(kIcmpLog, "Raw ICMP receive failed", kv("error", got.error().message()));
      continue;
    }
    if (!*got) continue;
    auto reply = parse_raw_echo_reply(std::span(buffer).first((*got)->len), (*got)->sender);
    if (!reply) continue;
    BASE_LOG_TRACE(kIcmpLog, "Received ICMP Echo reply from raw socket",
                   kv("src", ip_text(reply->src)), kv("translated_id", reply->identifier),
                   kv("sequence", reply->sequence), kv("payload_len", reply->data.size()));
    auto session = table.take_matching(*reply);
    if (!session) {
      BASE_LOG_TRACE(kIcmpLog, "Ignoring ICMP Echo reply without matching session",
                     kv("src", ip_text(reply->src)), kv("translated_id", reply->identifier),
                     kv("sequence", reply->sequence));
      continue;
    }
    auto packet = build_echo_reply_packet(session->translation, reply->data);
    const std::string peer = session->peer.to_string();
    if (!packet) {
      BASE_LOG_TRACE(kIcmpLog, "Dropping ICMP Echo reply: failed to build return packet",
                     kv("peer", peer), kv("translated_id", reply->identifier),
                     kv("sequence", reply->sequence));
      continue;
    }
    const auto& t = session->translation;
    BASE_LOG_TRACE(kIcmpLog, "Returning ICMP Echo reply to peer", kv("peer", peer),
                   kv("src", ip_text(t.src)), kv("dst", ip_text(t.dst)),
                   kv("original_id", t.original_id), kv("translated_id", t.translated_id),
                   kv("sequence", t.sequence));
    if (!netif::send_tun_device_event(tun_events, session->peer, std::move(*packet),
                                      std::move(session->reply_context)))
      BASE_LOG_DEBUG(kIcmpLog, "Dropping ICMP Echo reply: TUN device event channel closed",
                     kv("peer", peer));
  }
  BASE_LOG_TRACE(kIcmpLog, "Raw ICMP worker loop stopped");
}

void handle_ping_request(const std::filesystem::path& program, IcmpRequest req,
                         TunEvents tun_events, const std::atomic<bool>& shutdown) {
  const std::string peer = req.peer.to_string();
  if (req.kind != IcmpRequestKind::Echo) {
    BASE_LOG_TRACE(kIcmpLog, "Dropping ICMP packet: ping fallback only supports Echo",
                   kv("peer", peer));
    return;
  }
  auto reply = build_synthetic_echo_reply(req.packet.span());
  if (!reply) {
    BASE_LOG_TRACE(kIcmpLog, "Dropping ICMP Echo packet: synthetic reply could not be built",
                   kv("peer", peer));
    return;
  }
#define PING_FIELDS                                                                      \
  kv("peer", peer), kv("dst", ip_text(reply->dst)), kv("identifier", reply->identifier), \
      kv("sequence", reply->sequence)
  BASE_LOG_TRACE(kIcmpLog, "Running ping fallback for ICMP Echo request", kv("peer", peer),
                 kv("src", ip_text(reply->src)), kv("dst", ip_text(reply->dst)),
                 kv("identifier", reply->identifier), kv("sequence", reply->sequence));
  auto ok = run_ping(program, reply->dst, kPingTimeout, shutdown);
  if (!ok) {
    BASE_LOG_DEBUG(kIcmpLog, "Ping fallback failed", kv("error", ok.error().message()),
                   PING_FIELDS);
  } else if (*ok) {
    BASE_LOG_TRACE(kIcmpLog, "Returning synthetic ICMP Echo reply", kv("peer", peer),
                   kv("src", ip_text(reply->src)), kv("dst", ip_text(reply->dst)),
                   kv("identifier", reply->identifier), kv("sequence", reply->sequence));
    if (!netif::send_tun_device_event(tun_events, req.peer, std::move(reply->packet),
                                      std::move(req.reply_context)))
      BASE_LOG_DEBUG(kIcmpLog, "Dropping ICMP Echo reply: TUN device event channel closed",
                     kv("peer", peer));
  } else {
    BASE_LOG_TRACE(kIcmpLog, "Ping fallback did not receive an Echo reply", PING_FIELDS);
  }
#undef PING_FIELDS
}

runtime::Task<void> run_ping_fallback_worker(std::filesystem::path program,
                                             runtime::mpsc::Receiver<IcmpRequest> queue,
                                             TunEvents tun_events,
                                             std::shared_ptr<std::atomic<bool>> shutdown) {
  BASE_LOG_TRACE(kIcmpLog, "Ping fallback worker loop started", kv("binary", program.string()));
  runtime::Semaphore permits(kMaxPings);
  for (;;) {
    if (shutdown->load(std::memory_order_relaxed)) break;
    auto next = co_await queue.recv();
    if (!next) break;
    auto permit = co_await permits.acquire();
    if (!permit) break;
    // The permit goes back when the job ends, whatever its outcome: it is the job's to hold.
    (void)runtime::spawn_blocking(
        [program, req = std::move(*next), tun_events, shutdown,
         held = std::make_shared<runtime::SemaphorePermit>(std::move(*permit))]() mutable {
          handle_ping_request(program, std::move(req), std::move(tun_events), *shutdown);
        });
  }
  BASE_LOG_TRACE(kIcmpLog, "Ping fallback worker loop stopped");
}

}  // namespace

bool force_ping_fallback() {
  const char* v = std::getenv("TAVRINE_FORCE_PING_FALLBACK");
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
}

std::optional<IcmpWorker> start_ping_fallback_worker(
    TunEvents tun_events, std::span<const std::filesystem::path> candidates) {
  auto program = find_ping_program(candidates);
  if (!program) return std::nullopt;
  auto [tx, rx] = runtime::mpsc::channel<IcmpRequest>(kQueueCapacity);
  IcmpWorker w{IcmpRequests{std::move(tx), nullptr}};
  w.capability = IcmpCapability::PingFallback;
  w.task = runtime::spawn(
      run_ping_fallback_worker(*program, std::move(rx), std::move(tun_events), w.shutdown));
  BASE_LOG_TRACE(kIcmpLog, "Started ping fallback worker", kv("queue_capacity", kQueueCapacity),
                 kv("max_concurrent_pings", kMaxPings));
  return w;
}

std::expected<IcmpWorker, std::string> start_icmp_worker(TunEvents tun_events) {
  auto candidates = ping_program_candidates();
  if (force_ping_fallback()) {
    BASE_LOG_TRACE(kIcmpLog, "Forcing ping fallback", kv("env", "TAVRINE_FORCE_PING_FALLBACK"));
    auto w = start_ping_fallback_worker(std::move(tun_events), candidates);
    if (!w) return std::unexpected(std::string("ping binary not found"));
    return std::move(*w);
  }
  auto socket = RawIcmpSocket::open();
  if (!socket) {
    BASE_LOG_DEBUG(kIcmpLog, "Raw ICMP unavailable, trying ping fallback",
                   kv("raw_error", socket.error().message()));
    auto w = start_ping_fallback_worker(std::move(tun_events), candidates);
    if (!w)
      return std::unexpected(fmt::format("Raw ICMP unavailable ({}) and ping binary not found",
                                         socket.error().message()));
    return std::move(*w);
  }
  auto [tx, rx] = runtime::mpsc::channel<IcmpRequest>(kQueueCapacity);
  IcmpWorker w{IcmpRequests{std::move(tx), socket->waker()}};
  w.capability = IcmpCapability::Raw;
  w.task = runtime::spawn_blocking([socket = std::move(*socket), rx = std::move(rx),
                                    tun_events = std::move(tun_events),
                                    flag = w.shutdown]() mutable {
    run_raw_icmp_worker(std::move(socket), std::move(rx), std::move(tun_events), std::move(flag));
  });
  BASE_LOG_TRACE(kIcmpLog, "Started raw ICMP worker", kv("queue_capacity", kQueueCapacity));
  return w;
}

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
