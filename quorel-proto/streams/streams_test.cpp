/*
 * Checks the stream state from both ends: peer frames, application reads and writes, and the
 * frames that come out as a result. Most tests build a client or server state, feed it hand-made
 * frames through stream_frame, then look at return values, polled events and the output of
 * control_frames or stream_frames. Those two helpers consume what the state had queued, so the
 * order of calls is part of each test. The last test connects two states through a simulated
 * network and compares every delivered byte with a computed pattern.
 */
#include "quorel-proto/streams/streams.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base/testing/alloc_count.hpp"

namespace quorel_proto {
namespace {

// One past the largest value a QUIC variable-length integer can hold; the offset tests step back
// from it.
constexpr std::uint64_t k62 = std::uint64_t{1} << 62;

// Peer limits high enough that a test meets a send limit only in a field it lowers itself. They
// bound what the local side opens and sends; what it accepts is bounded by StreamsConfig.
PeerStreamParams generous() {
  PeerStreamParams p;
  p.initial_max_data = 1 << 30;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  p.initial_max_stream_data_bidi_remote = 1 << 20;
  p.initial_max_stream_data_uni = 1 << 20;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  return p;
}

// Builds the frame directly, without encoding it, so a test can form ranges such as one ending at
// 2^62.
frame::Stream stream_frame(std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin = false) {
  frame::Stream f;
  f.id = StreamId{id};
  f.offset = offset;
  f.fin = fin;
  f.data = Bytes(std::vector<std::uint8_t>(len, 0x5a));
  return f;
}

// A frame that does not decode fails the test, and the frames before it are still returned. The
// check is an EXPECT because a fatal gtest assertion cannot be used in a function that returns a
// value, hence the separate break before the dereference.
std::vector<Frame> decode_all(std::vector<std::uint8_t> bytes) {
  std::vector<Frame> out;
  frame::Iter it{Bytes(std::move(bytes))};
  while (auto f = it.next()) {
    EXPECT_TRUE(f->has_value());
    if (!f->has_value()) break;
    out.push_back(**f);
  }
  return out;
}

// Writing takes the frames off the pending work, so a second call returns nothing unless something
// new became due. The record of what was sent is dropped here, so these frames cannot be requeued
// as lost.
std::vector<Frame> control_frames(StreamsState& s, std::size_t room = 1200) {
  std::vector<std::uint8_t> buf;
  LimitedWriter w(buf, room);
  Retransmits sent;
  FrameStats counted;
  s.write_control_frames(w, sent, counted);
  std::vector<Frame> written = decode_all(std::move(buf));
  // Every control frame written is counted in the sent-frame statistics, under its own kind.
  FrameStats expected;
  for (const Frame& f : written) expected.record(frame_ty(f));
  EXPECT_EQ(counted.to_string(), expected.to_string());
  return written;
}

// Returns only the description of each frame written; the encoded bytes are discarded. A returned
// entry can be passed back to the state as lost or acknowledged.
std::vector<StreamMeta> stream_frames(StreamsState& s, std::size_t room, bool fair = true) {
  std::vector<std::uint8_t> buf;
  LimitedWriter w(buf, room);
  std::vector<StreamMeta> sent;
  s.write_stream_frames(w, fair, sent);
  return sent;
}

// Maps success to 0 and drops the bool it carries, so tables can list accepted and refused frames
// in one column.
std::uint64_t error_code(const std::expected<bool, TransportError>& r) { return r ? 0 : r.error().code.value(); }

// The low two bits of an id hold the type: bit 0 is set for server-opened, bit 1 for
// unidirectional. The third server uni stream is therefore 2 * 4 + 3 = 11.
TEST(StreamsState, LocalIdsCountUpByDirectionAndSide) {
  StreamsState client(Side::Client, {});
  client.set_peer_params(generous());
  EXPECT_EQ(client.open(Dir::Bi)->value, 0u);
  EXPECT_EQ(client.open(Dir::Bi)->value, 4u);
  EXPECT_EQ(client.open(Dir::Bi)->value, 8u);
  StreamsState server(Side::Server, {});
  server.set_peer_params(generous());
  server.open(Dir::Uni);
  server.open(Dir::Uni);
  EXPECT_EQ(server.open(Dir::Uni)->value, 11u);
}

TEST(StreamsState, OpenAtThePeerLimitOwesStreamsBlockedUntilMaxStreams) {
  StreamsState s(Side::Client, {});
  auto p = generous();
  p.initial_max_streams_bidi = 1;
  s.set_peer_params(p);
  ASSERT_TRUE(s.open(Dir::Bi));
  // The refused open is what makes STREAMS_BLOCKED due; the frame carries the limit that was hit,
  // here 1.
  EXPECT_FALSE(s.open(Dir::Bi));
  auto frames = control_frames(s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<frame::StreamsBlocked>(frames[0]), (frame::StreamsBlocked{Dir::Bi, 1}));
  // Nothing more once written.
  EXPECT_TRUE(control_frames(s).empty());
  ASSERT_TRUE(s.received_max_streams(Dir::Bi, 3));
  // The event names a direction but no stream, since the new credit belongs to no particular id.
  EXPECT_EQ(s.poll(), (StreamEvent{StreamEvent::Kind::Available, Dir::Bi, {}, 0}));
  EXPECT_TRUE(s.open(Dir::Bi));
  // A closed connection opens nothing and owes nothing, even with credit.
  s.set_connection_closed();
  EXPECT_FALSE(s.open(Dir::Bi));
  EXPECT_TRUE(control_frames(s).empty());
}

TEST(StreamsState, MaxStreamsLimitIsRepresentable) {
  StreamsState s(Side::Client, {});
  // An id is index * 4 plus two type bits, so 2^60 streams end at id 2^62 - 1, the last one that
  // can be encoded. One more stream would need an id that does not fit.
  EXPECT_TRUE(s.received_max_streams(Dir::Uni, std::uint64_t{1} << 60));
  auto bad = s.received_max_streams(Dir::Uni, (std::uint64_t{1} << 60) + 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, TransportErrorCode::FRAME_ENCODING_ERROR);
  EXPECT_EQ(bad.error().reason, "unrepresentable stream limit");
}

TEST(StreamsState, PeerStreamIdChecks) {
  StreamsState s(Side::Server, {});
  s.set_peer_params(generous());
  struct Case {
    std::uint64_t id;
    std::uint64_t code;
    const char* reason;
  } cases[] = {
      {99 * 4, 0, ""},                                     // client bidi index 99
      {100 * 4, 0x4, ""},                                  // index 100: over the limit
      {99 * 4 + 2, 0, ""},                                 // client uni index 99
      {3, 0x5, "illegal operation on send-only stream"},  // our own uni
      {1, 0x5, "operation on unopened stream"},           // our own bidi, not opened
  };
  // All rows share one state, so a refused frame must leave it fit to judge the rows after it.
  // Code 0x4 is STREAM_LIMIT_ERROR and 0x5 is STREAM_STATE_ERROR.
  for (const auto& c : cases) {
    auto r = s.received_stream_frame(stream_frame(c.id, 0, 1), 100);
    EXPECT_EQ(error_code(r), c.code) << c.id;
    if (!r) {
      EXPECT_EQ(r.error().reason, c.reason) << c.id;
    }
  }
  EXPECT_EQ(s.poll()->kind, StreamEvent::Kind::Opened);
}

// A slot comes back only when a stream is read to its end, and the new limit is announced in
// batches rather than once per stream.
TEST(StreamsState, FreedRemoteStreamsReturnSlotsAndMaxStreamsAfterAnEighth) {
  StreamsState s(Side::Server, {});
  s.set_peer_params(generous());
  // The client opens uni streams 0..99 and finishes each with one byte.
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(s.received_stream_frame(stream_frame(i * 4 + 2, 0, 1, true), 100));
  for (std::uint64_t i = 0; i < 13; ++i) {
    const StreamId id{i * 4 + 2};
    auto r = s.recv_chunks(id, true);
    ASSERT_TRUE(r);
    while (true) {
      auto c = r->next(100);
      ASSERT_TRUE(c);
      // An empty value marks the end of the stream. The loop has to reach it, because taking the
      // single data byte alone does not show that the stream is finished.
      if (!*c) break;
    }
    const bool queued = r->finalize();
    EXPECT_EQ(s.max_remote(Dir::Uni), 101 + i);
    // 100 / 8 = 12: MAX_STREAMS once more than 12 slots came back.
    EXPECT_EQ(queued, i == 12) << i;
    EXPECT_EQ(s.pending.max_stream_id[1], i == 12) << i;
  }
  auto frames = control_frames(s);
  ASSERT_EQ(frames.size(), 1u);
  // Thirteen freed slots on top of 100 give 113, so index 112, used below, is the last one
  // allowed.
  EXPECT_EQ(std::get<frame::MaxStreams>(frames[0]), (frame::MaxStreams{Dir::Uni, 113}));
  EXPECT_TRUE(s.received_stream_frame(stream_frame(112 * 4 + 2, 0, 1), 100));
}

TEST(StreamsState, FinalSizeRules) {
  // Each case: the frames in order and the error code of the last one (0: accepted).
  struct Step {
    std::uint64_t offset;
    std::size_t len;
    bool fin;
  };
  // The final size is offset plus length of the frame with FIN. {100, 20, true} ends at 120 and
  // agrees with an earlier end of 120, while {100, 10, true} claims 110 and contradicts it.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t code;
  } cases[] = {
      {"repeated FIN at 120", {{0, 120, true}, {100, 20, true}}, 0},
      {"data beyond the final size", {{0, 120, true}, {120, 10, false}}, 0x6},
      {"FIN moved down", {{0, 120, true}, {100, 10, true}}, 0x6},
      {"FIN moved up", {{0, 120, true}, {120, 10, true}}, 0x6},
      {"FIN below received data", {{0, 120, false}, {100, 10, true}}, 0x6},
      {"FIN at the received end", {{0, 120, false}, {100, 20, true}}, 0},
      {"end at 2^62 - 1", {{k62 - 2, 1, false}}, 0x3},  // accepted as an offset, but beyond credit
  };
  for (const auto& c : cases) {
    StreamsState s(Side::Server, {});
    s.set_peer_params(generous());
    std::expected<bool, TransportError> r = false;
    // Only the result of the last step is kept, so the earlier steps of a case are there to set up
    // the state.
    for (const auto& st : c.steps) r = s.received_stream_frame(stream_frame(2, st.offset, st.len, st.fin), 1200);
    EXPECT_EQ(error_code(r), c.code) << c.name;
    // The plain credit check and the range check further down share code 0x3; the empty reason
    // shows that it was the credit check that refused this frame.
    if (!r && c.code == 0x3) {
      EXPECT_EQ(r.error().reason, "") << c.name;
    }
  }
  StreamsState s(Side::Server, {});
  // Offset 2^62 - 1 plus one byte ends at 2^62, which is not representable, so the range check
  // answers with its own reason.
  auto r = s.received_stream_frame(stream_frame(2, k62 - 1, 1), 1200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::FLOW_CONTROL_ERROR);
  EXPECT_EQ(r.error().reason, "maximum stream offset too large");
}

TEST(StreamsState, ResetStreamFinalSizeRules) {
  StreamsState s(Side::Server, {});
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 100), 1200));
  // A final size of 90 is below the 100 bytes already received.
  auto low = s.received_reset({StreamId{2}, 7, 90});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().reason, "lower than high water mark");
  EXPECT_TRUE(s.received_reset({StreamId{2}, 7, 150}));
  EXPECT_TRUE(s.received_reset({StreamId{2}, 7, 150}));  // repeated: nothing changes
  // The reset charges the connection for the whole final size: 100 received bytes plus 50 that
  // will never arrive. The repeated reset adds nothing.
  EXPECT_EQ(s.data_recvd(), 150u);
  auto moved = s.received_reset({StreamId{2}, 7, 151});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().reason, "inconsistent value");
  auto r = s.recv_chunks(StreamId{2}, true);
  ASSERT_TRUE(r);
  // The 100 buffered bytes are not handed out after a reset; the reader gets the peer's code 7
  // instead.
  EXPECT_EQ(r->next(10), std::unexpected(ReadError{ReadError::Kind::Reset, 7}));
}

TEST(StreamsState, StreamAndConnectionCreditAreEnforced) {
  StreamsConfig cfg;
  cfg.stream_receive_window = 1000;
  cfg.receive_window = 1500;
  StreamsState s(Side::Server, cfg);
  EXPECT_EQ(error_code(s.received_stream_frame(stream_frame(2, 0, 1001), 1200)), 0x3u);
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 1000), 1200));
  // Retransmitted bytes below the received end take no connection credit.
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 1000), 1200));
  ASSERT_TRUE(s.received_stream_frame(stream_frame(6, 0, 500), 1200));
  // 1000 from stream 2 and 500 from stream 6. Neither the refused 1001-byte frame nor the repeat
  // was counted.
  EXPECT_EQ(s.data_recvd(), 1500u);
  // Stream 10 has its own 1000 bytes of credit, so this single byte is refused by the connection
  // limit: 1501 against 1500.
  EXPECT_EQ(error_code(s.received_stream_frame(stream_frame(10, 0, 1), 1200)), 0x3u);
}

TEST(StreamsState, ReadingGrantsStreamCreditAfterAnEighthOfTheWindow) {
  StreamsConfig cfg;
  cfg.stream_receive_window = 8000;
  cfg.receive_window = 8000;
  StreamsState s(Side::Server, cfg);
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 999), 1200));
  {
    // The block ends this read before the next frame arrives, since an open read holds the
    // stream's record out of the map.
    auto r = s.recv_chunks(StreamId{2}, true);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->next(5000));
    // The threshold is 8000 / 8 = 1000, so 999 bytes read announce nothing. The next read adds one
    // byte, and the total carried across both reads reaches it.
    EXPECT_FALSE(r->finalize());
  }
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 999, 1), 1200));
  auto r = s.recv_chunks(StreamId{2}, true);
  ASSERT_TRUE(r->next(5000));
  EXPECT_TRUE(r->finalize());
  auto frames = control_frames(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<frame::MaxData>(frames[0]).value, 9000u);
  EXPECT_EQ(std::get<frame::MaxStreamData>(frames[1]), (frame::MaxStreamData{StreamId{2}, 9000}));
  // The stream may now send up to 9000.
  EXPECT_TRUE(s.received_stream_frame(stream_frame(2, 1000, 8000), 9000));
}

// A read takes the stream's record out of the map and puts it back afterwards, in the same
// node: reading allocates nothing, chunk after chunk.
TEST(StreamsState, ReadingChunksAllocatesNothing) {
  StreamsState s(Side::Server, {});
  constexpr std::size_t kChunk = 1000;
  std::uint64_t allocated = 0;
  for (std::uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.received_stream_frame(stream_frame(2, i * kChunk, kChunk), 1200));
    // Sampled after the frame was received, so buffering the incoming bytes is not charged to the
    // read.
    const std::uint64_t before = base::testing::thread_allocations();
    {
      auto r = s.recv_chunks(StreamId{2}, true);
      ASSERT_TRUE(r);
      auto chunk = r->next(SIZE_MAX);
      ASSERT_TRUE(chunk && *chunk);
      EXPECT_EQ((*chunk)->bytes.size(), kChunk);
      r->finalize();
    }
    // The first round is left out, so only repeated reads have to be free of allocations. The
    // reader's destruction lies inside the measured span.
    if (i > 0) allocated += base::testing::thread_allocations() - before;
  }
  EXPECT_EQ(allocated, 0u);
}

TEST(StreamsState, IllegalOrderedReadLeavesTheStreamReadable) {
  StreamsState s(Side::Server, {});
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 10), 100));
  {
    auto r = s.recv_chunks(StreamId{2}, false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->next(4));
  }
  // Once part of a stream was read unordered, an ordered read is refused. The refusal must leave
  // the record in the map, or the unordered read below would find no stream.
  EXPECT_EQ(s.recv_chunks(StreamId{2}, true).error(), (ReadableError{ReadableError::Kind::IllegalOrderedRead}));
  EXPECT_TRUE(s.has_recv_entry(StreamId{2}));
  auto r = s.recv_chunks(StreamId{2}, false);
  ASSERT_TRUE(r);
  auto c = r->next(100);
  ASSERT_TRUE(c && *c);
  // The first read took bytes 0 to 3, so the remaining six start at offset 4.
  EXPECT_EQ((*c)->offset, 4u);
  EXPECT_EQ((*c)->bytes.size(), 6u);
}

TEST(StreamsState, StopReleasesUnreadCreditAndFreesOnFin) {
  StreamsConfig cfg;
  cfg.receive_window = 800;
  cfg.stream_receive_window = 800;
  StreamsState s(Side::Server, cfg);
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 100), 1200));
  ASSERT_TRUE(s.recv_stream_stop(StreamId{2}, 9));
  // The 100 unread bytes count as consumed when the stream is stopped, raising the connection
  // limit from 800 to 900. That is exactly an eighth of the window, enough for MAX_DATA to become
  // due.
  EXPECT_EQ(s.local_max_data(), 900u);
  EXPECT_EQ(s.recv_stream_stop(StreamId{2}, 9), std::unexpected(ClosedStream{}));
  auto frames = control_frames(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<frame::StopSending>(frames[0]), (frame::StopSending{StreamId{2}, 9}));
  EXPECT_EQ(std::get<frame::MaxData>(frames[1]).value, 900u);
  // The record stays after the stop because the final size is still unknown; later bytes must
  // still be checked and credited.
  EXPECT_TRUE(s.has_recv_entry(StreamId{2}));
  auto r = s.received_stream_frame(stream_frame(2, 100, 50, true), 1200);
  ASSERT_TRUE(r);
  // The FIN settles the final size at 150, which frees the record. The 50 late bytes are discarded
  // and credited, giving 950.
  EXPECT_FALSE(s.has_recv_entry(StreamId{2}));
  EXPECT_EQ(s.local_max_data(), 950u);
}

// A freed receive record is kept for the next stream: a late copy of the freed stream's frame is
// dropped and none of its bytes reach the stream that takes the record over.
TEST(StreamsState, FrameForAFreedStreamNeverReachesTheRecordItLeft) {
  StreamsState s(Side::Server, {});
  ASSERT_TRUE(s.received_stream_frame(stream_frame(2, 0, 100, true), 1200));
  // FIN has already arrived here, so the stop frees the record at once.
  ASSERT_TRUE(s.recv_stream_stop(StreamId{2}, 9));
  EXPECT_FALSE(s.has_recv_entry(StreamId{2}));
  const std::uint64_t max_data = s.local_max_data();
  auto dup = s.received_stream_frame(stream_frame(2, 0, 100, true), 1200);
  ASSERT_TRUE(dup);
  EXPECT_FALSE(*dup);
  // Crediting the repeated 100 bytes would raise the limit for data the connection was charged for
  // only once.
  EXPECT_EQ(s.local_max_data(), max_data);

  ASSERT_TRUE(s.received_stream_frame(stream_frame(6, 0, 10), 1200));
  auto r = s.recv_chunks(StreamId{6}, true);
  ASSERT_TRUE(r);
  auto chunk = r->next(SIZE_MAX);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->offset, 0u);
  EXPECT_EQ((*chunk)->bytes.size(), 10u);
  // This must be an error, not the empty value that marks the end: stream 6 has no FIN, and a
  // final size left over from stream 2 would show up here.
  EXPECT_FALSE(r->next(SIZE_MAX));
}

TEST(StreamsState, WritesRespectConnectionAndStreamCredit) {
  StreamsState s(Side::Client, {});
  auto p = generous();
  p.initial_max_data = 100;
  // Named from the peer's point of view: streams opened by this client are remote to the peer.
  p.initial_max_stream_data_bidi_remote = 60;
  s.set_peer_params(p);
  const StreamId a = *s.open(Dir::Bi), b = *s.open(Dir::Bi);
  std::vector<std::uint8_t> data(200, 1);
  EXPECT_EQ(s.send_stream_write(a, data), 60u);
  // Stream budget spent, connection credit left: blocked but not listed.
  EXPECT_EQ(s.send_stream_write(a, data).error().kind, WriteError::Kind::Blocked);
  // A write can be partial. Stream a used 60 of the 100 bytes of connection credit, so b gets 40
  // although its own limit is 60.
  EXPECT_EQ(s.send_stream_write(b, data), 40u);
  // Repeated refusals must not list the stream several times, or the polls below would return more
  // than one Writable event for b.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.send_stream_write(b, data).error().kind, WriteError::Kind::Blocked);
  EXPECT_EQ(s.poll(), std::nullopt);
  s.received_max_data(200);
  // Only b is reported, because a is still held back by its own limit of 60.
  EXPECT_EQ(s.poll(), (StreamEvent{StreamEvent::Kind::Writable, Dir::Bi, b, 0}));
  EXPECT_EQ(s.poll(), std::nullopt);  // listed once
  ASSERT_TRUE(s.received_max_stream_data(a, 100));
  EXPECT_EQ(s.poll(), (StreamEvent{StreamEvent::Kind::Writable, Dir::Bi, a, 0}));
  // Finished, reset and stopped streams refuse writes.
  ASSERT_TRUE(s.send_stream_finish(a));
  EXPECT_EQ(s.send_stream_write(a, data).error().kind, WriteError::Kind::ClosedStream);
  EXPECT_EQ(s.send_stream_finish(a).error().kind, FinishError::Kind::ClosedStream);
  s.received_stop_sending(b, 42);
  EXPECT_EQ(s.poll(), (StreamEvent{StreamEvent::Kind::Stopped, Dir::Bi, b, 42}));
  // A stop from the peer is reported with its code 42, unlike the plain ClosedStream of a stream
  // finished locally. The stopped stream can still be reset once.
  EXPECT_EQ(s.send_stream_write(b, data).error(), (WriteError{WriteError::Kind::Stopped, 42}));
  EXPECT_EQ(s.send_stream_finish(b).error(), (FinishError{FinishError::Kind::Stopped, 42}));
  ASSERT_TRUE(s.send_stream_reset(b, 5));
  EXPECT_EQ(s.send_stream_reset(b, 5), std::unexpected(ClosedStream{}));
}

TEST(StreamsState, SchedulingByPriorityAndFairness) {
  for (bool fair : {true, false}) {
    StreamsState s(Side::Client, {});
    s.set_peer_params(generous());
    const StreamId a = *s.open(Dir::Uni), b = *s.open(Dir::Uni);
    std::vector<std::uint8_t> data(1000, 1);
    ASSERT_TRUE(s.send_stream_write(a, data));
    ASSERT_TRUE(s.send_stream_write(b, data));
    std::vector<std::uint64_t> order;
    // Four packets of 180 bytes carry at most 720, less than the 1000 queued on a. Without
    // fairness a therefore keeps every packet, while the fair order switches streams after each
    // frame.
    for (int i = 0; i < 4; ++i) {
      for (const auto& m : stream_frames(s, 180, fair)) order.push_back(m.id.value);
    }
    if (fair) {
      EXPECT_EQ(order, (std::vector<std::uint64_t>{a.value, b.value, a.value, b.value})) << "fair";
    } else {
      EXPECT_EQ(order, (std::vector<std::uint64_t>{a.value, a.value, a.value, a.value})) << "unfair";
    }
  }
}

TEST(StreamsState, FinAndAcknowledgementFinishTheStream) {
  StreamsState s(Side::Client, {});
  s.set_peer_params(generous());
  const StreamId a = *s.open(Dir::Uni);
  std::vector<std::uint8_t> data(100, 3);
  ASSERT_TRUE(s.send_stream_write(a, data));
  ASSERT_TRUE(s.send_stream_finish(a));
  auto sent = stream_frames(s, 1200);
  ASSERT_EQ(sent.size(), 1u);
  // One frame covers bytes 0 to 100 and carries the FIN. The same description must come back after
  // the loss, with the FIN included.
  EXPECT_EQ(sent[0], (StreamMeta{a, 0, 100, true}));
  // Lost, resent, then acknowledged.
  s.on_stream_frame_lost(sent[0]);
  auto again = stream_frames(s, 1200);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent[0]);
  s.received_ack_of(again[0]);
  // The direction in this event is Bi although a was opened as Uni; the id is what identifies the
  // stream.
  EXPECT_EQ(s.poll(), (StreamEvent{StreamEvent::Kind::Finished, Dir::Bi, a, 0}));
  EXPECT_FALSE(s.has_send_entry(a));
  EXPECT_EQ(s.unacked_data(), 0u);
  // Late news of the finished stream's frames finds nothing to resend or finish.
  s.on_stream_frame_lost(sent[0]);
  s.received_ack_of(sent[0]);
  EXPECT_TRUE(stream_frames(s, 1200).empty());
  EXPECT_EQ(s.poll(), std::nullopt);
  EXPECT_EQ(s.unacked_data(), 0u);
}

TEST(StreamsState, ResetStreamsGoOutNewestFirstWithTheWrittenOffset) {
  StreamsState s(Side::Client, {});
  s.set_peer_params(generous());
  const StreamId a = *s.open(Dir::Uni), b = *s.open(Dir::Uni);
  std::vector<std::uint8_t> data(70, 3);
  ASSERT_TRUE(s.send_stream_write(a, data));
  ASSERT_TRUE(s.send_stream_reset(a, 1));
  ASSERT_TRUE(s.send_stream_reset(b, 2));
  // A reset drops the 70 buffered bytes, which no longer need to be acknowledged.
  EXPECT_EQ(s.unacked_data(), 0u);
  auto frames = control_frames(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<frame::ResetStream>(frames[0]), (frame::ResetStream{b, 2, 0}));
  // The final size is 70 although no STREAM frame went out: it counts the bytes accepted from the
  // application.
  EXPECT_EQ(std::get<frame::ResetStream>(frames[1]), (frame::ResetStream{a, 1, 70}));
  s.remove_finished_send(a);
  EXPECT_FALSE(s.has_send_entry(a));
}

TEST(StreamsState, ZeroRttRejectionForgetsLocalStreams) {
  StreamsState s(Side::Client, {});
  s.set_peer_params(generous());
  const StreamId a = *s.open(Dir::Bi);
  std::vector<std::uint8_t> data(70, 3);
  ASSERT_TRUE(s.send_stream_write(a, data));
  s.zero_rtt_rejected();
  EXPECT_FALSE(s.has_send_entry(a));
  EXPECT_FALSE(s.has_recv_entry(a));
  // The 70 bytes no longer count against connection credit, and the id counter starts again at 0.
  EXPECT_EQ(s.data_sent(), 0u);
  EXPECT_EQ(s.open(Dir::Bi)->value, 0u);
}

// Two stream states move 10 MB over 16 streams through a network that loses, reorders and
// duplicates packets; every STREAM frame is checked against the credit the receiver granted.
TEST(StreamsTransfer, LossyReorderingDuplicatingNetworkDeliversEveryByte) {
  StreamsConfig cfg;
  // With 4 streams allowed at a time, the 16 streams can only open if MAX_STREAMS gets through
  // repeatedly.
  cfg.max_uni_streams = 4;
  cfg.stream_receive_window = 64 * 1024;
  cfg.receive_window = 256 * 1024;
  cfg.send_window = 512 * 1024;
  StreamsState client(Side::Client, cfg), server(Side::Server, cfg);
  PeerStreamParams params;
  params.initial_max_data = cfg.receive_window;
  params.initial_max_stream_data_bidi_local = params.initial_max_stream_data_bidi_remote =
      params.initial_max_stream_data_uni = cfg.stream_receive_window;
  params.initial_max_streams_bidi = cfg.max_bidi_streams;
  params.initial_max_streams_uni = cfg.max_uni_streams;
  client.set_peer_params(params);
  server.set_peer_params(params);

  constexpr int kStreams = 16;
  // 655360 bytes, ten times the 64 KiB stream window, so no stream can finish without several new
  // grants.
  constexpr std::size_t kPerStream = 10 * 1024 * 1024 / kStreams;
  // Depends on both stream and offset, so swapped or shifted data shows up: offset 1 gives 16 on
  // stream 0 and 18 on stream 1. The pattern repeats every 2048 bytes, so larger shifts are left
  // to the offset check in the read loop.
  auto byte_at = [](int stream, std::uint64_t off) { return static_cast<std::uint8_t>((off * 131 + stream * 17) >> 3); };

  // Keeps, next to the bytes, the records the sender needs once the packet's fate is known.
  struct Packet {
    bool from_client;
    std::vector<std::uint8_t> bytes;
    Retransmits control;
    std::vector<StreamMeta> streams;
  };
  struct InFlight {
    // 0 means not scheduled yet; a scheduled tick is at least 1, so the two cannot be confused.
    int deliver_at;
    int copies;
    bool lost;
    Packet p;
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(0, 1);
  std::vector<InFlight> net;

  std::map<std::uint64_t, int> stream_no;       // client stream id -> index
  std::map<int, std::uint64_t> written;         // index -> bytes written
  std::map<std::uint64_t, std::string> got;     // id -> bytes read by the server
  std::map<std::uint64_t, std::uint64_t> granted{};  // server's grants per stream
  std::uint64_t granted_conn = cfg.receive_window;
  std::map<std::uint64_t, std::uint64_t> highest;
  int opened = 0, finished_reading = 0;

  auto build = [&](StreamsState& s, bool from_client) {
    for (int n = 0; n < 8; ++n) {
      Packet p{from_client, {}, {}, {}};
      LimitedWriter w(p.bytes, 1200);
      FrameStats counted;
      // Control frames go in first and stream data fills the room left. A packet that stays empty
      // means this side has nothing more to send now.
      s.write_control_frames(w, p.control, counted);
      s.write_stream_frames(w, true, p.streams);
      if (p.bytes.empty()) break;
      if (!from_client) {
        for (const auto& f : decode_all(p.bytes)) {
          // Grants are recorded when the server sends them, before the client can act on them, and
          // only ever raised.
          if (auto* m = std::get_if<frame::MaxStreamData>(&f)) granted[m->id.value] = std::max(granted[m->id.value], m->offset);
          if (auto* m = std::get_if<frame::MaxData>(&f)) granted_conn = std::max(granted_conn, m->value);
        }
      }
      const bool lost = uni(rng) < 0.05;
      const int copies = uni(rng) < 0.02 ? 2 : 1;
      net.push_back({0, copies, lost, std::move(p)});
    }
  };

  std::vector<std::uint8_t> chunk(4000);
  int tick = 0;
  // The tick cap turns a stalled transfer into a failed assertion below instead of an endless
  // loop.
  for (; tick < 100000 && finished_reading < kStreams; ++tick) {
    // The client opens streams as credit allows and writes what it can.
    while (opened < kStreams) {
      auto id = client.open(Dir::Uni);
      if (!id) break;
      stream_no[id->value] = opened++;
    }
    for (auto& [id, no] : stream_no) {
      std::uint64_t& w = written[no];
      while (w < kPerStream) {
        const std::size_t n = std::min<std::size_t>(chunk.size(), kPerStream - w);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(no, w + i);
        auto r = client.send_stream_write(StreamId{id}, std::span(chunk).first(n));
        if (!r) break;
        // A write may accept fewer than n bytes; the next pass rebuilds the chunk from the new
        // offset.
        w += *r;
      }
      // Finished streams are visited again every tick. The record may already be gone after the
      // last acknowledgement, and a second finish would fail, so only a stream still in Ready is
      // finished.
      if (w == kPerStream && client.send_record(StreamId{id}) && client.send_record(StreamId{id})->state == SendState::Ready) {
        ASSERT_TRUE(client.send_stream_finish(StreamId{id}));
      }
    }
    while (client.poll()) {
    }
    build(client, true);
    build(server, false);
    for (auto& f : net) {
      // A random delay of 1 to 6 ticks lets later packets overtake earlier ones.
      if (f.deliver_at == 0) f.deliver_at = tick + 1 + static_cast<int>(rng() % 6);
    }
    // Deliveries and the senders' view of them (acknowledged or declared lost).
    std::vector<InFlight> keep;
    for (auto& f : net) {
      if (f.deliver_at > tick) {
        keep.push_back(std::move(f));
        continue;
      }
      StreamsState& sender = f.p.from_client ? client : server;
      StreamsState& receiver = f.p.from_client ? server : client;
      if (!f.lost) {
        for (int c = 0; c < f.copies; ++c) {
          Bytes payload(f.p.bytes);
          frame::Iter it(payload);
          while (auto fr = it.next()) {
            ASSERT_TRUE(fr->has_value());
            std::visit(
                [&](const auto& x) {
                  using T = std::decay_t<decltype(x)>;
                  if constexpr (std::is_same_v<T, frame::Stream>) {
                    const std::uint64_t end = x.offset + x.data.size();
                    // A stream without a recorded grant has a 0 entry, so the initial window is
                    // the lower bound.
                    const std::uint64_t limit = std::max<std::uint64_t>(granted[x.id.value], cfg.stream_receive_window);
                    ASSERT_LE(end, limit) << "stream credit exceeded";
                    std::uint64_t& h = highest[x.id.value];
                    std::uint64_t total = 0;
                    h = std::max(h, end);
                    // Connection credit is charged by the highest offset of each stream, so
                    // retransmissions do not raise the sum.
                    for (auto& [_, v] : highest) total += v;
                    ASSERT_LE(total, granted_conn) << "connection credit exceeded";
                    auto r = receiver.received_stream_frame(frame::Stream(x), payload.size());
                    ASSERT_TRUE(r) << r.error().to_string();
                  } else if constexpr (std::is_same_v<T, frame::MaxData>) {
                    receiver.received_max_data(x.value);
                  } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
                    ASSERT_TRUE(receiver.received_max_stream_data(x.id, x.offset));
                  } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
                    ASSERT_TRUE(receiver.received_max_streams(x.dir, x.count));
                  }
                },
                **fr);
          }
        }
        // The sender learns the outcome directly, without ACK frames, and once per packet even if
        // two copies arrived. For a lost packet, stream ranges and control frames are both put
        // back for sending.
        for (const auto& m : f.p.streams) sender.received_ack_of(m);
      } else {
        for (const auto& m : f.p.streams) sender.on_stream_frame_lost(m);
        sender.requeue_lost(f.p.control);
      }
    }
    net = std::move(keep);
    // The server reads everything it can.
    while (auto id = server.accept(Dir::Uni)) got[id->value];
    for (auto& [id, text] : got) {
      // The record disappears once a stream is read to its end, so each stream is counted as
      // finished only once.
      if (!server.has_recv_entry(StreamId{id})) continue;
      auto r = server.recv_chunks(StreamId{id}, true);
      ASSERT_TRUE(r);
      while (true) {
        auto c = r->next(1 << 20);
        // An error here means there is nothing more to read for now; the stream is tried again on
        // the next tick.
        if (!c) break;
        if (!*c) {
          ++finished_reading;
          break;
        }
        // Ordered reads must continue exactly where the collected text ends, without gaps or
        // repeats.
        ASSERT_EQ((*c)->offset, text.size());
        text.append(reinterpret_cast<const char*>((*c)->bytes.data()), (*c)->bytes.size());
      }
    }
    while (server.poll()) {
    }
  }
  ASSERT_EQ(finished_reading, kStreams) << "after " << tick << " ticks";
  for (const auto& [id, text] : got) {
    // Streams are matched to their pattern by id, so the order in which the server accepted them
    // does not matter.
    const int no = stream_no.at(id);
    ASSERT_EQ(text.size(), kPerStream);
    for (std::size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(text[i]), byte_at(no, i)) << "stream " << no << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace quorel_proto
