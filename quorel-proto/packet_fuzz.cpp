// Fuzzes the packet-header decoder and header-protection removal over every coalesced packet
// of a datagram, and the address-validation token check, with fixed keys.
#include <cstdint>
#include <cstdlib>

#include "quorel-proto/packet_crypto.hpp"
#include "quorel-proto/token.hpp"

using namespace quorel_proto;

namespace {

// Server keys for all three packet spaces come from one CID. The next 1-RTT keys come from an
// empty CID, so a flipped key phase selects different keys.
struct Fixture {
  KeyState keys;
  HandshakeTokenKey token_key{std::vector<std::uint8_t>(32, 5)};
  Fixture() {
    const std::uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto s : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      keys.space(s) =
          crypto::initial_keys(crypto::KeySchedule::V1, ConnectionId(cid), crypto::Side::Server);
    }
    keys.next_keys =
        crypto::initial_keys(crypto::KeySchedule::V1, ConnectionId(), crypto::Side::Server).packet;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and reused for every input; the decrypt functions take the key state as const, so
  // one input leaves it unchanged for the next.
  static Fixture f;
  if (size == 0) return 0;
  // The first byte steers the run and is not part of the datagram. 0x81, for example, gives CID
  // length 129 % 21 = 3, grease on from the top bit and path 1 from the low bit.
  const std::size_t cid_len = data[0] % 21;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  const std::array<ResetToken, 1> token{};
  for (int n = 0; n < 64 && !datagram.empty(); ++n) {
    auto pd = PartialDecode::create(std::move(datagram), cid_len, kSupportedVersions,
                                    (data[0] & 0x80) != 0);
    if (!pd) {
      (void)pd.error().to_string();
      break;
    }
    auto rest = std::move(pd->second);
    auto u = decrypt_packet(std::move(pd->first), f.keys, token[0]);
    if (u && u->packet) {
      (void)decrypt_packet_body(*u->packet, f.keys, PathId{data[0] & 1u}, std::nullopt);
    }
    if (!rest) break;
    datagram = std::move(*rest);
  }
  TokenValidation ctx;
  ctx.key = &f.token_key;
  // A fixed time instead of the clock keeps token expiry results repeatable.
  ctx.now = SystemTime(std::chrono::seconds(1'700'000'000));
  (void)validate_incoming_token({data, size}, ConnectionId(), ctx, SocketAddr{});
  return 0;
}
