#include "tavrine-agent/agent/dns/exit_forward.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::exit_forward";
using base::log::kv;

template <typename T>
auto locked(base::PoisonMutex<T>& m) {
  auto g = m.lock();
  if (!g) base::fatal(std::string(g.error().lock_name()));
  return std::move(*g);
}

// The runtime's clock; the system's where no runtime runs this thread (a socket released by a
// catalog that outlived its runtime).
runtime::Instant clock_now() {
  if (auto h = runtime::Handle::try_current()) return h->now();
  return std::chrono::steady_clock::now();
}

// Drops the entries past their deadline, counting each as an outage.
void purge_expired(ExitDnsState& state, std::map<ExitLedgerKey, ExitLedgerEntry>& ledger,
                   runtime::Instant now) {
  for (auto it = ledger.begin(); it != ledger.end();) {
    if (now >= it->second.deadline) {
      state.record_outage(it->first.gateway, now);
      it = ledger.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// ---- inbox ----------------------------------------------------------------------------------

InboxSender::InboxSender(SharedInbox inbox) : inbox_(std::move(inbox)) {
  if (inbox_) locked(*inbox_)->senders += 1;
}

InboxSender& InboxSender::operator=(InboxSender&& o) noexcept {
  if (this != &o) {
    release();
    inbox_ = std::move(o.inbox_);
  }
  return *this;
}

InboxSender::~InboxSender() {
  release();
}

void InboxSender::release() {
  if (!inbox_) return;
  std::optional<runtime::Waker> w;
  {
    auto g = inbox_->lock_ignoring_poison();
    g->senders -= 1;
    if (g->senders == 0) w = std::exchange(g->waker, std::nullopt);
  }
  inbox_.reset();
  if (w) w->wake();
}

bool InboxSender::send(std::vector<std::uint8_t> payload) {
  if (!inbox_) return false;
  std::optional<runtime::Waker> w;
  {
    auto g = locked(*inbox_);
    if (g->receiver_gone) return false;
    g->queue.push_back(std::move(payload));
    w = std::exchange(g->waker, std::nullopt);
  }
  if (w) w->wake();
  return true;
}

// ---- state ----------------------------------------------------------------------------------

void ExitDnsState::record_outage(const PubKey& gateway, runtime::Instant now) {
  auto t = locked(tally);
  t->last_gateway = gateway;
  t->count += 1;
  if (!t->last_warning || now - *t->last_warning >= kExitOutageWarnInterval) {
    t->last_warning = now;
    BASE_LOG_WARN(kLog,
                  "Exit node is not answering DNS queries through the tunnel; public DNS stays "
                  "fail-closed while it is selected",
                  kv("gateway", t->last_gateway.to_string()), kv("timed_out", t->count));
    t->count = 0;
  }
}

Delivery deliver_answer(ExitDnsState& state, const PubKey& peer,
                        std::span<const std::uint8_t> packet, std::size_t header_len) {
  if (packet.size() < 20 || packet[9] != 17 || packet.size() < header_len + 8) return {};
  const std::uint16_t src_port = read_u16(packet, header_len);
  const std::uint16_t dst_port = read_u16(packet, header_len + 2);
  if (src_port != 53 || dst_port < kExitPortBase || dst_port >= kExitPortBase + kExitPortCount)
    return {};
  auto payload = packet.subspan(header_len + 8);
  if (payload.size() < 2) return {};
  const ExitLedgerKey key{peer, read_ipv4(packet, 12), read_ipv4(packet, 16), dst_port,
                          read_u16(payload, 0)};
  std::optional<ExitLedgerEntry> entry;
  {
    auto ledger = locked(state.ledger);
    if (auto it = ledger->find(key); it != ledger->end()) {
      entry = std::move(it->second);
      ledger->erase(it);
    }
  }
  const std::string peer_text = peer.to_string(), gateway_text = key.gateway_ip.to_string(),
                    client_text = key.client_ip.to_string();
  if (!entry) {
    BASE_LOG_TRACE(kLog, "Dropping a gateway DNS answer no resolver query is waiting on",
                   kv("peer", peer_text), kv("gateway_ip", gateway_text),
                   kv("client_ip", client_text), kv("dns_id", key.dns_id));
    return {DeliverKind::Dropped, {}};
  }
  BASE_LOG_TRACE(kLog, "Delivered exit-node DNS answer to the resolver", kv("peer", peer_text),
                 kv("gateway_ip", gateway_text), kv("client_ip", client_text),
                 kv("dns_id", key.dns_id));
  (void)entry->inbox.send(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return {DeliverKind::Delivered, std::move(entry->identity)};
}

// ---- socket ---------------------------------------------------------------------------------

ExitDnsSocket::ExitDnsSocket(PubKey gateway, Ipv4Addr gateway_ip, Ipv4Addr local_ip,
                             NetworkIdentity identity, ExitDnsSink sink, std::uint16_t port)
    : gateway_(gateway),
      gateway_ip_(gateway_ip),
      local_ip_(local_ip),
      identity_(std::move(identity)),
      sink_(std::move(sink)),
      port_(port),
      inbox_(std::make_shared<base::PoisonMutex<ExitInbox>>("exit DNS socket inbox")) {}

ExitDnsSocket::~ExitDnsSocket() {
  {
    auto g = inbox_->lock_ignoring_poison();
    g->receiver_gone = true;
    g->queue.clear();
  }
  if (!sink_.state) return;
  const runtime::Instant now = clock_now();
  auto ledger = sink_.state->ledger.lock_ignoring_poison();
  // Ports come round every 64 sockets, so a live socket may hold this port too: only the
  // entries that feed this socket's inbox go.
  for (auto it = ledger->begin(); it != ledger->end();) {
    if (it->first.client_port == port_ && it->second.inbox.feeds(inbox_)) {
      sink_.state->record_outage(it->first.gateway, now);
      it = ledger->erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<std::size_t, IoError> ExitDnsSocket::send_to(std::span<const std::uint8_t> payload,
                                                           const SocketAddr& target) {
  if (!target.ip.is_v4() || target.ip.v4() != gateway_ip_)
    return std::unexpected(
        IoError{IoError::Kind::InvalidInput,
                fmt::format("exit DNS socket asked to send away from its exit node: {}",
                            target.to_string())});
  if (payload.size() < 2)
    return std::unexpected(IoError{IoError::Kind::InvalidData, "DNS payload too short"});
  const std::uint16_t id = read_u16(payload, 0);
  const runtime::Instant now = clock_now();
  const ExitLedgerKey key{gateway_, gateway_ip_, local_ip_, port_, id};
  {
    auto ledger = locked(sink_.state->ledger);
    purge_expired(*sink_.state, *ledger, now);
    if (ledger->size() >= kExitLedgerCapacity) {
      sink_.state->record_outage(gateway_, now);
      return std::unexpected(IoError{IoError::Kind::WouldBlock, "exit DNS query ledger is full"});
    }
    ledger->insert_or_assign(
        key, ExitLedgerEntry{InboxSender(inbox_), identity_, now + kExitAnswerDeadline});
  }
  auto packet = build_ipv4_udp_packet(SocketAddr{IpAddr{local_ip_}, port_},
                                      SocketAddr{IpAddr{gateway_ip_}, 53}, payload);
  if (!packet) return std::unexpected(packet.error());
  components::SendToPeer event{identity_, quorel_proto::Bytes(std::move(*packet)), gateway_};
  if (!sink_.tun_events.send(components::TunDeviceEvent(std::move(event))))
    return std::unexpected(IoError{IoError::Kind::NotConnected, "exit DNS datapath is gone"});
  BASE_LOG_TRACE(kLog, "Forwarded a non-overlay DNS query into the tunnel towards the exit node",
                 kv("gateway", gateway_.to_string()), kv("gateway_ip", gateway_ip_.to_string()),
                 kv("client_ip", local_ip_.to_string()), kv("dns_id", id));
  return payload.size();
}

runtime::Poll<std::expected<std::pair<std::size_t, SocketAddr>, IoError>>
ExitDnsSocket::poll_recv_from(runtime::Context& cx, std::span<std::uint8_t> buffer) {
  using Out = std::expected<std::pair<std::size_t, SocketAddr>, IoError>;
  auto g = locked(*inbox_);
  if (!g->queue.empty()) {
    std::vector<std::uint8_t> payload = std::move(g->queue.front());
    g->queue.pop_front();
    const std::size_t n = std::min(payload.size(), buffer.size());
    std::copy_n(payload.begin(), n, buffer.begin());
    return Out(std::pair{n, SocketAddr{IpAddr{gateway_ip_}, 53}});
  }
  if (g->senders == 0)
    return Out(std::unexpected(IoError{IoError::Kind::BrokenPipe, "exit DNS socket inbox closed"}));
  g->waker = cx.waker();
  return runtime::pending;
}

std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> ExitDnsRuntimeProvider::bind_udp(
    const SocketAddr&, const SocketAddr&) {
  const std::uint16_t n = sink_.state->port_counter.fetch_add(1, std::memory_order_relaxed);
  const auto port = static_cast<std::uint16_t>(kExitPortBase + n % kExitPortCount);
  return std::make_unique<ExitDnsSocket>(gateway_, gateway_ip_, local_ip_, identity_, sink_, port);
}

runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>>
ExitDnsRuntimeProvider::connect_tcp(SocketAddr, std::optional<SocketAddr>,
                                    std::optional<runtime::Duration>) {
  co_return std::unexpected(
      IoError{IoError::Kind::Unsupported, "exit-node DNS transport is UDP-only"});
}

}  // namespace tavrine_agent::agent::dns
