// The super peer itself: an HTTP/3 endpoint on our QUIC stack and an HTTP/2 endpoint on TCP and
// TLS, both on the listening address, serving "/signal" (signalling), bound CONNECT-UDP
// (relaying through one UDP socket per tunnel) and fixed-target CONNECT-UDP.
//
// Flow: everything runs on one current-thread runtime. One task per listener accepts; one task
// per connection drives it and spawns one task per request stream; HTTP/3 datagrams are read by
// one task per connection and handed to the tunnel of their stream. Tasks share `Shared`
// (options, counters, the signalling hub) without locks because they share the thread.
#pragma once

#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "tools/test-super-peer/counters.hpp"
#include "tools/test-super-peer/hub.hpp"
#include "tools/test-super-peer/options.hpp"

namespace test_super_peer {

struct Shared {
  explicit Shared(Options o) : options(std::move(o)), hub(counters) {}
  Options options;
  Counters counters;
  Hub hub;
  std::string cert_pem, key_pem;
  bool counters_dirty = true;
};

// Binds both listeners and serves until the process ends; fails (with a message) only when a
// listener or the TLS configuration cannot be set up. `on_ready` is called once both listen.
runtime::Task<std::expected<void, std::string>> serve(std::shared_ptr<Shared> shared);

}  // namespace test_super_peer
