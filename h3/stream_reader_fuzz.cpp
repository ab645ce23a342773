// Feeds arbitrary bytes, in chunks of a size the input picks, to the request-stream reader (in
// either role) and the control-stream reader, decoding every header block and checking it as a
// request or response. Nothing may crash, loop, or buffer more than one frame within its limit.
// The same bytes as an HTTP datagram must split into a request stream's id and the rest.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "h3/datagram.hpp"
#include "h3/message.hpp"
#include "h3/qpack.hpp"
#include "h3/stream_reader.hpp"

namespace {

constexpr std::uint64_t kMaxBlock = 4096;

void request_stream(h3::Role role, std::span<const std::uint8_t> in, std::size_t chunk) {
  h3::RequestStreamReader r(role, kMaxBlock);
  h3::QpackDecoder dec;
  std::size_t events = 0;
  for (std::size_t off = 0;; off += chunk) {
    if (off >= in.size()) {
      r.push_end();
    } else {
      const std::size_t n = std::min(chunk, in.size() - off);
      r.push(h3::Bytes(std::vector<std::uint8_t>(in.begin() + off, in.begin() + off + n)));
    }
    for (;;) {
      auto ev = r.next();
      if (!ev) {
        if (ev.error().reason.empty() || ev.error().code == 0) std::abort();
        return;
      }
      if (!*ev) break;
      if (++events > in.size() + 2) std::abort();  // every event consumes input, but End once
      using K = h3::RequestStreamReader::Event::Kind;
      if ((*ev)->kind == K::End) return;
      if ((*ev)->kind == K::Headers || (*ev)->kind == K::Trailers) {
        if ((*ev)->bytes.size() > kMaxBlock) std::abort();
        auto fields = dec.decode(0, (*ev)->bytes.span(), 4 * kMaxBlock);
        if (!fields) continue;
        if (role == h3::Role::Server) {
          (void)h3::parse_request(*fields, true);
        } else if (auto resp = h3::parse_response(*fields); resp && resp->status < 200) {
          r.interim_response();
        }
      }
    }
    if (off >= in.size()) return;
  }
}

void control_stream(h3::Role role, std::span<const std::uint8_t> in, std::size_t chunk) {
  h3::ControlStreamReader r(role);
  for (std::size_t off = 0; off < in.size(); off += chunk) {
    const std::size_t n = std::min(chunk, in.size() - off);
    r.push(h3::Bytes(std::vector<std::uint8_t>(in.begin() + off, in.begin() + off + n)));
    for (;;) {
      auto ev = r.next();
      if (!ev) return;
      if (!*ev) break;
      if (!r.settings_received()) std::abort();
    }
  }
}

void datagram(std::span<const std::uint8_t> in) {
  const h3::Bytes bytes(std::vector<std::uint8_t>(in.begin(), in.end()));
  auto d = h3::decode_datagram(bytes);
  if (!d) return;
  std::uint8_t id[8];
  const std::size_t n = h3::put_quarter_stream_id(id, d->stream_id);
  if (d->stream_id % 4 != 0 || n + d->payload.size() > in.size()) std::abort();
  if (!std::equal(d->payload.span().begin(), d->payload.span().end(), in.end() - d->payload.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + (data[0] >> 2);
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      request_stream(h3::Role::Server, in, chunk);
      break;
    case 1:
      request_stream(h3::Role::Client, in, chunk);
      break;
    case 2:
      control_stream(h3::Role::Server, in, chunk);
      break;
    default:
      control_stream(h3::Role::Client, in, chunk);
      break;
  }
  datagram(in);
  return 0;
}
