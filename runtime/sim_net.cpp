/*
 * Simulates UDP in memory, with delay, jitter, loss, duplication and a size limit set per link.
 * `poll_send` looks up the destination in the map of bound sockets and pushes each copy, stamped
 * with its due time, onto that socket's heap; `poll_recv` pops the earliest one once it is due, or
 * sleeps until then. One mutex in `SimNetState` guards the map, the heaps, the stored wakers, the
 * random generator and the counters. Sockets share ownership of that state, so they keep working
 * after the `SimNetwork` is gone.
 */
#include "runtime/sim_net.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace runtime {
namespace detail {

namespace {

struct InFlight {
  Instant due;
  std::uint64_t seq;  // send order, to keep equal due times in order
  SimEndpoint source;
  SimEndpoint destination;
  std::vector<std::byte> data;
};

// The standard heap functions put the largest element in front, so "later" as the ordering puts
// the earliest there. Of two datagrams due at the same instant, the one with the lower `seq` comes
// out first.
struct Later {
  bool operator()(const InFlight& a, const InFlight& b) const noexcept {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

}  // namespace

struct SimSocketState {
  SimEndpoint local;
  std::vector<InFlight> in_flight;  // a min-heap on (due, seq); guarded by SimNetState::mu
  Waker waker;                      // guarded by SimNetState::mu
};

struct SimNetState {
  SimNetState(const Handle& h, std::uint64_t seed, LinkConditions d)
      : handle(h), rng(seed), defaults(d) {}

  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). Since 1
  // is never drawn, a loss of 1.0 drops every datagram that reaches the check.
  double draw() noexcept { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
  // Both ends are included: a jitter of 3 ticks yields 0, 1, 2 or 3. Without jitter no random
  // number is used up.
  Duration draw_jitter(Duration jitter) noexcept {
    if (jitter <= Duration::zero()) return Duration::zero();
    return Duration(
        static_cast<Duration::rep>(rng() % (static_cast<std::uint64_t>(jitter.count()) + 1)));
  }
  // Links are directional and ignore ports: conditions for A to B don't apply from B to A. The
  // reference points into guarded state, so use or copy it while holding `mu`.
  const LinkConditions& conditions(const asio::ip::address& from,
                                   const asio::ip::address& to) const {
    auto it = links.find({from, to});
    return it == links.end() ? defaults : it->second;
  }

  Handle handle;
  mutable std::mutex mu;
  std::mt19937_64 rng;                                                              // guarded by mu
  LinkConditions defaults;                                                          // guarded by mu
  std::map<std::pair<asio::ip::address, asio::ip::address>, LinkConditions> links;  // guarded by mu
  // Raw pointers that own nothing: `SimUdpSocket::close` must erase an entry before its socket
  // state is freed.
  std::map<SimEndpoint, SimSocketState*> bound;                                     // guarded by mu
  std::uint16_t next_port = 49152;                                                  // guarded by mu
  std::uint64_t next_seq = 0;                                                       // guarded by mu
  SimNetStats stats;                                                                // guarded by mu
};

}  // namespace detail

SimNetwork::SimNetwork(const Handle& handle, std::uint64_t seed, LinkConditions defaults)
    : state_(std::make_shared<detail::SimNetState>(handle, seed, defaults)) {}

void SimNetwork::set_default_conditions(const LinkConditions& conditions) {
  std::lock_guard lock(state_->mu);
  state_->defaults = conditions;
}

void SimNetwork::set_link_conditions(const asio::ip::address& from, const asio::ip::address& to,
                                     const LinkConditions& conditions) {
  std::lock_guard lock(state_->mu);
  state_->links[{from, to}] = conditions;
}

std::expected<SimUdpSocket, std::error_code> SimNetwork::bind(const SimEndpoint& local) {
  // Delivery matches the exact destination endpoint, so a wildcard address would not receive for
  // concrete ones.
  if (local.address().is_unspecified())
    return std::unexpected(std::make_error_code(std::errc::address_not_available));
  auto socket = std::make_shared<detail::SimSocketState>();
  {
    std::lock_guard lock(state_->mu);
    SimEndpoint ep = local;
    if (ep.port() == 0) {
      bool found = false;
      // 16384 tries cover each port from 49152 to 65535 once. A port counts as taken only for the
      // same address.
      for (int tries = 0; tries < 16384 && !found; ++tries) {
        ep.port(state_->next_port);
        state_->next_port = state_->next_port == 65535 ? 49152 : state_->next_port + 1;
        found = !state_->bound.contains(ep);
      }
      if (!found) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    } else if (state_->bound.contains(ep)) {
      return std::unexpected(std::make_error_code(std::errc::address_in_use));
    }
    socket->local = ep;
    // The state lives on the heap, so this pointer stays valid when the `SimUdpSocket` is moved.
    state_->bound[ep] = socket.get();
  }
  // The start time is a placeholder; `poll_recv` resets the timer before each poll of it.
  Sleep timer(state_->handle, state_->handle.now());
  return SimUdpSocket(state_, std::move(socket), std::move(timer));
}

SimNetStats SimNetwork::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

SimUdpSocket::SimUdpSocket(std::shared_ptr<detail::SimNetState> net,
                           std::shared_ptr<detail::SimSocketState> socket, Sleep timer) noexcept
    : net_(std::move(net)), socket_(std::move(socket)), timer_(std::move(timer)) {}

SimUdpSocket::SimUdpSocket(SimUdpSocket&&) noexcept = default;

SimUdpSocket& SimUdpSocket::operator=(SimUdpSocket&& other) noexcept {
  if (this != &other) {
    // The old endpoint must be unbound first; just replacing the pointers would leave its entry in
    // `bound` dangling.
    close();
    net_ = std::move(other.net_);
    socket_ = std::move(other.socket_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

SimUdpSocket::~SimUdpSocket() {
  close();
}

// Does nothing on a closed or moved-from socket, whose `socket_` is null. Datagrams still in
// flight to it are discarded without being counted as delivered.
void SimUdpSocket::close() noexcept {
  if (!socket_) return;
  // Declared outside the lock scope so that the waker is destroyed after `mu` is released.
  Waker dropped;
  {
    std::lock_guard lock(net_->mu);
    net_->bound.erase(socket_->local);
    socket_->in_flight.clear();
    dropped = std::move(socket_->waker);
  }
  socket_.reset();
  net_.reset();
}

SimEndpoint SimUdpSocket::local_addr() const noexcept {
  return socket_ ? socket_->local : SimEndpoint();
}

Poll<std::expected<SimRecvMeta, std::error_code>> SimUdpSocket::poll_recv(
    Context& cx, std::span<std::byte> buf) {
  using Result = std::expected<SimRecvMeta, std::error_code>;
  if (!socket_)
    return Result(std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)));
  // Loops because the timer may already have expired when polled; the heap is then checked again
  // instead of returning pending with no wake-up due.
  for (;;) {
    Instant next;
    {
      std::lock_guard lock(net_->mu);
      auto& heap = socket_->in_flight;
      const Instant now = net_->handle.now();
      if (!heap.empty() && heap.front().due <= now) {
        std::pop_heap(heap.begin(), heap.end(), detail::Later{});
        detail::InFlight d = std::move(heap.back());
        heap.pop_back();
        ++net_->stats.delivered;
        SimRecvMeta meta;
        // A 100-byte datagram read into a 64-byte buffer gives `len` 64 and `truncated` true; the
        // other 36 bytes are lost.
        meta.len = std::min(buf.size(), d.data.size());
        meta.truncated = d.data.size() > buf.size();
        meta.source = d.source;
        meta.destination = d.destination;
        if (meta.len) std::memcpy(buf.data(), d.data.data(), meta.len);
        return Result(meta);
      }
      // Stored under the same lock as the heap check, so a sender can't slip in between and wake
      // nobody.
      if (!socket_->waker.will_wake(cx.waker())) socket_->waker = cx.waker();
      if (heap.empty()) return pending;
      next = heap.front().due;
    }
    // If an earlier datagram arrives after the unlock, its sender's wake-up leads to another poll,
    // which resets the timer to the new front.
    timer_.reset(next);
    if (timer_.poll(cx).is_pending()) return pending;
  }
}

// Never pending. As with real UDP, a dropped datagram still reports success and shows up only in
// the stats; the one error is a closed socket.
Poll<std::expected<void, std::error_code>> SimUdpSocket::poll_send(Context&,
                                                                   std::span<const std::byte> data,
                                                                   const SimEndpoint& destination) {
  using Result = std::expected<void, std::error_code>;
  if (!socket_)
    return Result(std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)));
  Waker to_wake;
  {
    std::lock_guard lock(net_->mu);
    auto& net = *net_;
    ++net.stats.sent;
    const LinkConditions c = net.conditions(socket_->local.address(), destination.address());
    // IP header plus 8 bytes of UDP: 40 + 8 for IPv6, 20 + 8 for IPv4. With an MTU of 1500, IPv4
    // data may be at most 1472 bytes.
    const std::size_t headers = destination.address().is_v6() ? 48 : 28;
    if (data.size() + headers > c.mtu) {
      ++net.stats.too_big;
      return Result();
    }
    // The order of the draws matters for replaying a seed: loss, then duplication, then jitter per
    // copy. A chance of 0 draws nothing.
    if (c.loss > 0 && net.draw() < c.loss) {
      ++net.stats.lost;
      return Result();
    }
    int copies = 1;
    if (c.duplicate > 0 && net.draw() < c.duplicate) {
      copies = 2;
      ++net.stats.duplicated;
    }
    auto it = net.bound.find(destination);
    if (it == net.bound.end()) {
      ++net.stats.unbound;
      return Result();
    }
    detail::SimSocketState& dst = *it->second;
    const Instant now = net.handle.now();
    for (int i = 0; i < copies; ++i) {
      // Each copy draws its own jitter, so duplicates can arrive apart and later datagrams can
      // overtake earlier ones. The bytes are copied, so the caller may reuse its buffer at once.
      dst.in_flight.push_back(detail::InFlight{now + c.delay + net.draw_jitter(c.jitter),
                                               net.next_seq++, socket_->local, destination,
                                               std::vector<std::byte>(data.begin(), data.end())});
      std::push_heap(dst.in_flight.begin(), dst.in_flight.end(), detail::Later{});
    }
    // The receiver re-polls and re-arms its timer for the earliest datagram.
    to_wake = dst.waker;
  }
  // Woken after unlocking, because the receiver may poll right away and needs `mu`.
  to_wake.wake();
  return Result();
}

}  // namespace runtime
