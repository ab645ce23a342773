// What the super peer counts, for tests to read: a JSON object of unsigned counters, written to
// a file (atomically: a temporary beside it, then renamed) whenever it changed.
//
// Counted from any of the super peer's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace test_super_peer {

struct Counters {
#define TEST_SUPER_PEER_COUNTERS(X)                                                     \
  X(h3_connections)     /* QUIC connections that completed the handshake */             \
  X(h2_connections)     /* TCP connections that completed TLS and spoke HTTP/2 */       \
  X(h2_early_data)      /* of those, the ones whose TLS early data was taken */         \
  X(handshake_failures) /* TLS or QUIC handshakes that failed */                        \
  X(signal_sessions)    /* /signal streams accepted */                                  \
  X(signal_sessions_active)                                                             \
  X(signal_refused)    /* /signal answered other than 200 */                            \
  X(signal_superseded) /* streams whose key opened a newer one while they received */   \
  X(observed_addresses_sent)                                                            \
  X(offers_received)                                                                    \
  X(offers_forwarded)                                                                   \
  X(offers_unknown_destination)                                                         \
  X(offers_forged) /* an offer whose source key is not the sender's */                  \
  X(offers_queue_full)                                                                  \
  X(malformed_capsules) /* streams refused for a capsule that does not decode */        \
  X(pk_mismatch)        /* requests whose tavrine-pk is not the handshake's key */      \
  X(bad_requests)       /* requests of an unknown path or malformed form */             \
  X(tunnels)            /* CONNECT-UDP tunnels accepted */                              \
  X(tunnels_active)                                                                     \
  X(tunnels_refused)   /* CONNECT-UDP answered other than 200 */                        \
  X(fixed_tunnels)     /* fixed-target tunnels accepted */                              \
  X(forwarded_tunnels) /* fixed-target tunnels that negotiated QUIC-aware forwarding */ \
  X(cid_registrations) /* connection-ID registrations acknowledged */                   \
  X(cid_rejections)    /* connection-ID registrations refused */                        \
  X(raw_to_targets)    /* short headers from clients forwarded raw to targets */        \
  X(raw_to_clients)    /* short headers from targets forwarded raw to clients */        \
  X(datagrams_to_targets)                                                               \
  X(datagrams_between_tunnels) /* of those, to another tunnel here */                   \
  X(datagrams_to_clients)                                                               \
  X(h3_datagrams_to_clients) /* of those, the ones a client's HTTP/3 tunnel carried */  \
  X(h2_datagrams_to_clients) /* and the ones its HTTP/2 tunnel carried */               \
  X(bytes_to_targets)                                                                   \
  X(bytes_to_clients)                                                                   \
  X(datagrams_dropped) /* queues full, sockets full, unreadable datagrams */

#define TEST_SUPER_PEER_FIELD(name) std::atomic<std::uint64_t> name{0};
  TEST_SUPER_PEER_COUNTERS(TEST_SUPER_PEER_FIELD)
#undef TEST_SUPER_PEER_FIELD

  std::string to_json() const;
};

// Writes `c` to `path` through a temporary file; false when it could not.
bool write_counters(const Counters& c, const std::string& path);

}  // namespace test_super_peer
