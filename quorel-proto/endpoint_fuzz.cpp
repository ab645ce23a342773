// Fuzzes datagram routing on a server endpoint with a few registered connections, reset-token
// routes and waiting attempts: every input is one datagram from one of four addresses, at a
// time taken from the input. Attempts are refused or ignored in turn. No answer is longer than
// the datagram that caused it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorel-proto/endpoint.hpp"
#include "quorel-proto/testing/endpoint_testing.hpp"

using namespace quorel_proto;

namespace {

NetworkPath path_of(std::uint8_t i) {
  return NetworkPath{SocketAddr{Ipv4Addr{{192, 0, 2, static_cast<std::uint8_t>(i & 3)}}, 4433},
                     std::nullopt};
}

struct Fixture {
  std::unique_ptr<Endpoint> ep;
  // Advanced by 0 to 255 ms per input, so it does not run backwards and stateless resets are at
  // times due and at times rate-limited.
  Instant now = Instant{} + std::chrono::seconds(100);
  bool refuse_next = false;

  Fixture() {
    auto config = EndpointConfig::create(
        std::make_shared<const HmacKey>(std::vector<std::uint8_t>(64, 3)));
    config.connection_id_generator_factory = [] {
      return std::make_unique<HashedConnectionIdGenerator>(0x0123456789abcdefull);
    };
    std::array<std::uint8_t, 32> seed{};
    config.rng_seed = seed;
    auto sc = ServerConfig::create(
        std::make_shared<testing::InitialKeysOnly>(),
        std::make_shared<const HandshakeTokenKey>(std::vector<std::uint8_t>(32, 9)));
    sc.max_pending_incoming = 64;
    sc.incoming_buffer_bytes = 64 * 1024;
    sc.incoming_buffer_bytes_total = 1024 * 1024;
    ep = std::make_unique<Endpoint>(std::make_shared<const EndpointConfig>(std::move(config)),
                                    std::make_shared<const ServerConfig>(std::move(sc)), true);
    for (std::uint8_t i = 0; i < 4; ++i) {
      const ConnectionHandle h = EndpointTesting::next_handle(*ep);
      EndpointTesting::add(*ep, crypto::Side::Server, EndpointTesting::draw_cid(*ep, h), path_of(i));
      ResetToken t;
      t.bytes.fill(static_cast<std::uint8_t>(0x10 + i));
      ep->handle_event(h, EndpointEvent{EndpointEvent::ResetToken{PathId{0}, path_of(i).remote, t}});
    }
  }
};

}  // namespace

// The first byte picks the sender, the second the time step, and the rest is the datagram, which
// may be empty. The fixture is static, so routes and time carry over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size < 2) return 0;
  const NetworkPath from = path_of(data[0]);
  f.now += std::chrono::milliseconds(data[1]);
  std::vector<std::uint8_t> datagram(data + 2, data + size);
  const std::size_t len = datagram.size();
  std::vector<std::uint8_t> response;
  auto outcome = f.ep->handle(f.now, from, std::nullopt, std::move(datagram), response);
  if (!outcome) {
    // Dropped and buffered datagrams must leave the response buffer untouched.
    if (!response.empty()) std::abort();
    return 0;
  }
  if (auto* r = std::get_if<DatagramOutcome::Response>(&outcome->v)) {
    if (r->transmit.size != response.size()) std::abort();
    if (response.size() > len) std::abort();  // never an amplifier
  } else if (auto* n = std::get_if<DatagramOutcome::NewIncoming>(&outcome->v)) {
    // A shorter datagram must not open an attempt.
    if (len < 1200) std::abort();
    std::vector<std::uint8_t> close;
    if (f.refuse_next)
      f.ep->refuse(std::move(n->incoming), close);
    else
      f.ep->ignore(std::move(n->incoming));
    f.refuse_next = !f.refuse_next;
    // The attempt was decided just above and no other is waiting, so a nonzero count or byte total
    // means a leaked record.
    if (f.ep->pending_incoming_count() != 0 || f.ep->pending_incoming_bytes() != 0) std::abort();
  }
  return 0;
}
