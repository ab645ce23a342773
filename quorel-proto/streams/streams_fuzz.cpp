// Received frame sequences against the stream state: any sequence of peer frames and
// application reads must end in a transport error or a consistent state, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorel-proto/streams/streams.hpp"

using namespace quorel_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the side and the rest is the frame payload, so an empty input has nothing
  // to run.
  if (size < 1) return 0;
  StreamsConfig cfg;
  // Small limits let short inputs reach the stream-count and flow-control checks.
  cfg.max_bidi_streams = 4;
  cfg.max_uni_streams = 4;
  cfg.stream_receive_window = 4096;
  cfg.receive_window = 16384;
  const Side side = (data[0] & 1) ? Side::Server : Side::Client;
  StreamsState s(side, cfg);
  PeerStreamParams p;
  p.initial_max_data = 1 << 16;
  p.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_remote =
      p.initial_max_stream_data_uni = 1 << 12;
  p.initial_max_streams_bidi = p.initial_max_streams_uni = 4;
  s.set_peer_params(p);
  s.open(Dir::Bi);
  Bytes payload(std::vector<std::uint8_t>(data + 1, data + size));
  frame::Iter it(payload);
  while (auto f = it.next()) {
    // A frame that does not decode ends the sequence; only decoded frames reach the visitor.
    if (!f->has_value()) break;
    bool failed = false;
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, frame::Stream>) {
            failed = !s.received_stream_frame(std::move(x), payload.size());
          } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
            failed = !s.received_reset(x);
          } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
            failed = !s.received_max_stream_data(x.id, x.offset);
          } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
            failed = !s.received_max_streams(x.dir, x.count);
          } else if constexpr (std::is_same_v<T, frame::MaxData>) {
            s.received_max_data(x.value);
          } else if constexpr (std::is_same_v<T, frame::StopSending>) {
            // Applied only when the id check passes; an id that fails it is skipped without ending
            // the run.
            if (s.stream_state_error(x.id)) s.received_stop_sending(x.id, x.error_code);
          } else if constexpr (std::is_same_v<T, frame::Ping>) {
            // The application reads every stream, alternating ordered and unordered.
            for (std::uint64_t id = 0; id < 32; ++id) {
              // Ids 0 to 3 are read ordered, 4 to 7 unordered and so on, so each of the four
              // stream types, held in the low two bits, gets both modes.
              auto r = s.recv_chunks(StreamId{id}, (id & 4) == 0);
              if (!r) continue;
              while (true) {
                auto c = r->next(100);
                if (!c || !*c) break;
              }
            }
          } else if constexpr (std::is_same_v<T, frame::Padding>) {
            if (auto id = s.accept(Dir::Bi)) (void)s.recv_stream_stop(*id, 0);
          }
        },
        **f);
    // After a transport error the state gets no further frames and writes nothing more.
    if (failed) break;
    // Fresh buffers after each accepted frame make the control-frame writer and the event queue
    // run on every intermediate state, not just the last one.
    std::vector<std::uint8_t> out;
    LimitedWriter w(out, 1200);
    Retransmits sent;
    FrameStats counted;
    s.write_control_frames(w, sent, counted);
    while (s.poll()) {
    }
  }
  return 0;
}
