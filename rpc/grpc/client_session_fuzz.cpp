// Feeds arbitrary server bytes, in chunks of a size the input picks, to a client session with
// three calls open (one with its request still being sent, one cancelled half-way), draining
// events and output as a caller does. Nothing may crash; a message handed up never exceeds the
// receive limit; a call that finished gives nothing more.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rpc/grpc/client_session.hpp"

namespace {

using namespace rpc::grpc;

constexpr std::size_t kMaxReceive = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  data += 1;
  size -= 1;
  auto created = ClientSession::create("localhost", kMaxReceive);
  if (!created) return 0;
  auto& s = **created;
  std::array<std::int32_t, 3> calls = {
      s.start_call("/a/Unary", {{"k", "v"}}),
      s.start_call("/a/Stream", {}),
      s.start_call("/a/Cancelled", {}, std::chrono::milliseconds(5)),
  };
  const std::vector<std::uint8_t> request(300, 7);
  s.send_encoded(calls[0], request);
  s.close_send(calls[0]);
  s.send_encoded(calls[1], request);
  s.flush();
  s.output().clear();
  std::array<bool, 3> ended{};
  for (std::size_t off = 0; off < size; off += chunk) {
    const std::size_t n = std::min(chunk, size - off);
    if (!s.receive({data + off, n})) break;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      while (auto ev = s.next_event(calls[i])) {
        if (ended[i]) std::abort();
        if (ev->kind == ClientEvent::Kind::Message && ev->message.size() > kMaxReceive)
          std::abort();
        if (ev->kind == ClientEvent::Kind::Finished) ended[i] = true;
      }
      (void)s.finished(calls[i]);
      (void)s.pending_send(calls[i]);
    }
    if (off == 0) s.cancel(calls[2]);
    s.send_encoded(calls[1], request);
    s.flush();
    s.output().clear();
  }
  return 0;
}
