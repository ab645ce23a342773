// Fuzzes the signal-stream loop: any bytes decode without fault, split anywhere they yield the
// items of one-shot decoding up to the first bad capsule, and every decoded Offer re-encodes to a
// value that decodes to the same payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tavrine-p2p-proto/super_peer/client/client.hpp"

using namespace tavrine_p2p_proto::super_peer::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const SuperPeerStreamId sid{0};
  const std::size_t cut = data[0] % size;
  std::vector<std::uint8_t> whole(data + 1, data + size);
  const std::vector<std::uint8_t> stream = whole;
  auto one_shot = process_signal_stream(sid, sid, whole);

  std::vector<std::uint8_t> buf(stream.begin(), stream.begin() + std::min(cut, stream.size()));
  auto split = process_signal_stream(sid, sid, buf);
  buf.insert(buf.end(), stream.begin() + std::min(cut, stream.size()), stream.end());
  auto rest = process_signal_stream(sid, sid, buf);
  split.insert(split.end(), rest.begin(), rest.end());
  if (split.size() < one_shot.size() ||
      !std::equal(one_shot.begin(), one_shot.end(), split.begin())) {
    std::abort();
  }

  for (const auto& item : one_shot) {
    const auto* p = std::get_if<SignalingCapsulePayload>(&item.v);
    if (!p) continue;
    std::vector<std::uint8_t> value;
    if (!p->encode(value)) std::abort();
    auto back = decode_offer_payload(value);
    if (!back || !(*back == *p)) std::abort();
  }
  return 0;
}
