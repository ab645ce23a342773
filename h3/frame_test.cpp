#include "h3/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3/testing.hpp"

namespace h3 {
namespace {

using testing::frame_bytes;
using testing::str;

// HEADERS buffered, DATA streamed, everything else skipped.
std::expected<FrameReader::Action, Violation> policy(std::uint64_t type, std::uint64_t) {
  if (type == frame::kHeaders) return FrameReader::Action::Buffer;
  if (type == frame::kData) return FrameReader::Action::Stream;
  return FrameReader::Action::Skip;
}

// Every frame as "H:payload" or the DATA of consecutive pieces joined as "D:payload".
std::vector<std::string> read_all(const std::vector<std::uint8_t>& wire,
                                  const std::vector<std::size_t>& cuts) {
  FrameReader r;
  std::vector<std::string> out;
  std::size_t from = 0;
  auto pieces = cuts;
  pieces.push_back(wire.size());
  bool in_data = false;
  for (std::size_t to : pieces) {
    r.push(Bytes(std::vector<std::uint8_t>(wire.begin() + from, wire.begin() + to)));
    from = to;
    for (;;) {
      auto item = r.next(policy);
      EXPECT_TRUE(item);
      if (!item || !*item) break;
      if ((*item)->kind == FrameReader::Item::Kind::Data) {
        if (!in_data) out.push_back("D:");
        out.back() += str((*item)->payload);
        in_data = true;
      } else {
        out.push_back("H:" + str((*item)->payload));
        in_data = false;
      }
    }
  }
  EXPECT_TRUE(r.at_boundary());
  return out;
}

TEST(FrameReader, ChunkingDoesNotChangeWhatIsRead) {
  std::vector<std::uint8_t> wire;
  auto add = [&](std::uint64_t type, std::string_view payload) {
    auto f = frame_bytes(type, payload);
    wire.insert(wire.end(), f.begin(), f.end());
  };
  add(frame::kHeaders, "head");
  add(grease_id(1000), "ignored grease");   // a two-byte type
  add(frame::kData, std::string(70, 'x'));  // a two-byte length
  add(0x21, "");
  add(frame::kHeaders, "");
  add(frame::kHeaders, "trailers");
  const std::vector<std::string> want = {"H:head", "D:" + std::string(70, 'x'), "H:", "H:trailers"};

  EXPECT_EQ(read_all(wire, {}), want);
  for (std::size_t cut = 1; cut < wire.size(); ++cut) EXPECT_EQ(read_all(wire, {cut}), want) << cut;
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < wire.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_all(wire, every), want);
}

TEST(FrameReader, AFrameInsideOneChunkIsASliceOfIt) {
  auto wire = frame_bytes(frame::kHeaders, "block");
  Bytes chunk(wire);
  FrameReader r;
  r.push(chunk);
  auto item = r.next(policy);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->payload.data(), chunk.data() + 2);
}

TEST(FrameReader, AnUnknownFrameIsSkippedWhateverItsLength) {
  // A declared length of 2^40: nothing is buffered or yielded while its bytes pass.
  std::vector<std::uint8_t> head;
  append_frame_header(head, 0x2f, std::uint64_t{1} << 40);
  FrameReader r;
  r.push(Bytes(head));
  for (int i = 0; i < 100; ++i) {
    auto item = r.next(policy);
    ASSERT_TRUE(item);
    EXPECT_FALSE(*item);
    r.push(Bytes(std::vector<std::uint8_t>(65536)));
  }
  EXPECT_FALSE(r.at_boundary());
}

TEST(FrameReader, ThePolicysRefusalIsReturned) {
  FrameReader r;
  r.push(Bytes(frame_bytes(frame::kSettings, "")));
  auto item =
      r.next([](std::uint64_t, std::uint64_t) -> std::expected<FrameReader::Action, Violation> {
        return std::unexpected(Violation::connection(code::H3_FRAME_UNEXPECTED, "no"));
      });
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().code, code::H3_FRAME_UNEXPECTED);
}

TEST(WriteBuf, HeaderBytesComeBeforeThePayloadAndPartialWritesResume) {
  auto w = WriteBuf::frame(frame::kData, Bytes::copy_from(std::string_view("payload")));
  EXPECT_EQ(w.remaining(), 9u);
  std::string out;
  for (std::size_t step : {1, 1, 3, 4}) {
    auto c = w.chunk();
    ASSERT_GE(c.size(), step);
    out.append(reinterpret_cast<const char*>(c.data()), step);
    w.advance(step);
  }
  EXPECT_FALSE(w.has_remaining());
  EXPECT_EQ(out, std::string("\x00\x07payload", 9));
}

TEST(VarIntReader, AValueSplitAcrossChunks) {
  const std::vector<std::uint8_t> v = {0xc0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x41};
  VarIntReader r;
  std::size_t pos = 0;
  EXPECT_FALSE(r.feed(std::span(v).first(3), pos));
  EXPECT_EQ(pos, 3u);
  pos = 3;
  auto full = std::span(v);
  EXPECT_EQ(r.feed(full, pos), 0x0102u);
  EXPECT_EQ(pos, 8u);
}

}  // namespace
}  // namespace h3
