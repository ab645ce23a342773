// A client's TCP segments into the gateway's stack, as a script the input spells: segments with
// any flags, sequence and acknowledgement numbers near or far from the stack's, any options and
// payload sizes, raw packets, time passing, and the target side's writes, reads, close and abort.
// Every packet the stack emits must fit the MTU with valid checksums, every byte it hands on must
// be the byte sent at that stream offset, in both directions, and no timer is due after a poll.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"
#include "tavrine-agent/agent/gateway/userspace/tcp/stack.hpp"

namespace gw = tavrine_agent::agent::gateway::userspace;
using namespace gw::testing;
using gw::Bytes;

namespace {

constexpr std::uint32_t kPeer = ip(10, 77, 0, 1), kTarget = ip(203, 0, 113, 5);
constexpr std::uint32_t kPeerIsn = 0xfffff000;  // the stream wraps within reach

std::uint8_t peer_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 131 + 7);
}
std::uint8_t target_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 29 + 3);
}

struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t u8() {
    if (rest.empty()) return 0;
    std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{data, size}};
  const std::uint16_t mtu = static_cast<std::uint16_t>(576 + in.u16() % 1000);
  gw::tcp::TcpStack stack(mtu, in.u32());
  std::uint32_t clock = in.u32();
  gw::tcp::SocketOptions options;
  options.rx_buffer = std::size_t{1024} << (in.u8() % 8);
  options.tx_buffer = std::size_t{1024} << (in.u8() % 8);
  options.nagle = in.u8() & 1;
  options.delayed_ack = in.u8() & 1;
  if (in.u8() & 1) options.timestamp = [&clock] { return clock; };
  auto id = stack.listen(kTarget, 80, options);
  if (!id) std::abort();

  base::Instant now{std::chrono::seconds(1)};
  std::optional<std::uint32_t> stack_isn;  // from the SYN-ACK
  std::uint64_t read_offset = 0, written = 0;
  std::vector<std::uint8_t> buffer;

  auto drain = [&] {
    auto& q = stack.transmit_queue();
    while (!q.empty()) {
      auto p = q.front().span();
      if (p.size() > mtu || !gw::parse_tcp_segment(p, 20)) std::abort();
      const TcpView v = tcp_view(p);
      if ((v.flags & (kSyn | kAck)) == (kSyn | kAck)) stack_isn = v.seq;
      if (v.payload_len > 0 && stack_isn) {
        const std::uint64_t offset = static_cast<std::uint32_t>(v.seq - (*stack_isn + 1));
        auto payload = p.subspan(p.size() - v.payload_len);
        if (offset + payload.size() > written) std::abort();  // bytes never written
        for (std::size_t i = 0; i < payload.size(); ++i)
          if (payload[i] != target_byte(offset + i)) std::abort();
      }
      q.pop_front();
    }
  };

  for (int step = 0; step < 400 && !in.rest.empty(); ++step) {
    switch (in.u8() % 8) {
      case 0:
      case 1: {  // a segment from the peer
        const std::uint8_t flags = in.u8();
        const std::int32_t seq_delta = static_cast<std::int16_t>(in.u16());
        const std::int32_t ack_delta = static_cast<std::int16_t>(in.u16());
        const bool far = in.u8() & 1;
        TcpSpec s{.src = kPeer, .dst = kTarget, .sport = 40000, .dport = 80};
        s.flags = flags;
        s.window = in.u16();
        auto opts = in.take(in.u8() % 41);
        s.options.assign(opts.begin(), opts.end());
        std::uint32_t stream_seq =
            static_cast<std::uint32_t>(read_offset + static_cast<std::uint32_t>(seq_delta));
        s.seq = (flags & kSyn) ? kPeerIsn : kPeerIsn + 1 + stream_seq;
        if (far && !(flags & kSyn)) s.seq = in.u32();
        s.ack = stack_isn ? *stack_isn + 1 + static_cast<std::uint32_t>(written) +
                                static_cast<std::uint32_t>(ack_delta)
                          : in.u32();
        std::size_t len = std::min<std::size_t>(in.u16() % 1500, mtu - 40 - s.options.size());
        if (flags & kSyn) len = 0;  // a SYN's data would sit before the stream's first byte
        const std::uint64_t first = static_cast<std::uint32_t>(s.seq - (kPeerIsn + 1));
        s.payload.resize(len);
        for (std::size_t i = 0; i < len; ++i) s.payload[i] = peer_byte(first + i);
        stack.receive(Bytes(tcp_packet(s)));
        break;
      }
      case 2: {  // any packet at all
        auto raw = in.take(in.u16() % 1600);
        stack.receive(Bytes(std::vector<std::uint8_t>(raw.begin(), raw.end())));
        break;
      }
      case 3: {  // time passes
        const std::uint16_t ms = in.u16();
        now += std::chrono::milliseconds(ms);
        clock += ms;
        stack.poll(now);
        break;
      }
      case 4: {  // the target writes
        buffer.resize(in.u16() % 20000);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = target_byte(written + i);
        if (auto n = stack.send_slice(*id, buffer)) written += *n;
        break;
      }
      case 5: {  // the target reads: what it gets is what the peer sent there
        buffer.resize(1 + in.u16() % 20000);
        auto n = stack.recv_slice(*id, buffer);
        if (n) {
          for (std::size_t i = 0; i < *n; ++i)
            if (buffer[i] != peer_byte(read_offset + i)) std::abort();
          read_offset += *n;
        }
        break;
      }
      case 6:
        stack.close(*id);
        break;
      case 7:
        if (in.u8() % 4 == 0) stack.abort(*id);
        break;
    }
    stack.poll(now);
    drain();
    // A timer still due right after a poll would keep the worker polling without end.
    if (auto d = stack.poll_delay(now); d && *d <= base::Duration::zero()) std::abort();
  }
  return 0;
}
