/*
 * Carries the socket interface over the simulated network. A socket and its senders share one
 * `SimShared`: a sender splits a transmit into datagrams, and the receive side returns one message
 * per call, into which it may merge queued datagrams. Merging has to take a datagram out of the
 * network to look at it, so one that does not fit is kept in `held` and starts the next receive.
 */
#include "quorel/sim_socket.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace quorel {
namespace {

// Senders use `socket` and `options`; `held` and `held_meta` belong to the receive path.
// `held_meta` alone tells whether a datagram is waiting, as `held` is also scratch space and may
// contain stale bytes.
struct SimShared {
  runtime::SimUdpSocket socket;
  SimSocketOptions options;
  // A datagram taken while coalescing that did not join the message: the next receive's first.
  std::vector<std::uint8_t> held;
  std::optional<runtime::SimRecvMeta> held_meta;
};

class SimSender final : public RuntimeUdpSender {
 public:
  explicit SimSender(std::shared_ptr<SimShared> shared) : shared_(std::move(shared)) {}
  std::string debug() const override { return "SimSender"; }

  IoPoll<void> poll_send(const Transmit& t, runtime::Context& cx) override {
    const runtime::SimEndpoint dst = to_sim(t.destination);
    std::size_t step = t.segment_size.value_or(t.contents.size());
    // With a step of 0, `off` would never advance, so a segment size of 0 means one datagram for
    // the whole payload.
    if (step == 0) step = t.contents.size();
    std::size_t off = 0;
    // Runs at least once, so an empty payload still goes out as one empty datagram. With 2800
    // bytes and a step of 1200 the pieces are 1200, 1200 and 400.
    do {
      std::size_t n = std::min(step, t.contents.size() - off);
      auto bytes = std::as_bytes(t.contents.subspan(off, n));
      auto r = shared_->socket.poll_send(cx, bytes, dst);
      if (r.is_ready() && !r.value()) return r;
      off += n;
    } while (off < t.contents.size());
    return std::expected<void, std::error_code>();
  }
  std::size_t max_transmit_segments() const override {
    return std::max<std::size_t>(shared_->options.max_transmit_segments, 1);
  }

 private:
  std::shared_ptr<SimShared> shared_;
};

class SimSocket final : public RuntimeUdpSocket {
 public:
  explicit SimSocket(std::shared_ptr<SimShared> shared) : shared_(std::move(shared)) {}
  std::string debug() const override { return "SimSocket"; }
  std::unique_ptr<RuntimeUdpSender> create_sender() override {
    return std::make_unique<SimSender>(shared_);
  }
  IoPoll<std::size_t> poll_recv(runtime::Context& cx, std::span<const std::span<std::uint8_t>> bufs,
                                std::span<ReceiveMetadata> meta) override {
    if (bufs.empty() || meta.empty())
      return std::expected<std::size_t, std::error_code>(
          std::unexpected(std::make_error_code(std::errc::invalid_argument)));
    // Just the first buffer and the first slot are filled, however many the caller offers.
    const std::span<std::uint8_t> buf = bufs[0];
    runtime::SimRecvMeta m;
    if (shared_->held_meta) {
      m = *std::exchange(shared_->held_meta, std::nullopt);
      m.len = std::min(m.len, buf.size());
      // Copied out before `coalesce` runs, because that reuses `held` for the next datagram it
      // takes.
      std::memcpy(buf.data(), shared_->held.data(), m.len);
    } else {
      auto r = shared_->socket.poll_recv(cx, std::as_writable_bytes(buf));
      if (r.is_pending()) return runtime::pending;
      if (!r.value())
        return std::expected<std::size_t, std::error_code>(std::unexpected(r.value().error()));
      m = *r.value();
    }
    ReceiveMetadata& out = meta[0];
    out = ReceiveMetadata{};
    out.addr = from_sim(m.source);
    out.len = m.len;
    out.stride = m.len;
    out.dst_ip = from_sim(m.destination).ip;
    coalesce(cx, buf, m, out);
    return std::expected<std::size_t, std::error_code>(1);
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return from_sim(shared_->socket.local_addr());
  }
  std::size_t max_receive_segments() const override {
    return std::max<std::size_t>(shared_->options.max_receive_segments, 1);
  }
  bool may_fragment() const override { return shared_->options.may_fragment; }

 private:
  // Appends the queued datagrams that offload would have merged with the first one.
  void coalesce(runtime::Context& cx, std::span<std::uint8_t> buf,
                const runtime::SimRecvMeta& first, ReceiveMetadata& out) {
    std::vector<std::uint8_t>& next = shared_->held;
    // The length test holds while each merged datagram was full size, so a shorter one ends the
    // message: from 1200, 1200 and 400 the length grows to 2400 and then 2800, which is not 3 *
    // 1200. An empty first datagram has stride 0 and is not merged.
    for (std::size_t n = 1;
         n < max_receive_segments() && out.stride > 0 && out.len == n * out.stride; ++n) {
      next.resize(65536);  // any datagram, so that one held back is whole
      auto r = shared_->socket.poll_recv(cx, std::as_writable_bytes(std::span(next)));
      if (r.is_pending() || !r.value()) return;
      const runtime::SimRecvMeta& m = *r.value();
      // The reader splits a message by `stride`, so an empty datagram would leave no trace in it
      // and one longer than the stride would be cut; both are held. In a 2048-byte buffer a second
      // datagram of 1200 is held too, as 2400 would not fit.
      if (m.source != first.source || m.destination != first.destination || m.len > out.stride ||
          m.len == 0 || out.len + m.len > buf.size()) {
        shared_->held_meta = m;
        return;
      }
      std::memcpy(buf.data() + out.len, next.data(), m.len);
      out.len += m.len;
    }
  }

  std::shared_ptr<SimShared> shared_;
};

}  // namespace

std::unique_ptr<RuntimeUdpSocket> wrap_sim_socket(runtime::SimUdpSocket socket,
                                                  SimSocketOptions options) {
  return std::make_unique<SimSocket>(
      std::make_shared<SimShared>(SimShared{std::move(socket), options}));
}

quorel_udp::SocketAddr from_sim(const runtime::SimEndpoint& e) {
  quorel_udp::SocketAddr out;
  out.port = e.port();
  if (e.address().is_v4()) {
    quorel_udp::Ipv4Addr ip;
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.octets.begin());
    out.ip = ip;
  } else {
    quorel_udp::Ipv6Addr ip;
    auto v6 = e.address().to_v6();
    auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), ip.octets.begin());
    out.ip = ip;
    out.scope_id = v6.scope_id();
  }
  return out;
}

// Address, port and IPv6 scope id pass over; `flowinfo` is dropped, and `from_sim` does not set it
// either.
runtime::SimEndpoint to_sim(const quorel_udp::SocketAddr& a) {
  if (a.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.v4().octets.begin(), a.ip.v4().octets.end(), b.begin());
    return runtime::SimEndpoint(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.v6().octets.begin(), a.ip.v6().octets.end(), b.begin());
  return runtime::SimEndpoint(asio::ip::address_v6(b, a.scope_id), a.port);
}

}  // namespace quorel
