// Test support: the outgoing form of a decoded frame, for re-encoding checks.
#pragma once

#include <optional>

#include "quorel-proto/frame.hpp"

namespace quorel_proto::testing {

inline ArrayRangeSet range_set_of(const AckRanges& ranges) {
  ArrayRangeSet s;
  for (auto r : ranges) s.insert(r.start, r.end);
  return s;
}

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
          const ArrayRangeSet set = range_set_of(x.ranges);
          encode(EncodableFrame(frame::AckOut{&set, x.delay, x.ecn}), w);
        } else if constexpr (std::is_same_v<T, frame::PathAck>) {
          const ArrayRangeSet set = range_set_of(x.ranges);
          encode(EncodableFrame(frame::PathAckOut{x.path_id, &set, x.delay, x.ecn}), w);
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
