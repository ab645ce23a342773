#include "tavrine-agent/agent/gateway/userspace/tcp/stack.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tavrine-agent/agent/gateway/userspace/tcp/segment.hpp"
#include "tavrine-agent/agent/gateway/userspace/zero_pages.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

constexpr std::size_t kIpTcpHeaders = 40;
constexpr auto kMinRto = std::chrono::milliseconds(200);
constexpr auto kMaxRto = std::chrono::seconds(60);
constexpr auto kInitialRto = std::chrono::seconds(1);
constexpr std::size_t kMaxSackBlocks = 3;
// The least payload a full-sized segment carries, whatever MSS the peer announced.
constexpr std::size_t kMinSendMss = 48;
// Emitted packets whose stores are kept for reuse: about what waits on their way to peers.
constexpr std::size_t kPooledPackets = 1024;

// Sequence arithmetic modulo 2^32.
bool seq_lt(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}
bool seq_le(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}

// A byte ring of fixed capacity, zero-filled; a flow's pages cost memory only once bytes pass
// through them.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : pages_(capacity) {}

  std::size_t capacity() const { return pages_.size(); }
  std::size_t size() const { return size_; }
  std::size_t free() const { return pages_.size() - size_; }
  // Appends as much as fits.
  std::size_t push(std::span<const std::uint8_t> d) {
    std::size_t n = std::min(d.size(), free());
    write_at(size_, d.first(n));
    size_ += n;
    return n;
  }
  // Writes at `offset` past the end of the queued bytes' start, without queueing them.
  void write_at(std::size_t offset, std::span<const std::uint8_t> d) {
    if (d.empty()) return;  // an empty span may have no data pointer, which memcpy must not see
    std::size_t at = (head_ + offset) % pages_.size();
    std::size_t first = std::min(d.size(), pages_.size() - at);
    std::memcpy(pages_.data() + at, d.data(), first);
    std::memcpy(pages_.data(), d.data() + first, d.size() - first);
  }
  void read_at(std::size_t offset, std::span<std::uint8_t> out) const {
    if (out.empty()) return;
    std::size_t at = (head_ + offset) % pages_.size();
    std::size_t first = std::min(out.size(), pages_.size() - at);
    std::memcpy(out.data(), pages_.data() + at, first);
    std::memcpy(out.data() + first, pages_.data(), out.size() - first);
  }
  void consume(std::size_t n) {
    head_ = (head_ + n) % pages_.size();
    size_ -= n;
  }
  // Counts `n` bytes already written past the end as queued.
  void commit(std::size_t n) { size_ += n; }

 private:
  ZeroPages pages_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Range {
  std::uint32_t start, end;  // [start, end) in sequence space
};

// Ranges held of out-of-order data and of the peer's SACK scoreboard. A peer that leaves a gap
// after every byte would otherwise have them grow with the window (half a million in 4 MiB) and
// every segment cost their copy; past this many a segment that starts a range of its own is not
// kept, and is sent again. Real loss leaves a few dozen holes in a window.
constexpr std::size_t kMaxRanges = 256;

// Adds [s, e) to sorted, disjoint ranges, merging neighbours, in place. False, with nothing
// changed, when the range would be one more than `kMaxRanges`.
bool add_range(std::vector<Range>& ranges, std::uint32_t s, std::uint32_t e) {
  auto first =
      std::find_if(ranges.begin(), ranges.end(), [&](const Range& x) { return !seq_lt(x.end, s); });
  Range r{s, e};
  auto last = first;
  for (; last != ranges.end() && !seq_lt(r.end, last->start); ++last) {
    if (seq_lt(last->start, r.start)) r.start = last->start;
    if (seq_lt(r.end, last->end)) r.end = last->end;
  }
  if (first == last) {
    if (ranges.size() >= kMaxRanges) return false;
    ranges.insert(first, r);
    return true;
  }
  *first = r;
  ranges.erase(first + 1, last);
  return true;
}

// Drops everything below `floor`.
void trim_ranges(std::vector<Range>& ranges, std::uint32_t floor) {
  std::erase_if(ranges, [&](const Range& r) { return seq_le(r.end, floor); });
  for (auto& r : ranges)
    if (seq_lt(r.start, floor)) r.start = floor;
}

struct Parsed {
  std::uint32_t src, dst;
  std::uint16_t sport, dport;
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::uint32_t window;
  std::span<const std::uint8_t> payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;  // val, ecr
  // A SACK option holds four blocks at most in the 40 bytes of option space.
  std::array<Range, 4> sack_blocks{};
  std::size_t sack_count = 0;
  std::span<const Range> sacks() const { return {sack_blocks.data(), sack_count}; }
};

std::optional<Parsed> parse(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || p[0] >> 4 != 4) return std::nullopt;
  std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  std::size_t total = be16(p, 2);
  if (h < 20 || total > p.size() || total < h + 20 || p[9] != kProtoTcp) return std::nullopt;
  std::size_t th = static_cast<std::size_t>(p[h + 12] >> 4) * 4;
  if (th < 20 || h + th > total) return std::nullopt;
  Parsed s{};
  s.src = be32(p, 12);
  s.dst = be32(p, 16);
  s.sport = be16(p, h);
  s.dport = be16(p, h + 2);
  s.seq = be32(p, h + 4);
  s.ack = be32(p, h + 8);
  s.flags = p[h + 13];
  s.window = be16(p, h + 14);
  s.payload = p.subspan(h + th, total - h - th);
  for_each_tcp_option(p, h + 20, h + th, [&](std::uint8_t kind, std::size_t at, std::uint8_t len) {
    if (kind == 2 && len == 4) s.mss = be16(p, at + 2);
    if (kind == 3 && len == 3) s.wscale = std::min<std::uint8_t>(p[at + 2], 14);
    if (kind == 4 && len == 2) s.sack_permitted = true;
    if (kind == 5 && len >= 10)
      for (std::size_t b = at + 2; b + 8 <= at + len && s.sack_count < s.sack_blocks.size();
           b += 8)
        s.sack_blocks[s.sack_count++] = {be32(p, b), be32(p, b + 4)};
    if (kind == 8 && len == 10) s.ts = {{be32(p, at + 2), be32(p, at + 6)}};
  });
  return s;
}

std::uint64_t next_random(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

struct TcpStack::Socket {
  Socket(std::uint32_t addr, std::uint16_t port, SocketOptions o)
      : local_addr(addr),
        local_port(port),
        options(std::move(o)),
        rx(options.rx_buffer),
        tx(options.tx_buffer) {}
  std::uint32_t local_addr;
  std::uint16_t local_port;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  SocketOptions options;
  TcpState state = TcpState::Listen;

  // Receive side.
  Ring rx;
  std::uint32_t irs = 0, rcv_nxt = 0;
  std::vector<Range> ooo;  // out-of-order data held in the ring beyond rcv_nxt
  bool fin_received = false;
  std::uint8_t rcv_wscale = 0;
  std::uint32_t adv_right = 0;  // right edge last advertised

  // Send side.
  Ring tx;  // bytes from snd_una on
  std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0;
  std::uint32_t snd_wnd = 0;
  std::uint8_t snd_wscale = 0;
  std::uint16_t peer_mss = 536;
  bool close_requested = false;
  bool fin_sent = false;
  std::uint32_t fin_seq = 0;

  // Options in use.
  bool ts_enabled = false, sack_enabled = false, ws_enabled = false;
  std::uint32_t ts_recent = 0;

  // Congestion control and timing.
  std::size_t cwnd = 0, ssthresh = SIZE_MAX;
  std::uint32_t dupacks = 0;
  bool in_recovery = false;
  std::uint32_t recover = 0, rtx_next = 0;
  std::vector<Range> sacked;  // the peer's SACK scoreboard, above snd_una
  base::Duration srtt{}, rttvar{};
  bool have_rtt = false;
  base::Duration rto = kInitialRto;
  std::optional<base::Instant> rto_deadline;
  std::optional<std::pair<std::uint32_t, base::Instant>> timed;  // seq timed for RTT (no TS)

  // What the next emit owes the peer.
  bool ack_now = false;
  bool syn_ack_owed = false;
  bool rst_owed = false;

  std::size_t smss() const {
    const std::size_t base = std::min<std::size_t>(peer_mss, 65535);
    const std::size_t options = ts_enabled ? 12 : 0;
    // A peer's MSS of a few bytes (0, or less than the options take) would send every byte in a
    // segment of its own, or nothing at all: no segment carries less than the floor.
    return std::max(base > options ? base - options : 0, kMinSendMss);
  }
  std::uint32_t rcv_window() const {
    std::size_t free = rx.free();
    std::size_t max = ws_enabled ? std::size_t{65535} << rcv_wscale : 65535;
    return static_cast<std::uint32_t>(std::min(free, max));
  }
};

std::string_view to_string(TcpState s) {
  switch (s) {
    case TcpState::Closed:
      return "CLOSED";
    case TcpState::Listen:
      return "LISTEN";
    case TcpState::SynReceived:
      return "SYN-RECEIVED";
    case TcpState::Established:
      return "ESTABLISHED";
    case TcpState::FinWait1:
      return "FIN-WAIT-1";
    case TcpState::FinWait2:
      return "FIN-WAIT-2";
    case TcpState::CloseWait:
      return "CLOSE-WAIT";
    case TcpState::Closing:
      return "CLOSING";
    case TcpState::LastAck:
      return "LAST-ACK";
    case TcpState::TimeWait:
      return "TIME-WAIT";
  }
  return "CLOSED";
}

std::string_view to_string(StackError e) {
  switch (e) {
    case StackError::Unaddressable:
      return "unaddressable destination";
    case StackError::InvalidState:
      return "operation not valid in this socket state";
    case StackError::Finished:
      return "peer finished sending";
  }
  return "";
}

TcpStack::TcpStack(std::uint16_t mtu, std::uint64_t seed)
    : mtu_(mtu), rng_(seed | 1), packets_(std::max<std::size_t>(mtu, 128), kPooledPackets) {}
TcpStack::~TcpStack() = default;

TcpStack::Socket* TcpStack::find(SocketId id) const {
  auto it = sockets_.find(id);
  return it == sockets_.end() ? nullptr : it->second.get();
}

std::expected<TcpStack::SocketId, StackError> TcpStack::listen(std::uint32_t addr,
                                                               std::uint16_t port,
                                                               SocketOptions options) {
  if (port == 0) return std::unexpected(StackError::Unaddressable);
  SocketId id = next_id_++;
  sockets_.emplace(id, std::make_unique<Socket>(addr, port, std::move(options)));
  return id;
}

void TcpStack::remove(SocketId id) {
  sockets_.erase(id);
}

TcpState TcpStack::state(SocketId id) const {
  auto* s = find(id);
  return s ? s->state : TcpState::Closed;
}

std::size_t TcpStack::send_free(SocketId id) const {
  auto* s = find(id);
  return s ? s->tx.free() : 0;
}

std::size_t TcpStack::recv_queued(SocketId id) const {
  auto* s = find(id);
  return s ? s->rx.size() : 0;
}

bool TcpStack::peer_finished(SocketId id) const {
  auto* s = find(id);
  return s && s->fin_received;
}

std::expected<std::size_t, StackError> TcpStack::send_slice(SocketId id,
                                                            std::span<const std::uint8_t> data) {
  auto* s = find(id);
  if (!s || (s->state != TcpState::Established && s->state != TcpState::CloseWait) ||
      s->close_requested)
    return std::unexpected(StackError::InvalidState);
  return s->tx.push(data);
}

std::expected<std::size_t, StackError> TcpStack::recv_slice(SocketId id,
                                                            std::span<std::uint8_t> out) {
  auto* s = find(id);
  if (!s) return std::unexpected(StackError::InvalidState);
  std::size_t n = std::min(out.size(), s->rx.size());
  if (n == 0) {
    if (s->fin_received) return std::unexpected(StackError::Finished);
    return 0;
  }
  std::size_t before = s->rcv_window();
  s->rx.read_at(0, out.first(n));
  s->rx.consume(n);
  // A window that opened by a segment or more, or from (nearly) closed, is worth telling.
  std::size_t after = s->rcv_window();
  if (after - before >= s->smss() * 2 || before < s->smss()) s->ack_now = true;
  return n;
}

void TcpStack::close(SocketId id) {
  auto* s = find(id);
  if (!s) return;
  switch (s->state) {
    case TcpState::Listen:
    case TcpState::Closed:
      s->state = TcpState::Closed;
      return;
    case TcpState::SynReceived:
    case TcpState::Established:
      s->close_requested = true;
      s->state = TcpState::FinWait1;
      return;
    case TcpState::CloseWait:
      s->close_requested = true;
      s->state = TcpState::LastAck;
      return;
    default:
      return;
  }
}

void TcpStack::abort(SocketId id) {
  auto* s = find(id);
  if (!s) return;
  if (s->state != TcpState::Listen && s->state != TcpState::Closed &&
      s->state != TcpState::TimeWait)
    s->rst_owed = true;
  s->state = TcpState::Closed;
}

std::optional<base::Duration> TcpStack::poll_delay(base::Instant now) const {
  std::optional<base::Duration> best;
  for (const auto& [id, s] : sockets_) {
    if (s->rst_owed) return base::Duration::zero();
    if (s->state == TcpState::Closed || s->state == TcpState::Listen) continue;
    if (s->ack_now || s->syn_ack_owed) return base::Duration::zero();
    if (!s->rto_deadline) continue;
    base::Duration d = *s->rto_deadline > now ? *s->rto_deadline - now : base::Duration::zero();
    if (!best || d < *best) best = d;
  }
  return best;
}

void TcpStack::poll(base::Instant now) {
  while (!rx_queue_.empty()) {
    Bytes p = std::move(rx_queue_.front());
    rx_queue_.pop_front();
    handle(p.span(), now);
  }
  for (auto& [id, s] : sockets_) {
    if (s->rto_deadline && *s->rto_deadline <= now) {
      s->rto_deadline.reset();
      if (s->state == TcpState::SynReceived) {
        s->syn_ack_owed = true;
      } else if (seq_lt(s->snd_una, s->snd_max)) {
        // Everything in flight counts as lost: start again from the oldest byte.
        std::size_t flight = s->snd_max - s->snd_una;
        s->ssthresh = std::max(flight / 2, 2 * s->smss());
        s->cwnd = s->smss();
        s->snd_nxt = s->snd_una;
        s->in_recovery = false;
        s->dupacks = 0;
        s->sacked.clear();
        s->timed.reset();
        if (s->fin_sent && seq_le(s->snd_nxt, s->fin_seq)) s->fin_sent = false;
      } else if (s->snd_wnd == 0 && s->tx.size() > 0) {
        s->snd_nxt = s->snd_una;  // a window probe
      }
      s->rto = std::min<base::Duration>(s->rto * 2, kMaxRto);
    }
    emit(*s, now);
  }
}

void TcpStack::handle(std::span<const std::uint8_t> packet, base::Instant now) {
  auto seg = parse(packet);
  if (!seg) return;
  Socket* s = nullptr;
  Socket* listener = nullptr;
  for (auto& [id, sock] : sockets_) {
    if (sock->local_addr != seg->dst || sock->local_port != seg->dport) continue;
    if (sock->state == TcpState::Listen) {
      if (!listener) listener = sock.get();
    } else if (sock->state != TcpState::Closed && sock->remote_addr == seg->src &&
               sock->remote_port == seg->sport) {
      s = sock.get();
      break;
    }
  }
  if (!s) {
    if (!listener || (seg->flags & kRst) || !(seg->flags & kSyn) || (seg->flags & kAck)) return;
    s = listener;
    s->remote_addr = seg->src;
    s->remote_port = seg->sport;
    s->irs = seg->seq;
    s->rcv_nxt = seg->seq + 1;
    s->iss = static_cast<std::uint32_t>(next_random(rng_));
    s->snd_una = s->snd_nxt = s->snd_max = s->iss;
    s->peer_mss = seg->mss.value_or(536);
    s->peer_mss = static_cast<std::uint16_t>(
        std::min<std::size_t>(s->peer_mss, mtu_ > kIpTcpHeaders ? mtu_ - kIpTcpHeaders : 536));
    if (seg->wscale) {
      s->ws_enabled = true;
      s->snd_wscale = *seg->wscale;
      while (s->rcv_wscale < 14 && (s->rx.capacity() >> s->rcv_wscale) > 65535) ++s->rcv_wscale;
    }
    s->sack_enabled = seg->sack_permitted;
    if (seg->ts && s->options.timestamp) {
      s->ts_enabled = true;
      s->ts_recent = seg->ts->first;
    }
    s->snd_wnd = seg->window;  // unscaled in a SYN
    s->cwnd = 10 * s->smss();
    s->state = TcpState::SynReceived;
    s->syn_ack_owed = true;
    return;
  }

  const std::uint32_t len = static_cast<std::uint32_t>(seg->payload.size());
  // RST: in window closes the connection (also in SYN-RECEIVED: the peer gave up its attempt).
  if (seg->flags & kRst) {
    if (seq_le(s->rcv_nxt, seg->seq) &&
        seq_lt(seg->seq, s->rcv_nxt + std::max(1u, s->rcv_window())))
      s->state = TcpState::Closed;
    return;
  }
  if (seg->flags & kSyn) {
    // A retransmitted SYN while we wait for the handshake's ACK: the SYN-ACK again.
    if (s->state == TcpState::SynReceived && seg->seq == s->irs)
      s->syn_ack_owed = true;
    else
      s->ack_now = true;
    return;
  }
  if (!(seg->flags & kAck)) return;
  if (s->ts_enabled && seg->ts && seq_le(seg->seq, s->rcv_nxt)) s->ts_recent = seg->ts->first;

  // ACK processing.
  if (s->state == TcpState::SynReceived) {
    if (seg->ack != s->iss + 1) {
      s->rst_owed = false;
      return;
    }
    s->snd_una = s->iss + 1;
    s->state = TcpState::Established;
    s->rto_deadline.reset();
    s->rto = kInitialRto;
    if (s->close_requested) s->state = TcpState::FinWait1;
  }
  if (seq_lt(s->snd_max, seg->ack)) {
    s->ack_now = true;  // acknowledges what was never sent
    return;
  }
  const std::uint32_t window = s->ws_enabled ? seg->window << s->snd_wscale : seg->window;
  if (seq_lt(s->snd_una, seg->ack)) {
    std::uint32_t acked = seg->ack - s->snd_una;
    std::uint32_t data_acked = acked;
    if (s->fin_sent && seq_lt(s->fin_seq, seg->ack)) data_acked -= 1;
    s->tx.consume(std::min<std::size_t>(data_acked, s->tx.size()));
    s->snd_una = seg->ack;
    if (seq_lt(s->snd_nxt, s->snd_una)) s->snd_nxt = s->snd_una;
    trim_ranges(s->sacked, s->snd_una);
    // Round-trip time from the echoed timestamp, or from the one timed segment.
    std::optional<base::Duration> sample;
    if (s->ts_enabled && seg->ts && seg->ts->second != 0 && s->options.timestamp) {
      std::uint32_t d = s->options.timestamp() - seg->ts->second;
      if (d < 60000) sample = std::chrono::milliseconds(d);
    } else if (s->timed && seq_lt(s->timed->first, seg->ack)) {
      sample = now - s->timed->second;
      s->timed.reset();
    }
    if (sample && !s->in_recovery) {
      if (!s->have_rtt) {
        s->srtt = *sample;
        s->rttvar = *sample / 2;
        s->have_rtt = true;
      } else {
        auto diff = s->srtt > *sample ? s->srtt - *sample : *sample - s->srtt;
        s->rttvar = (s->rttvar * 3 + diff) / 4;
        s->srtt = (s->srtt * 7 + *sample) / 8;
      }
      s->rto = std::clamp<base::Duration>(
          s->srtt + std::max<base::Duration>(4 * s->rttvar, std::chrono::milliseconds(1)), kMinRto,
          kMaxRto);
    }
    if (s->in_recovery) {
      if (seq_le(s->recover, s->snd_una)) {
        s->in_recovery = false;
        s->cwnd = s->ssthresh;
      } else if (!s->sack_enabled || seq_lt(s->rtx_next, s->snd_una)) {
        // A partial ACK: the next hole starts where it points (NewReno resends from there).
        s->rtx_next = s->snd_una;
      }
    } else if (s->cwnd < s->ssthresh) {
      s->cwnd += std::min<std::size_t>(data_acked, s->smss());
    } else {
      s->cwnd += std::max<std::size_t>(1, s->smss() * s->smss() / s->cwnd);
    }
    s->dupacks = 0;
    s->rto_deadline.reset();
    if (seq_lt(s->snd_una, s->snd_max)) s->rto_deadline = now + s->rto;
    if (!s->have_rtt || !s->in_recovery) s->rto = std::max<base::Duration>(s->rto, kMinRto);
  } else if (seg->ack == s->snd_una && len == 0 && window == s->snd_wnd &&
             seq_lt(s->snd_una, s->snd_max)) {
    ++s->dupacks;
  }
  for (const auto& b : seg->sacks())
    if (s->sack_enabled && seq_lt(b.start, b.end) && seq_lt(s->snd_una, b.end) &&
        seq_le(b.end, s->snd_max))
      (void)add_range(s->sacked, seq_lt(b.start, s->snd_una) ? s->snd_una : b.start, b.end);
  s->snd_wnd = window;
  bool sack_loss = false;
  if (s->sack_enabled && !s->sacked.empty()) {
    std::uint32_t above = 0;
    for (const auto& r : s->sacked) above += r.end - r.start;
    sack_loss = above >= 3 * s->smss();
  }
  if (!s->in_recovery && (s->dupacks >= 3 || sack_loss) && seq_lt(s->snd_una, s->snd_max)) {
    std::size_t flight = s->snd_max - s->snd_una;
    s->ssthresh = std::max(flight / 2, 2 * s->smss());
    s->cwnd = s->ssthresh + 3 * s->smss();
    s->in_recovery = true;
    s->recover = s->snd_max;
    s->rtx_next = s->snd_una;
    s->timed.reset();
  } else if (s->in_recovery && s->dupacks > 3) {
    s->cwnd += s->smss();
  }
  // Our FIN acknowledged.
  if (s->fin_sent && seq_lt(s->fin_seq, s->snd_una)) {
    if (s->state == TcpState::FinWait1)
      s->state = TcpState::FinWait2;
    else if (s->state == TcpState::Closing)
      s->state = TcpState::TimeWait;
    else if (s->state == TcpState::LastAck)
      s->state = TcpState::Closed;
  }

  // Data and FIN.
  const bool can_receive = s->state == TcpState::Established || s->state == TcpState::FinWait1 ||
                           s->state == TcpState::FinWait2;
  if (len > 0 || (seg->flags & kFin)) s->ack_now = true;
  if (!can_receive || s->fin_received) return;
  // The segment's bytes as offsets from rcv_nxt, cut to the window. Its two ends are reckoned
  // from the one offset of its start: compared each on its own, a segment 2^31 away could
  // count as begun before rcv_nxt and ending past the window, and name bytes it does not hold.
  const std::int64_t lo = static_cast<std::int32_t>(seg->seq - s->rcv_nxt);
  const std::int64_t from = std::max<std::int64_t>(lo, 0);
  const std::int64_t to = std::min<std::int64_t>(lo + len, static_cast<std::int64_t>(s->rx.free()));
  if (len > 0 && from < to) {
    const std::uint32_t start = s->rcv_nxt + static_cast<std::uint32_t>(from);
    const std::uint32_t end = s->rcv_nxt + static_cast<std::uint32_t>(to);
    if (start == s->rcv_nxt || add_range(s->ooo, start, end)) {
      auto data = seg->payload.subspan(static_cast<std::size_t>(from - lo),
                                       static_cast<std::size_t>(to - from));
      s->rx.write_at(s->rx.size() + static_cast<std::size_t>(from), data);
      if (start == s->rcv_nxt) {
        std::uint32_t upto = end;
        trim_ranges(s->ooo, end);
        if (!s->ooo.empty() && seq_le(s->ooo.front().start, upto)) {
          upto = s->ooo.front().end;
          s->ooo.erase(s->ooo.begin());
        }
        s->rx.commit(upto - s->rcv_nxt);
        s->rcv_nxt = upto;
      }
    }
  }
  if ((seg->flags & kFin) && seg->seq + len == s->rcv_nxt) {
    s->rcv_nxt += 1;
    s->fin_received = true;
    if (s->state == TcpState::Established)
      s->state = TcpState::CloseWait;
    else if (s->state == TcpState::FinWait1)
      s->state = TcpState::Closing;
    else if (s->state == TcpState::FinWait2)
      s->state = TcpState::TimeWait;
    if (s->state == TcpState::Closing && s->fin_sent && seq_lt(s->fin_seq, s->snd_una))
      s->state = TcpState::TimeWait;
  }
}

void TcpStack::emit(Socket& s, base::Instant now) {
  auto out = [&](std::uint32_t seq, std::uint8_t flags, std::size_t from, std::size_t n,
                 bool syn_options) {
    std::uint8_t opts[40];
    std::size_t o = 0;
    auto put = [&](std::initializer_list<std::uint8_t> b) {
      for (auto x : b) opts[o++] = x;
    };
    if (syn_options) {
      std::uint16_t mss = static_cast<std::uint16_t>(mtu_ - kIpTcpHeaders);
      put({2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)});
      if (s.ws_enabled) put({1, 3, 3, s.rcv_wscale});
      if (s.sack_enabled && s.ts_enabled)
        put({4, 2});
      else if (s.sack_enabled)
        put({1, 1, 4, 2});
    }
    if (s.ts_enabled) {
      if (!(syn_options && s.sack_enabled)) put({1, 1});
      put({8, 10});
      std::uint32_t val = s.options.timestamp();
      for (int i = 0; i < 4; ++i) opts[o++] = static_cast<std::uint8_t>(val >> (24 - 8 * i));
      for (int i = 0; i < 4; ++i)
        opts[o++] = static_cast<std::uint8_t>(s.ts_recent >> (24 - 8 * i));
    }
    if (!syn_options && (flags & kAck) && s.sack_enabled && !s.ooo.empty()) {
      std::size_t room = o + 4 < 40 ? (40 - o - 4) / 8 : 0;
      std::size_t blocks = std::min({s.ooo.size(), kMaxSackBlocks, room});
      if (blocks > 0) {
        put({1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks)});
        // The most recent block first is what RFC 2018 asks; the highest is a fair stand-in.
        for (std::size_t b = 0; b < blocks; ++b) {
          const Range& r = s.ooo[s.ooo.size() - 1 - b];
          for (std::uint32_t v : {r.start, r.end})
            for (int i = 0; i < 4; ++i) opts[o++] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        }
      }
    }
    while (o % 4) opts[o++] = 1;
    std::size_t th = 20 + o;
    std::size_t total = 20 + th + n;
    auto lease = packets_.lease();
    std::span<std::uint8_t> p = lease.buffer().first(total);
    std::memset(p.data(), 0, 40);
    write_ipv4_header(p, total, kProtoTcp, s.local_addr, s.remote_addr);
    put16(p, 20, s.local_port);
    put16(p, 22, s.remote_port);
    put32(p, 24, seq);
    put32(p, 28, (flags & kAck) ? s.rcv_nxt : 0);
    p[32] = static_cast<std::uint8_t>((th / 4) << 4);
    p[33] = flags;
    std::uint32_t wnd = s.rcv_window();
    std::uint16_t field = static_cast<std::uint16_t>(
        std::min<std::uint32_t>((flags & kSyn) ? std::min<std::uint32_t>(wnd, 65535)
                                               : wnd >> (s.ws_enabled ? s.rcv_wscale : 0),
                                65535));
    put16(p, 34, field);
    std::memcpy(p.data() + 40, opts, o);
    if (n > 0) s.tx.read_at(from, std::span(p).subspan(20 + th, n));
    write_transport_checksum(p, 20, total);
    tx_queue_.emplace_back(lease.freeze(total));
    s.ack_now = false;
  };

  if (s.rst_owed) {
    s.rst_owed = false;
    out(s.snd_nxt, kRst | kAck, 0, 0, false);
    return;
  }
  if (s.state == TcpState::Closed || s.state == TcpState::Listen) {
    s.ack_now = s.syn_ack_owed = false;
    return;
  }
  if (s.syn_ack_owed) {
    s.syn_ack_owed = false;
    out(s.iss, kSyn | kAck, 0, 0, true);
    s.snd_nxt = s.snd_max = s.iss + 1;
    s.rto_deadline = now + s.rto;
    return;
  }
  if (s.state == TcpState::SynReceived) return;

  // Room for the options a data segment carries: timestamps, and the SACK blocks of what the
  // peer sent out of order (up to the 40 bytes of options), so that it stays within the MTU.
  const std::size_t sack_room =
      s.sack_enabled && !s.ooo.empty() ? 4 + 8 * std::min(s.ooo.size(), kMaxSackBlocks) : 0;
  const std::size_t header_room = std::min<std::size_t>((s.ts_enabled ? 12 : 0) + sack_room, 40);
  const std::size_t mss = std::min<std::size_t>(
      s.smss(), mtu_ > kIpTcpHeaders + header_room ? mtu_ - kIpTcpHeaders - header_room : 1);
  const std::uint32_t fin_at = s.snd_una + static_cast<std::uint32_t>(s.tx.size());
  auto sacked = [&](std::uint32_t seq) {
    for (const auto& r : s.sacked)
      if (seq_le(r.start, seq) && seq_lt(seq, r.end)) return &r;
    return static_cast<const Range*>(nullptr);
  };
  std::size_t sacked_bytes = 0;
  for (const auto& r : s.sacked) sacked_bytes += r.end - r.start;
  auto in_flight = [&] {
    std::size_t f = s.snd_nxt - s.snd_una;
    return f > sacked_bytes ? f - sacked_bytes : 0;
  };
  std::size_t budget = 512;  // segments per socket per poll
  // Recovery: the holes the scoreboard shows, once each.
  while (s.in_recovery && budget > 0 && seq_lt(s.rtx_next, s.recover) &&
         seq_lt(s.rtx_next, s.snd_nxt) && in_flight() + mss <= s.cwnd + mss) {
    if (const Range* r = sacked(s.rtx_next)) {
      s.rtx_next = r->end;
      continue;
    }
    std::uint32_t end = std::min<std::uint32_t>(s.rtx_next + static_cast<std::uint32_t>(mss),
                                                seq_lt(fin_at, s.snd_nxt) ? fin_at : s.snd_nxt);
    for (const auto& r : s.sacked)
      if (seq_lt(s.rtx_next, r.start) && seq_lt(r.start, end)) end = r.start;
    if (!seq_lt(s.rtx_next, end)) break;
    out(s.rtx_next, kAck | kPsh, s.rtx_next - s.snd_una, end - s.rtx_next, false);
    s.rtx_next = end;
    --budget;
    if (!s.sack_enabled) break;  // NewReno: one retransmission per partial ACK
  }
  // New data (or a go-back-N resend after a time-out).
  const std::size_t window = std::min<std::size_t>(s.cwnd, std::max<std::uint32_t>(s.snd_wnd, 0));
  while (budget > 0) {
    std::uint32_t unsent_from = s.snd_nxt - s.snd_una;
    std::size_t unsent = s.tx.size() > unsent_from ? s.tx.size() - unsent_from : 0;
    bool fin_due = s.close_requested && !s.fin_sent && unsent <= mss;
    if (unsent == 0 && !fin_due) break;
    std::size_t flight = in_flight();
    std::size_t room = window > flight ? window - flight : 0;
    if (s.snd_wnd == 0 && flight == 0 && unsent > 0) room = 1;  // a window probe
    std::size_t n = std::min({unsent, mss, room});
    if (n == 0 && !(fin_due && unsent == 0)) break;
    // No runt segments while data is in flight: the window opens by a segment soon.
    if (n < mss && n < unsent && flight > 0) break;
    std::uint8_t flags = kAck;
    if (n == unsent) flags |= kPsh;
    if (fin_due && n == unsent) flags |= kFin;
    out(s.snd_nxt, flags, unsent_from, n, false);
    if (!s.timed && !s.ts_enabled && n > 0) s.timed = {{s.snd_nxt, now}};
    s.snd_nxt += static_cast<std::uint32_t>(n);
    if (flags & kFin) {
      s.fin_sent = true;
      s.fin_seq = s.snd_nxt;
      s.snd_nxt += 1;
    }
    if (seq_lt(s.snd_max, s.snd_nxt)) s.snd_max = s.snd_nxt;
    if (!s.rto_deadline) s.rto_deadline = now + s.rto;
    --budget;
    if (flags & kFin) break;
  }
  if (s.ack_now) out(s.snd_nxt, kAck, 0, 0, false);
  if (seq_lt(s.snd_una, s.snd_max) && !s.rto_deadline) s.rto_deadline = now + s.rto;
  if (s.snd_wnd == 0 && s.tx.size() > 0 && !s.rto_deadline) s.rto_deadline = now + s.rto;
}

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
