// The super peer itself: an HTTP/3 endpoint on our QUIC stack and an HTTP/2 endpoint on TCP and
// TLS, both on the listening address, serving "/signal" (signalling), bound CONNECT-UDP
// (relaying through one UDP socket per tunnel) and fixed-target CONNECT-UDP.
//
// Flow: everything runs on one multi-thread runtime, so tasks run on any of its workers. One task
// per listener accepts; one task per connection drives it and spawns one task per request stream;
// HTTP/3 datagrams are read by one task per connection and handed to the tunnel of their stream.
// Tasks share `Shared`: the options are read only, the counters are atomic, the hub and the
// tables below take their own locks. A bound tunnel's state is its task's alone: what other tasks
// hand it waits in its inbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "masque/forwarding/shim.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"
#include "tools/test-super-peer/counters.hpp"
#include "tools/test-super-peer/hub.hpp"
#include "tools/test-super-peer/options.hpp"

namespace test_super_peer {

// A bound tunnel as the others here see it: what takes a datagram sent to its public address.
class TunnelInbox {
 public:
  // Called with `Shared::bound_mutex` held; takes only the tunnel's inbox lock.
  virtual void from_tunnel(const base::SocketAddr& from, base::Bytes payload) = 0;

 protected:
  ~TunnelInbox() = default;
};

struct Shared {
  explicit Shared(Options o) : options(std::move(o)), hub(counters) {}
  Options options;
  Counters counters;
  Hub hub;
  std::string cert_pem, key_pem;
  bool counters_dirty = true;
  // The listening UDP socket's side for raw forwarded packets; null while UDP is dropped.
  masque::forwarding::ShimHandle shim;
  // Fixed-target tunnels end when this moves (SIGUSR1); each parks its waker here.
  std::atomic<std::uint64_t> fixed_end_generation{0};
  std::mutex fixed_mutex;  // guards the two below
  std::map<std::uint64_t, runtime::Waker> fixed_wakers;
  std::uint64_t next_fixed_id = 0;
  // Bound tunnels by the public address they handed out (IPv4 plain, not mapped).
  std::mutex bound_mutex;
  std::map<base::SocketAddr, TunnelInbox*> bound_relays;

  // Ends every fixed-target tunnel: each finishes its stream as a proxy closing it would.
  void end_fixed_tunnels() {
    ++fixed_end_generation;
    std::lock_guard lock(fixed_mutex);
    for (auto& [id, w] : fixed_wakers) w.wake_by_ref();
  }
};

// Binds both listeners and serves until the process ends; fails (with a message) only when a
// listener or the TLS configuration cannot be set up. `on_ready` is called once both listen.
runtime::Task<std::expected<void, std::string>> serve(std::shared_ptr<Shared> shared);

}  // namespace test_super_peer
