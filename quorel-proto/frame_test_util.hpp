// Test support: the outgoing form of a decoded frame, for re-encoding checks.
#pragma once

#include <optional>

#include "quorel-proto/frame.hpp"

namespace quorel_proto::testing {

// Re-encodes a decoded frame (STREAM: header and data). PADDING, DATA_BLOCKED and
// STREAM_DATA_BLOCKED have no outgoing form and are written by hand.
inline void reencode(const Frame& f, std::vector<std::uint8_t>& out) {
  GrowWriter w(out);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, frame::Padding>) {
          w.put_u8(0);
        } else if constexpr (std::is_same_v<T, frame::DataBlocked>) {
          write_var(w, 0x14);
          write_var(w, x.offset);
        } else if constexpr (std::is_same_v<T, frame::StreamDataBlocked>) {
          write_var(w, 0x15);
          write_var(w, x.id.value);
          write_var(w, x.offset);
        } else if constexpr (std::is_same_v<T, frame::Ack>) {
          encode(EncodableFrame(frame::AckOut{&x.ranges, x.delay, x.ecn}), w);
        } else if constexpr (std::is_same_v<T, frame::PathAck>) {
          encode(EncodableFrame(frame::PathAckOut{x.path_id, &x.ranges, x.delay, x.ecn}), w);
        } else if constexpr (std::is_same_v<T, frame::Close>) {
          encode(EncodableFrame(frame::CloseOut{x, SIZE_MAX / 2}), w);
        } else if constexpr (std::is_same_v<T, frame::Stream>) {
          encode(EncodableFrame(
                     frame::StreamHeader{x.id, x.offset, x.offset + x.data.size(), x.fin, true}),
                 w);
          w.put(x.data.data(), x.data.size());
        } else {
          encode(EncodableFrame(x), w);
        }
      },
      f);
}

}  // namespace quorel_proto::testing
