#include "masque/forwarding/shim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace masque::forwarding {
namespace {

constexpr std::string_view kLog = "masque::forwarding";
constexpr std::size_t kSegmentBytes = 1500;
// The largest UDP payload an IP datagram can carry, the slot floor whatever the segment limit.
constexpr std::size_t kMaxUdpDatagram = 65535;
constexpr int kMaxPasses = 8;

template <typename Guard>
Guard locked(std::expected<Guard, base::PoisonError> g) {
  if (!g) base::fatal(g.error().message());
  return std::move(*g);
}

}  // namespace

std::size_t staging_slot_size(std::size_t max_receive_segments) {
  return std::max(max_receive_segments * kSegmentBytes, kMaxUdpDatagram);
}

void ShimShared::VcidRoutes::rebuild_lengths() {
  lengths.clear();
  for (const auto& [vcid, route] : routes) {
    if (std::find(lengths.begin(), lengths.end(), vcid.size()) == lengths.end()) {
      lengths.push_back(vcid.size());
    }
  }
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
}

ShimShared::ShimShared(std::unique_ptr<quorel::RuntimeUdpSocket> socket)
    : io_("shim socket", IoState{std::move(socket), 0, {}, {}, {}}), claims_("shim routes") {}

void ShimShared::claim_vcid(const base::SocketAddr& source, std::span<const std::uint8_t> vcid,
                            const Route& route) {
  auto claims = locked(claims_.lock());
  VcidRoutes& r = (*claims)[source];
  auto it = r.routes.find(vcid);
  if (it != r.routes.end()) {
    if (it->second != route && !it->second->sender.is_closed()) {
      BASE_LOG_TRACE(kLog, "a VCID claim was overwritten without a release first");
    }
    it->second = route;
  } else {
    r.routes.emplace(std::vector<std::uint8_t>(vcid.begin(), vcid.end()), route);
  }
  if (std::find(r.lengths.begin(), r.lengths.end(), vcid.size()) == r.lengths.end()) {
    r.lengths.push_back(vcid.size());
    std::sort(r.lengths.begin(), r.lengths.end(), std::greater<>());
  }
}

void ShimShared::release_vcid(const base::SocketAddr& source, std::span<const std::uint8_t> vcid,
                              const Route& route) {
  auto claims = locked(claims_.lock());
  auto r = claims->find(source);
  if (r == claims->end()) return;
  auto it = r->second.routes.find(vcid);
  if (it == r->second.routes.end() || it->second != route) return;
  r->second.routes.erase(it);
  r->second.rebuild_lengths();
  if (r->second.routes.empty()) claims->erase(r);
}

Route ShimShared::lookup(const base::SocketAddr& source, std::span<const std::uint8_t> segment) {
  auto claims = locked(claims_.lock());
  auto r = claims->find(source);
  if (r == claims->end()) return nullptr;
  for (std::size_t len : r->second.lengths) {
    if (len >= segment.size()) continue;
    auto it = r->second.routes.find(segment.subspan(1, len));
    if (it != r->second.routes.end()) return it->second;
  }
  return nullptr;
}

std::unique_ptr<quorel::RuntimeUdpSender> ShimShared::create_sender() {
  return locked(io_.lock())->socket->create_sender();
}

std::expected<quorel_udp::SocketAddr, std::error_code> ShimShared::local_addr() {
  return locked(io_.lock())->socket->local_addr();
}

std::size_t ShimShared::max_receive_segments() {
  return locked(io_.lock())->socket->max_receive_segments();
}

bool ShimShared::may_fragment() {
  return locked(io_.lock())->socket->may_fragment();
}

std::string ShimShared::debug() {
  std::string io;
  {
    auto g = locked(io_.lock());
    io = fmt::format("IoState {{ socket: {}, stride: {} }}", g->socket->debug(), g->stride);
  }
  const std::size_t claims = locked(claims_.lock())->size();
  return fmt::format("Shared {{ io: {}, claims: {} }}", io, claims);
}

quorel::IoPoll<std::size_t> ShimShared::poll_recv(runtime::Context& cx,
                                                  std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<quorel::ReceiveMetadata> meta) {
  if (locked(claims_.lock())->empty()) {
    return locked(io_.lock())->socket->poll_recv(cx, bufs, meta);
  }
  auto io = locked(io_.lock());
  const std::size_t n = std::min(bufs.size(), meta.size());
  bool diverted_any = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::size_t stride = staging_slot_size(io->socket->max_receive_segments());
    if (stride == 0) base::fatal("chunk size must be non-zero");
    if (stride != io->stride || n != io->staging_meta.size()) {
      io->stride = stride;
      io->staging.assign(stride * n, 0);
      io->staging_meta.assign(n, quorel::ReceiveMetadata{});
      io->staging_slots.clear();
      for (std::size_t i = 0; i < n; ++i) {
        io->staging_slots.emplace_back(io->staging.data() + i * stride, stride);
      }
    }
    auto r = io->socket->poll_recv(cx, io->staging_slots, io->staging_meta);
    if (r.is_pending()) {
      if (diverted_any) return std::expected<std::size_t, std::error_code>(0);
      return runtime::pending;
    }
    if (!r.value()) return r;
    const std::size_t k = *r.value();
    std::size_t retained = 0;
    for (std::size_t i = 0; i < k && i < n; ++i) {
      const quorel::ReceiveMetadata& m = io->staging_meta[i];
      const std::size_t len = std::min(m.len, stride);
      const std::span<const std::uint8_t> bytes(io->staging.data() + i * stride, len);
      const std::size_t seg = m.stride != 0 ? m.stride : std::max<std::size_t>(len, 1);
      for (std::size_t off = 0; off < std::max<std::size_t>(len, 1); off += seg) {
        const auto segment = bytes.subspan(off, std::min(seg, len - std::min(off, len)));
        if (!segment.empty() && (segment[0] & 0x80) == 0) {
          if (Route route = lookup(m.addr, segment)) {
            diverted_any = true;
            DivertedDatagram d{base::Bytes::copy_from(segment), m.addr, m.dst_ip,
                               m.ecn ? static_cast<std::uint8_t>(*m.ecn) : std::uint8_t{0}};
            (void)route->sender.try_send(std::move(d));
            continue;
          }
        }
        if (retained >= n) {
          BASE_LOG_TRACE(kLog, "shim receive spilled: the caller's buffers ran out mid-batch");
          break;
        }
        if (bufs[retained].size() < segment.size()) {
          BASE_LOG_TRACE(kLog, "shim receive spilled: a kept datagram exceeds the caller's slot");
          break;
        }
        std::memcpy(bufs[retained].data(), segment.data(), segment.size());
        quorel::ReceiveMetadata out = m;
        out.len = segment.size();
        out.stride = std::max<std::size_t>(segment.size(), 1);
        meta[retained] = out;
        ++retained;
      }
    }
    if (k == 0 || retained > 0) return std::expected<std::size_t, std::error_code>(retained);
  }
  return std::expected<std::size_t, std::error_code>(0);
}

// ---- the socket object ----------------------------------------------------------------------

std::pair<std::unique_ptr<SocketShim>, ShimHandle> SocketShim::create(
    std::unique_ptr<quorel::RuntimeUdpSocket> socket) {
  auto shared = std::make_shared<ShimShared>(std::move(socket));
  return {std::unique_ptr<SocketShim>(new SocketShim(shared)), shared};
}

std::string SocketShim::debug() const {
  return fmt::format("SocketShim {{ shared: {} }}", shared_->debug());
}
std::unique_ptr<quorel::RuntimeUdpSender> SocketShim::create_sender() {
  return shared_->create_sender();
}
quorel::IoPoll<std::size_t> SocketShim::poll_recv(runtime::Context& cx,
                                                  std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<quorel::ReceiveMetadata> meta) {
  return shared_->poll_recv(cx, bufs, meta);
}
std::expected<quorel_udp::SocketAddr, std::error_code> SocketShim::local_addr() const {
  return shared_->local_addr();
}
std::size_t SocketShim::max_receive_segments() const {
  return shared_->max_receive_segments();
}
bool SocketShim::may_fragment() const {
  return shared_->may_fragment();
}

// ---- the demux ------------------------------------------------------------------------------

ShimDemux::ShimDemux(const base::SocketAddr& proxy, ShimHandle shim)
    : proxy_(proxy),
      shim_(std::move(shim)),
      receiver_([this] {
        auto [tx, rx] = runtime::mpsc::channel<DivertedDatagram>(kDivertQueueCapacity);
        route_ = std::make_shared<RouteCell>(RouteCell{std::move(tx)});
        return std::move(rx);
      }()),
      sender_(shim_->create_sender()) {}

ShimDemux::~ShimDemux() {
  for (const auto& vcid : claimed_) shim_->release_vcid(proxy_, vcid, route_);
}

void ShimDemux::claim(const base::Bytes& vcid) {
  shim_->claim_vcid(proxy_, vcid, route_);
  claimed_.push_back(vcid);
}

void ShimDemux::release(const base::Bytes& vcid) {
  shim_->release_vcid(proxy_, vcid, route_);
  std::erase(claimed_, vcid);
}

}  // namespace masque::forwarding
