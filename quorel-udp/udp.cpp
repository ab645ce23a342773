// The platform-neutral half of the socket layer: codepoint texts, the send-error
// throttle and the segment-by-segment fallback.
#include "quorel-udp/udp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace quorel_udp {

namespace {

constexpr std::string_view kLog = "quorel_udp";

// A send error is logged when more than this has passed since the last one logged.
constexpr auto kSendErrorLogInterval = std::chrono::seconds(60);

template <typename T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, IpAddr> || std::is_same_v<T, EcnCodepoint>) {
    return fmt::format("Some({})", to_string(*v));
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits) {
  switch (bits & 0b11) {
    case 0b10:
      return EcnCodepoint::Ect0;
    case 0b01:
      return EcnCodepoint::Ect1;
    case 0b11:
      return EcnCodepoint::Ce;
    default:
      return std::nullopt;
  }
}

std::string_view to_string(EcnCodepoint ecn) {
  switch (ecn) {
    case EcnCodepoint::Ect0:
      return "Ect0";
    case EcnCodepoint::Ect1:
      return "Ect1";
    case EcnCodepoint::Ce:
      return "Ce";
  }
  return "Ect0";
}

UdpSocketState::UdpSocketState(const base::Clock& clock)
    : clock_(clock), last_send_error_("last send error", clock.now()) {
  // Start far enough in the past that the first error is logged at once.
  const auto now = clock.now();
  const auto back = std::chrono::seconds(120);
  auto guard = last_send_error_.lock();
  if (!guard) base::fatal("poisend lock");
  **guard = now.time_since_epoch() >= back ? now - back : now;
}

std::expected<void, std::error_code> UdpSocketState::send(UdpSockRef sock,
                                                          const Transmit& transmit) const {
  std::expected<void, std::error_code> sent;
  const auto seg = transmit.segment_size;
  const bool batch = seg && *seg > 0 && *seg < transmit.contents.size();
  const std::size_t count = batch ? (transmit.contents.size() + *seg - 1) / *seg : 1;
  if (batch && (count > max_gso_segments() || *seg > 0xffff)) {
    // More than offload takes now (offload went off after the batch was built, or the caller
    // overran the limit): the kernel would refuse it whole.
    sent = send_segments_one_by_one(sock, transmit);
  } else {
    sent = send_msg(sock, transmit, batch ? seg : std::nullopt);
    if (!sent && batch && sent.error() == std::errc::message_size) {
      // A segment above the device MTU (an MTU probe, or full-size packets after the link MTU
      // fell) makes the kernel refuse the whole batch. On the wire only the datagrams that do
      // not fit would be lost, so the shorter ones behind them (often the acknowledgements that
      // let the peer detect the loss) still go out. Offload itself is fine and stays on.
      sent = send_segments_one_by_one(sock, transmit);
    } else if (!sent && batch && (sent.error() == std::errc::io_error ||
                                  sent.error() == std::errc::invalid_argument)) {
      // EIO: the path cannot segment (no checksum offload). EINVAL: a socket setting rules
      // segmentation out, or something else is wrong with the send; when the same datagrams go
      // out one by one, it was the segmentation. Either way this batch is not lost.
      const auto refused = sent.error();
      sent = send_segments_one_by_one(sock, transmit);
      if ((refused == std::errc::io_error || sent) &&
          max_gso_segments_.exchange(1, std::memory_order_relaxed) != 1) {
        BASE_LOG_INFO("quorel_udp::imp", "WSASendMsg failed with {}; halting segmentation offload",
                      refused.message());
      }
    }
  }
  if (sent) return sent;
  if (sent.error() == std::errc::operation_would_block ||
      sent.error() == std::errc::resource_unavailable_try_again) {
    return sent;
  }
  log_sendmsg_error(sent.error(), transmit);
  return {};
}

std::expected<void, std::error_code> UdpSocketState::send_segments_one_by_one(
    UdpSockRef sock, const Transmit& transmit) const {
  const std::size_t seg = *transmit.segment_size;
  const auto all = transmit.contents;
  std::optional<std::error_code> first_error;
  for (std::size_t off = 0; off < all.size(); off += seg) {
    Transmit one = transmit;
    one.contents = all.subspan(off, std::min(seg, all.size() - off));
    one.segment_size = std::nullopt;
    auto r = send_msg(sock, one, std::nullopt);
    if (r) continue;
    if (r.error() == std::errc::operation_would_block ||
        r.error() == std::errc::resource_unavailable_try_again) {
      // The send buffer filled part-way; the rest of the batch is lost like any dropped
      // datagram, but the segments already sent must not be sent twice by a retry.
      if (off == 0) return r;
      return std::unexpected(std::make_error_code(std::errc::no_buffer_space));
    }
    if (!first_error) first_error = r.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

void UdpSocketState::log_sendmsg_error(const std::error_code& err, const Transmit& t) const {
  const auto now = clock_.now();
  auto guard = last_send_error_.lock();
  if (!guard) base::fatal("poisend lock");
  if (now - **guard <= kSendErrorLogInterval) return;
  **guard = now;
  BASE_LOG_DEBUG(kLog,
                 "sendmsg error: {}, Transmit: {{ destination: {}, src_ip: {}, ecn: {}, len: {}, "
                 "segment_size: {} }}",
                 fmt::format("Os {{ code: {}, message: \"{}\" }}", err.value(), err.message()),
                 to_string(t.destination), debug_optional(t.src_ip), debug_optional(t.ecn),
                 t.contents.size(), debug_optional(t.segment_size));
}

}  // namespace quorel_udp
