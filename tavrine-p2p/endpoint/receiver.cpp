/*
 * Reads a peer's connections in rotation, rebuilding its slots only when the peer's connection
 * generation has moved. The single read is a batch of one, so both share the same order and
 * wake-up rules.
 */
#include "tavrine-p2p/endpoint/receiver.hpp"

#include <algorithm>

namespace tavrine_p2p::endpoint {

void PeerDatagramReceiver::reload(PeerRecord& peer) {
  // Read before the connections: one added in between leaves an older generation stored, so the
  // next poll reloads instead of missing it.
  const auto gen = peer.connection_generation.load();
  if (loaded_generation_ == gen) return;
  auto conns = peer.all_connections();
  std::vector<Slot> next;
  for (auto& c : conns) {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.connection == c; });
    if (it != slots_.end())
      next.push_back(std::move(*it));
    else
      next.push_back(Slot{c});
  }
  slots_ = std::move(next);
  loaded_generation_ = gen;
}

runtime::Poll<std::optional<quorel::Bytes>> PeerDatagramReceiver::poll_recv(runtime::Context& cx) {
  quorel::Bytes one[1];
  auto r = poll_recv_batch(cx, one);
  if (r.is_pending()) return runtime::pending;
  if (r.value() == 0) return std::optional<quorel::Bytes>();
  return std::optional<quorel::Bytes>(std::move(one[0]));
}

runtime::Poll<std::size_t> PeerDatagramReceiver::poll_recv_batch(runtime::Context& cx,
                                                                 std::span<quorel::Bytes> out) {
  auto peer = peer_.lock();
  if (!peer) return std::size_t{0};
  // Registered before the reload, so a connection recorded just after it still wakes the task.
  peer->set_arrival_waker(cx);
  reload(*peer);
  const std::size_t n = slots_.size();
  for (std::size_t visit = 0; visit < n; ++visit) {
    // The modulo also brings next_slot_ back into range after the list shrank; with no slots the
    // loop body never runs.
    const std::size_t i = (next_slot_ + visit) % n;
    auto& s = slots_[i];
    if (s.ended) continue;
    auto r = s.connection.poll_recv_datagrams(cx, out);
    if (r.is_pending()) continue;
    auto& got = r.value();
    if (!got) {
      s.ended = true;
      continue;
    }
    if (*got == 0) continue;
    next_slot_ = (i + 1) % n;
    return *got;
  }
  // Slots of connections that ended are dropped.
  std::erase_if(slots_, [](const Slot& s) { return s.ended; });
  return runtime::pending;
}

}  // namespace tavrine_p2p::endpoint
