/*
 * Runs both stream readers over hand-built wire bytes and checks the events or the violation that
 * come out. Small helpers build frames, and control_outcome and request_outcome each drive a
 * reader to its end or first violation, so that most tests are tables of input and expected code.
 * The control stream is fed one byte at a time, the request stream in a single chunk, which
 * exercises both ways of cutting up input.
 */
#include "h3/stream_reader.hpp"

#include <gtest/gtest.h>

#include "h3/testing.hpp"

namespace h3 {
namespace {

using testing::frame_bytes;

// Joins frames into one wire image, in the order given.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a frame whose payload is a single varint, the shape of GOAWAY, MAX_PUSH_ID and
// CANCEL_PUSH. The view is given an explicit size because the payload may contain zero bytes: the
// value 0 encodes as one 00 byte, which a C string would lose.
std::vector<std::uint8_t> varint_frame(std::uint64_t type, std::uint64_t v) {
  std::vector<std::uint8_t> payload;
  append_varint(payload, v);
  return frame_bytes(
      type, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The payload is one pair, id 8 with value 1, which decode_settings accepts. Most control-stream
// rows start with this frame, as a stream opening with anything else is refused.
const std::vector<std::uint8_t> kSettings = frame_bytes(frame::kSettings, "\x08\x01");

// Feeds `wire` byte by byte; the code of the first violation, or 0.
std::uint64_t control_outcome(Role local, const std::vector<std::uint8_t>& wire,
                              int* events = nullptr) {
  ControlStreamReader r(local);
  int n = 0;
  for (std::uint8_t b : wire) {
    // One-byte chunks split each longer varint and payload, so the reader has to carry partial
    // frames from one push to the next.
    r.push(Bytes(std::vector<std::uint8_t>{b}));
    for (;;) {
      auto ev = r.next();
      // On a violation the count is not written, so `events` means something only when the result
      // is 0.
      if (!ev) return ev.error().code;
      // No event means that this byte is used up, so the next one can be pushed.
      if (!*ev) break;
      ++n;
    }
  }
  if (events) *events = n;
  return 0;
}

// The same bytes can be right or wrong depending on who reads them, hence the role in each row:
// MAX_PUSH_ID is refused at a client and accepted at a server, and GOAWAY 3 is a valid push id at
// a server while GOAWAY 2 is no request stream at a client.
TEST(ControlStream, WhatMayArriveOnIt) {
  struct Case {
    const char* name;
    Role local;
    std::vector<std::uint8_t> wire;
    std::uint64_t code;
  } cases[] = {
      {"settings and grease", Role::Client, cat({kSettings, frame_bytes(0x21, "zz")}), 0},
      {"goaway then a lower one", Role::Client,
       cat({kSettings, varint_frame(frame::kGoaway, 8), varint_frame(frame::kGoaway, 4)}), 0},
      {"grease first", Role::Client, cat({frame_bytes(0x21, ""), kSettings}),
       code::H3_MISSING_SETTINGS},
      {"data first", Role::Server, frame_bytes(frame::kData, "x"), code::H3_MISSING_SETTINGS},
      {"second settings", Role::Server, cat({kSettings, kSettings}), code::H3_FRAME_UNEXPECTED},
      {"data", Role::Server, cat({kSettings, frame_bytes(frame::kData, "x")}),
       code::H3_FRAME_UNEXPECTED},
      {"headers", Role::Server, cat({kSettings, frame_bytes(frame::kHeaders, "x")}),
       code::H3_FRAME_UNEXPECTED},
      {"HTTP/2 frame", Role::Server, cat({kSettings, frame_bytes(0x06, "")}),
       code::H3_FRAME_UNEXPECTED},
      {"max push id at a client", Role::Client,
       cat({kSettings, varint_frame(frame::kMaxPushId, 1)}), code::H3_FRAME_UNEXPECTED},
      {"max push id at a server", Role::Server,
       cat({kSettings, varint_frame(frame::kMaxPushId, 1)}), 0},
      {"max push id shrinks", Role::Server,
       cat({kSettings, varint_frame(frame::kMaxPushId, 5), varint_frame(frame::kMaxPushId, 1)}),
       code::H3_ID_ERROR},
      {"goaway grows", Role::Client,
       cat({kSettings, varint_frame(frame::kGoaway, 4), varint_frame(frame::kGoaway, 8)}),
       code::H3_ID_ERROR},
      {"goaway on a uni stream id", Role::Client, cat({kSettings, varint_frame(frame::kGoaway, 2)}),
       code::H3_ID_ERROR},
      {"goaway with a push id", Role::Server, cat({kSettings, varint_frame(frame::kGoaway, 3)}), 0},
      {"cancel push", Role::Client, cat({kSettings, varint_frame(frame::kCancelPush, 0)}),
       code::H3_ID_ERROR},
      {"goaway with extra bytes", Role::Client,
       cat({kSettings, frame_bytes(frame::kGoaway, std::string("\x04\x00", 2))}),
       code::H3_FRAME_ERROR},
      {"empty goaway", Role::Client, cat({kSettings, frame_bytes(frame::kGoaway, "")}),
       code::H3_FRAME_ERROR},
      {"bad settings", Role::Client, frame_bytes(frame::kSettings, "\x08\x05"),
       code::H3_SETTINGS_ERROR},
      {"huge settings", Role::Client,
       frame_bytes(frame::kSettings, std::string(kMaxSettingsFrame + 1, '\0')),
       code::H3_EXCESSIVE_LOAD},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(control_outcome(c.local, c.wire), c.code) << c.name;
  // A code of 0 shows only that nothing was refused. The count shows that events came out as well:
  // one for SETTINGS and one for GOAWAY.
  int events = 0;
  EXPECT_EQ(
      control_outcome(Role::Client, cat({kSettings, varint_frame(frame::kGoaway, 8)}), &events),
      0u);
  EXPECT_EQ(events, 2);
}

// Events that came out before a violation are kept, so both members can be filled.
struct Outcome {
  std::vector<std::string> events;  // "H:..", "D:..", "T:..", "E"
  std::optional<Violation> violation;
};

// The default limit of 1024 is what the oversized row below exceeds, with a header block of 1025
// bytes.
Outcome request_outcome(Role local, const std::vector<std::uint8_t>& wire, bool end,
                        std::uint64_t max_block = 1024) {
  RequestStreamReader r(local, max_block);
  Outcome out;
  // Returns true only when the reader wants more input. A violation or End returns false, after
  // which the reader must not be asked again.
  auto drain = [&] {
    for (;;) {
      auto ev = r.next();
      if (!ev) {
        out.violation = ev.error();
        return false;
      }
      if (!*ev) return true;
      const char* tag = (*ev)->kind == RequestStreamReader::Event::Kind::Headers    ? "H:"
                        : (*ev)->kind == RequestStreamReader::Event::Kind::Data     ? "D:"
                        : (*ev)->kind == RequestStreamReader::Event::Kind::Trailers ? "T:"
                                                                                    : "E";
      // End carries no bytes, so its entry is the bare tag "E".
      out.events.push_back(tag + testing::str((*ev)->bytes));
      if ((*ev)->kind == RequestStreamReader::Event::Kind::End) return false;
    }
  };
  r.push(Bytes(wire));
  // A violation here returns before push_end(), so the end of the stream cannot hide it or replace
  // it.
  if (!drain()) return out;
  if (end) {
    r.push_end();
    // The result is not needed: after push_end() the reader gives either End or a violation, and
    // both are already recorded in `out`.
    drain();
  }
  return out;
}

// The unknown frame between HEADERS and DATA leaves no event and does not disturb the phase. The
// two DATA frames stay separate events, and the second HEADERS comes out as trailers because the
// body phase has begun.
TEST(RequestStream, AMessageAndItsTrailers) {
  auto wire = cat({frame_bytes(frame::kHeaders, "h"), frame_bytes(0x21, "grease"),
                   frame_bytes(frame::kData, "ab"), frame_bytes(frame::kData, "c"),
                   frame_bytes(frame::kHeaders, "t")});
  auto o = request_outcome(Role::Server, wire, true);
  EXPECT_FALSE(o.violation);
  EXPECT_EQ(o.events, (std::vector<std::string>{"H:h", "D:ab", "D:c", "T:t", "E"}));
}

TEST(RequestStream, WhatIsRefusedAndWithWhichCode) {
  const auto h = frame_bytes(frame::kHeaders, "h");
  // Two rows stop partway on purpose. 00 05 'a' announces a DATA frame of five bytes and brings
  // one; 40 is the first byte of a two-byte varint, so not even the frame type is complete.
  // Neither is wrong until the stream ends, which is why those rows set `end`.
  struct Case {
    const char* name;
    Role local;
    std::vector<std::uint8_t> wire;
    bool end;
    std::uint64_t code;
    // Only the two rows that end before a header section expect Stream; the rest would close the
    // whole connection.
    Violation::Scope scope;
  } cases[] = {
      {"data first", Role::Server, frame_bytes(frame::kData, "x"), false, code::H3_FRAME_UNEXPECTED,
       Violation::Scope::Connection},
      {"data after trailers", Role::Server, cat({h, h, frame_bytes(frame::kData, "x")}), false,
       code::H3_FRAME_UNEXPECTED, Violation::Scope::Connection},
      {"settings", Role::Server, cat({h, frame_bytes(frame::kSettings, "")}), false,
       code::H3_FRAME_UNEXPECTED, Violation::Scope::Connection},
      {"goaway", Role::Client, cat({h, varint_frame(frame::kGoaway, 0)}), false,
       code::H3_FRAME_UNEXPECTED, Violation::Scope::Connection},
      {"HTTP/2 frame", Role::Client, frame_bytes(0x08, ""), false, code::H3_FRAME_UNEXPECTED,
       Violation::Scope::Connection},
      {"push promise at a server", Role::Server, frame_bytes(frame::kPushPromise, "\x00"), false,
       code::H3_FRAME_UNEXPECTED, Violation::Scope::Connection},
      {"push promise at a client", Role::Client, frame_bytes(frame::kPushPromise, "\x00"), false,
       code::H3_ID_ERROR, Violation::Scope::Connection},
      {"oversized header block", Role::Server, frame_bytes(frame::kHeaders, std::string(1025, 'x')),
       false, code::H3_EXCESSIVE_LOAD, Violation::Scope::Connection},
      {"ends inside a frame", Role::Server, cat({h, std::vector<std::uint8_t>{0x00, 0x05, 'a'}}),
       true, code::H3_FRAME_ERROR, Violation::Scope::Connection},
      {"ends inside a header", Role::Server, cat({h, std::vector<std::uint8_t>{0x40}}), true,
       code::H3_FRAME_ERROR, Violation::Scope::Connection},
      {"request ends before its head",
       Role::Server,
       {},
       true,
       code::H3_REQUEST_INCOMPLETE,
       Violation::Scope::Stream},
      {"response ends before its head", Role::Client, frame_bytes(0x21, ""), true,
       code::H3_MESSAGE_ERROR, Violation::Scope::Stream},
  };
  for (const auto& c : cases) {
    auto o = request_outcome(c.local, c.wire, c.end);
    // ASSERT is needed, because the next lines dereference the optional.
    ASSERT_TRUE(o.violation) << c.name;
    EXPECT_EQ(o.violation->code, c.code) << c.name;
    EXPECT_EQ(o.violation->scope, c.scope) << c.name;
  }
}

// Both header blocks are already in the reader when the first is read, so this also shows that the
// second is not classified ahead of time.
TEST(RequestStream, AnInterimResponseIsFollowedByAnotherHead) {
  RequestStreamReader r(Role::Client, 1024);
  r.push(Bytes(cat({frame_bytes(frame::kHeaders, "103"), frame_bytes(frame::kHeaders, "200")})));
  auto first = r.next();
  // Two checks in one: the call did not fail, and it did yield an event.
  ASSERT_TRUE(first && *first);
  // Must come between the two next() calls. Without it the second block would come out as Trailers
  // and the stream would accept nothing more of the message.
  r.interim_response();
  auto second = r.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, RequestStreamReader::Event::Kind::Headers);
  EXPECT_EQ(testing::str((*second)->bytes), "200");
}

}  // namespace
}  // namespace h3
