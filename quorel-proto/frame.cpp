/*
 * Turns the bytes of a QUIC packet payload into typed frames, turns outgoing frames back into
 * bytes, and gives texts for frames and transport errors. Iter::next reads a type code, resolves
 * it through FrameType::try_from, then fills a STREAM or DATAGRAM in place or has read_body parse
 * the other kinds. The iterator's cursor, its payload handle and the type last seen are shared by
 * these readers, and a failed read moves the cursor to the end, so one error ends the iteration.
 * On the way out, encode visits an Encoder, which writes the type code and then the fields in the
 * order the decoder reads them. CommonTy derives that code from the frame's own contents and also
 * serves frame_ty and the log texts, so they agree on which variant a value is.
 */
#include "quorel-proto/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

namespace quorel_proto {

namespace {

// Indexed by the numeric value of FrameKind in name(), so the order here must follow the enum
// exactly. A surplus entry fails to compile, but a missing one only leaves an empty name at the
// end of the table.
constexpr std::string_view kNames[kFrameKindCount] = {"PADDING",
                                                      "PING",
                                                      "ACK",
                                                      "ACK_ECN",
                                                      "RESET_STREAM",
                                                      "STOP_SENDING",
                                                      "CRYPTO",
                                                      "NEW_TOKEN",
                                                      "STREAM",
                                                      "MAX_DATA",
                                                      "MAX_STREAM_DATA",
                                                      "MAX_STREAMS_BIDI",
                                                      "MAX_STREAMS_UNI",
                                                      "DATA_BLOCKED",
                                                      "STREAM_DATA_BLOCKED",
                                                      "STREAMS_BLOCKED_BIDI",
                                                      "STREAMS_BLOCKED_UNI",
                                                      "NEW_CONNECTION_ID",
                                                      "RETIRE_CONNECTION_ID",
                                                      "PATH_CHALLENGE",
                                                      "PATH_RESPONSE",
                                                      "CONNECTION_CLOSE",
                                                      "APPLICATION_CLOSE",
                                                      "HANDSHAKE_DONE",
                                                      "ACK_FREQUENCY",
                                                      "IMMEDIATE_ACK",
                                                      "DATAGRAM",
                                                      "OBSERVED_IPV_4_ADDR",
                                                      "OBSERVED_IPV_6_ADDR",
                                                      "PATH_ACK",
                                                      "PATH_ACK_ECN",
                                                      "PATH_ABANDON",
                                                      "PATH_STATUS_BACKUP",
                                                      "PATH_STATUS_AVAILABLE",
                                                      "PATH_NEW_CONNECTION_ID",
                                                      "PATH_RETIRE_CONNECTION_ID",
                                                      "MAX_PATH_ID",
                                                      "PATHS_BLOCKED",
                                                      "PATH_CIDS_BLOCKED",
                                                      "ADD_IPV_4_ADDRESS",
                                                      "ADD_IPV_6_ADDRESS",
                                                      "REACH_OUT_AT_IPV_4",
                                                      "REACH_OUT_AT_IPV_6",
                                                      "REMOVE_ADDRESS"};

// Reasons are shown as UTF-8 with invalid sequences replaced.
std::string lossy_utf8(std::span<const std::uint8_t> s) {
  // Takes the input one sequence at a time. A bad sequence costs one byte and one replacement
  // character, then decoding starts again at the next byte, so good text after a broken byte
  // survives. Empty input gives an empty string.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t b = s[i];
    // The high bits of the lead byte give the sequence length: 0xe2 >> 4 is 14, hence three bytes.
    // Zero marks a byte that cannot start a sequence, such as a stray continuation byte 0x80 to
    // 0xbf.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length check has to come before the loop below, which reads s[i + k] only while ok
    // holds. A sequence cut off by the end of the input is therefore rejected without reading past
    // it.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && n > 1) {
      // The mask strips the length marker from the lead byte: 0x1f for two bytes, 0x0f for three,
      // 0x07 for four. For e2 82 ac the value goes 2, then 130, then 0x20ac.
      std::uint32_t cp = b & (0x7f >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
      // Well-formed bit patterns can still be invalid UTF-8: overlong forms, values above 0x10ffff
      // and surrogates. For example c0 af decodes to 0x2f, which fits in one byte, so it is
      // refused and each of its two bytes becomes a replacement.
      ok = !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) &&
           !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    } else {
      // These three bytes are U+FFFD, the Unicode replacement character, in UTF-8.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::expected<FrameType, UnknownFrameType> FrameType::try_from(std::uint64_t code) {
  // The STREAM codes form a range whose low bits are flags for offset, length and fin, so the full
  // code is kept in the FrameType. The readers later take those flags back out with to_varint().
  if (code >= 0x08 && code <= 0x0f) return stream(static_cast<std::uint8_t>(code));
  // The low bit says whether a length field precedes the datagram's data.
  if (code == 0x30 || code == 0x31) return datagram(code == 0x31);
  // Every packet's frames are one-byte codes: index those, scan only for the extension ones.
  static constexpr auto kOneByte = [] {
    // A one-byte QUIC varint has six value bits, so 0x40 entries cover the codes it can hold. The
    // table is built at compile time and maps a code to a kind's number.
    std::array<std::uint8_t, 0x40> t{};
    // kFrameKindCount is one past the last kind and marks a code that no kind claims, so it has to
    // fit in the eight-bit entries along with the kinds themselves.
    t.fill(static_cast<std::uint8_t>(kFrameKindCount));
    for (std::size_t k = 0; k < kFrameKindCount; ++k) {
      auto kind = static_cast<FrameKind>(k);
      // These two kinds own several codes each, which the tests at the top have already answered.
      // A single default code could not carry their flags.
      if (kind == FrameKind::Stream || kind == FrameKind::Datagram) continue;
      // Kinds whose code is 0x40 or more do not fit the table and are found by the scan further
      // down.
      if (auto c = default_code(kind); c < t.size()) t[c] = static_cast<std::uint8_t>(k);
    }
    return t;
  }();
  if (code < kOneByte.size()) {
    const std::size_t k = kOneByte[code];
    if (k == kFrameKindCount) return std::unexpected(UnknownFrameType{code});
    return FrameType(static_cast<FrameKind>(k));
  }
  // Reached for codes of 0x40 and above. Stream and Datagram are left out here too, since their
  // codes were settled before.
  for (std::size_t k = 0; k < kFrameKindCount; ++k) {
    auto kind = static_cast<FrameKind>(k);
    if (kind == FrameKind::Stream || kind == FrameKind::Datagram) continue;
    if (default_code(kind) == code) return FrameType(kind);
  }
  return std::unexpected(UnknownFrameType{code});
}

std::string_view FrameType::name() const {
  return kNames[static_cast<std::size_t>(kind_)];
}

MaybeFrame MaybeFrame::from_code(std::uint64_t code) {
  // Code 0 stands for "no particular frame" and gives the default value instead of PADDING. This
  // is what a CONNECTION_CLOSE relies on when no frame type triggered the error.
  if (code == 0) return MaybeFrame();
  auto t = FrameType::try_from(code);
  // An unrecognised code is kept with its number and not treated as a failure, so it can still be
  // shown in a message.
  if (!t) return unknown(code);
  return MaybeFrame(*t);
}

std::string MaybeFrame::to_string() const {
  switch (state_) {
    case State::None:
      return "None";
    case State::Unknown:
      // Hexadecimal with at least two digits: code 5 prints as UNKNOWN(05), code 0x1234 as
      // UNKNOWN(1234).
      return fmt::format("UNKNOWN({:02x})", code_);
    case State::Known:
      return std::string(type_.name());
  }
  return {};
}

std::string MaybeFrame::debug() const {
  switch (state_) {
    case State::None:
      return "None";
    case State::Unknown:
      return fmt::format("Unknown({:02x})", code_);
    case State::Known:
      // Wraps the name so that log output tells a recognised type from a bare text; to_string()
      // gives the name alone.
      return fmt::format("Known({})", type_.name());
  }
  return {};
}

// Gives the sentence that TransportError and ConnectionClose put at the head of their messages.
// Codes without a sentence fall through to the crypto range and then to a generic text that omits
// the number; debug() keeps the number.
std::string TransportErrorCode::description() const {
  switch (v_) {
    case 0x0:
      return "the connection is being closed abruptly in the absence of any error";
    case 0x1:
      return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2:
      return "the server refused to accept a new connection";
    case 0x3:
      return "received more data than permitted in advertised data limits";
    case 0x4:
      return "received a frame for a stream identifier that exceeded advertised the stream limit "
             "for the corresponding stream type";
    case 0x5:
      return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6:
      return "received a STREAM frame or a RESET_STREAM frame containing a different final size to "
             "the one already established";
    case 0x7:
      return "received a frame that was badly formatted";
    case 0x8:
      return "received transport parameters that were badly formatted, included an invalid value, "
             "was absent even though it is mandatory, was present though it is forbidden, or is "
             "otherwise in error";
    case 0x9:
      return "the number of connection IDs provided by the peer exceeds the advertised "
             "active_connection_id_limit";
    case 0xa:
      return "detected an error with protocol compliance that was not covered by more specific "
             "error codes";
    case 0xb:
      return "received an invalid Retry Token in a client Initial";
    case 0xc:
      return "the application or application protocol caused the connection to be closed during "
             "the handshake";
    case 0xd:
      return "received more data in CRYPTO frames than can be buffered";
    case 0xe:
      return "key update error";
    case 0xf:
      return "the endpoint has reached the confidentiality or integrity limit for the AEAD "
             "algorithm";
    case 0x10:
      return "no viable network path exists";
    case 0x3e:
      return "Path abandoned at the application's request";
    case 0x3e75:
      return "Path abandoned due to resource limitations in the transport";
    case 0x3e76:
      return "Path abandoned due to unstable interfaces";
    case 0x3e77:
      return "Path abandoned due to no available connection IDs for the path";
    default:
      break;
  }
  // QUIC reserves 0x100 to 0x1ff for TLS alerts, with the alert number in the low byte. The number
  // is printed in decimal, so 0x128 reads "error 40".
  if (v_ >= 0x100 && v_ <= 0x1ff) {
    return fmt::format("the cryptographic handshake failed: error {}", v_ - 0x100);
  }
  return "unknown error";
}

// Gives the short symbolic name for logs, where description() gives prose. The two switches list
// the same codes, so a new code needs an entry in both.
std::string TransportErrorCode::debug() const {
  switch (v_) {
    case 0x0:
      return "NO_ERROR";
    case 0x1:
      return "INTERNAL_ERROR";
    case 0x2:
      return "CONNECTION_REFUSED";
    case 0x3:
      return "FLOW_CONTROL_ERROR";
    case 0x4:
      return "STREAM_LIMIT_ERROR";
    case 0x5:
      return "STREAM_STATE_ERROR";
    case 0x6:
      return "FINAL_SIZE_ERROR";
    case 0x7:
      return "FRAME_ENCODING_ERROR";
    case 0x8:
      return "TRANSPORT_PARAMETER_ERROR";
    case 0x9:
      return "CONNECTION_ID_LIMIT_ERROR";
    case 0xa:
      return "PROTOCOL_VIOLATION";
    case 0xb:
      return "INVALID_TOKEN";
    case 0xc:
      return "APPLICATION_ERROR";
    case 0xd:
      return "CRYPTO_BUFFER_EXCEEDED";
    case 0xe:
      return "KEY_UPDATE_ERROR";
    case 0xf:
      return "AEAD_LIMIT_REACHED";
    case 0x10:
      return "NO_VIABLE_PATH";
    case 0x3e:
      return "APPLICATION_ABANDON_PATH";
    case 0x3e75:
      return "PATH_RESOURCE_LIMIT_REACHED";
    case 0x3e76:
      return "PATH_UNSTABLE_OR_POOR";
    case 0x3e77:
      return "NO_CID_AVAILABLE_FOR_PATH";
    default:
      break;
  }
  // The alert is hexadecimal here, unlike in description(): 0x128 prints as Code::crypto(28). A
  // code outside the range keeps its full value, so 0x200 prints as Code(200).
  if (v_ >= 0x100 && v_ <= 0x1ff) return fmt::format("Code::crypto({:02x})", v_ - 0x100);
  return fmt::format("Code({:x})", v_);
}

// Appends the frame and the reason only when they are present. With the PING type and the reason
// "malformed", a FRAME_ENCODING_ERROR reads "received a frame that was badly formatted in PING:
// malformed".
std::string TransportError::to_string() const {
  std::string s = code.description();
  if (!frame.is_none()) s += " in " + frame.to_string();
  if (!reason.empty()) s += ": " + reason;
  return s;
}

std::string TransportError::debug() const {
  // The doubled braces print as single ones, and {:?} quotes and escapes the reason so that
  // control characters in it cannot break up a log line. The crypto part appears only if it is
  // set.
  return fmt::format("TransportError {{ code: {}, frame: {}, reason: {:?}{} }}", code.debug(),
                     frame.debug(), reason, crypto ? ", crypto: " + *crypto : std::string());
}

TransportError InvalidFrame::to_transport_error() const {
  // Every decoding failure, an unknown frame type included, is reported under this one code; the
  // reason text and the frame type carry the detail.
  return TransportError(TransportErrorCode::FRAME_ENCODING_ERROR, reason, ty);
}

namespace frame {

std::string ConnectionClose::to_string() const {
  // The reason is raw bytes from the wire and need not be valid UTF-8, hence the lossy conversion.
  // The frame type stored in the close is not part of this text.
  std::string s = error_code.description();
  if (!reason.empty()) s += ": " + lossy_utf8(reason.span());
  return s;
}

std::string ApplicationClose::to_string() const {
  // An application's error code has no known meaning here, so the number is all there is to show
  // without a reason. With one, the result reads like "bye (code 7)".
  if (reason.empty()) return std::to_string(error_code);
  return lossy_utf8(reason.span()) + " (code " + std::to_string(error_code) + ")";
}

namespace {
// Decoding errors travel as plain pointers to these literals, which live for the whole program, so
// nobody owns or frees them. The in-place readers use a null pointer for success.
constexpr const char* kUnexpectedEnd = "unexpected end";
constexpr const char* kInvalidFrameId = "invalid frame ID";
constexpr const char* kMalformed = "malformed";
}  // namespace

// Evaluates expr once, then either defines var with the value or leaves the enclosing function
// with "unexpected end". It expands to several statements and declares var_r as well, so it needs
// a braced scope and cannot be the body of an unbraced if. The error that expr itself carries is
// dropped.
#define TRY_READ(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return std::unexpected(kUnexpectedEnd); \
  auto var = std::move(*var##_r)

// The cursor checks the length and advances; slice_ref then turns the resulting span into a Bytes
// over the payload. This needs payload_ to be still in place, which holds until read_data hands it
// to the last frame.
std::expected<Bytes, UnexpectedEnd> Iter::take_bytes(std::size_t n) {
  auto s = cur_.take(n);
  if (!s) return std::unexpected(s.error());
  return payload_.slice_ref(*s);
}

std::optional<std::expected<Frame, InvalidFrame>> Iter::next() {
  // An empty result means the payload is used up. Since each error path below skips to the end,
  // the call after an error also returns here.
  if (cur_.remaining() == 0) return std::nullopt;
  auto code = cur_.get_var();
  if (!code) {
    // The type code itself was cut off, so no new type is known and last_ still describes the
    // frame before it.
    cur_.skip_to_end();
    return std::unexpected(InvalidFrame{last_, kUnexpectedEnd});
  }
  // Each zero code is a frame of its own: 100 zero bytes of padding come out as 100 Padding frames
  // over 100 calls.
  if (*code == 0) {
    last_ = MaybeFrame();
    return Frame(Padding{});
  }
  auto ty = FrameType::try_from(*code);
  if (!ty) {
    // The length of an unknown frame cannot be told from its code, so there is no way to find
    // where the next frame begins. The rest of the payload is given up.
    last_ = MaybeFrame::unknown(*code);
    cur_.skip_to_end();
    return std::unexpected(InvalidFrame{last_, kInvalidFrameId});
  }
  // Set before the body is read, so that an error inside the body names this frame and not the
  // previous one.
  last_ = MaybeFrame(*ty);
  if (ty->kind() == FrameKind::Stream) return next_in_place<Stream>(*ty, &Iter::read_stream);
  if (ty->kind() == FrameKind::Datagram) {
    return next_in_place<Datagram>(*ty, &Iter::read_datagram);
  }
  auto body = read_body(*ty);
  if (!body) {
    // The failed read may have stopped in the middle of a field. Going on from there would take
    // leftover body bytes for a type code.
    cur_.skip_to_end();
    return std::unexpected(InvalidFrame{last_, body.error()});
  }
  return std::move(*body);
}

namespace {

std::expected<PathId, const char*> read_path_id(Cursor& c) {
  auto v = c.get_var();
  // A varint can hold up to 62 bits, but a path id has 32. Without this test the cast would turn
  // 0x100000000 into path 0; such a value is refused with the same text as a truncated one.
  if (!v || *v > 0xffffffffu) return std::unexpected(kUnexpectedEnd);
  return PathId{static_cast<std::uint32_t>(*v)};
}

// The address carries no family or length on the wire. The caller derives v6 from the frame type,
// and this decides between 16 and 4 octets.
std::expected<IpAddr, const char*> read_ip(Cursor& c, bool v6) {
  if (v6) {
    auto a = c.get_array<16>();
    if (!a) return std::unexpected(kUnexpectedEnd);
    return IpAddr(Ipv6Addr{*a});
  }
  auto a = c.get_array<4>();
  if (!a) return std::unexpected(kUnexpectedEnd);
  return IpAddr(Ipv4Addr{*a});
}

// Result of read_ack, shared by the plain and the per-path acknowledgement. The two integers have
// no initial value, so the contents may be used only after read_ack has succeeded.
struct AckBody {
  std::uint64_t largest, delay;
  AckRanges ranges;
  std::optional<EcnCounts> ecn;
};

// Checks the ranges once and keeps their encoded form (a slice of the payload) for the frame.
std::expected<void, const char*> read_ack(Cursor& c, const Bytes& payload, bool ecn, AckBody& out) {
  // The body runs: largest, delay, count, first range length, then count pairs of gap and length,
  // then the ECN counters if the type has them.
  TRY_READ(largest, c.get_var());
  TRY_READ(delay, c.get_var());
  TRY_READ(count, c.get_var());
  out.largest = largest;
  out.delay = delay;
  // Marks the first range length, just behind the count. The slice kept for the frame runs from
  // here to the end of the last range and leaves the ECN counters out.
  const std::size_t from = c.position();
  std::uint64_t cur = largest;
  // There is one more length than there are gaps, so the loop leaves between the two reads: count
  // 2 reads three lengths and two gaps. An inflated count cannot spin for long, because each round
  // consumes bytes and a read past the end returns.
  for (std::uint64_t i = 0;; ++i) {
    TRY_READ(len, c.get_var());
    // The range covers cur - len up to cur, inclusive. A longer one would reach below packet
    // number 0 and wrap the subtraction that follows.
    if (len > cur) return std::unexpected(kMalformed);
    if (i == count) break;
    TRY_READ(gap, c.get_var());
    // next largest = cur - len - gap - 2, refused when it would run below zero
    std::uint64_t low = cur - len;
    // With largest 10 and length 2 the range is 8 to 10; gap 1 then puts the next largest at 8 - 1
    // - 2 = 5, leaving 6 and 7 unacknowledged. Bounding gap first keeps gap + 2 from wrapping,
    // which would defeat the second test.
    if (gap > VarInt::kMaxValue || low < gap + 2) return std::unexpected(kMalformed);
    cur = low - gap - 2;
  }
  // Every range took a byte at least, so the count fits.
  out.ranges = AckRanges::decoded(largest, static_cast<std::size_t>(count) + 1,
                                  payload.slice(from, c.position() - from));
  // Left empty for the non-ECN types. CommonTy later looks at whether ecn is set to tell the two
  // types apart.
  if (ecn) {
    TRY_READ(ect0, c.get_var());
    TRY_READ(ect1, c.get_var());
    TRY_READ(ce, c.get_var());
    out.ecn = EcnCounts{ect0, ect1, ce};
  }
  return {};
}

}  // namespace

// STREAM frames carry nearly all the bytes: decoded straight into the frame handed out, not
// built aside and moved in.
template <typename F>
std::optional<std::expected<Frame, InvalidFrame>> Iter::next_in_place(FrameType ty,
                                                                      ReadInPlace<F> read) {
  // Builds a success result holding a default Frame at once, so that the reader can fill the
  // member F where it already sits.
  std::optional<std::expected<Frame, InvalidFrame>> out(std::in_place);
  if (const char* e = (this->*read)(ty, (*out)->emplace<F>())) {
    // Assigning the error afterwards destroys the partly filled frame, so the caller never sees
    // one.
    cur_.skip_to_end();
    *out = std::unexpected(InvalidFrame{last_, e});
  }
  return out;
}

// The flag bits of the type decide which fields follow the id. Code 0x0b, for example, has the
// length and fin bits but not the offset bit: the id is followed by a length, and f.offset keeps
// its default.
const char* Iter::read_stream(FrameType ty, Stream& f) {
  Cursor& c = cur_;
  const auto bits = ty.to_varint();
  auto id = c.get_var();
  if (!id) return kUnexpectedEnd;
  f.id = StreamId{*id};
  if (bits & FrameType::kStreamOff) {
    auto o = c.get_var();
    if (!o) return kUnexpectedEnd;
    f.offset = *o;
  }
  if (const char* e = read_data(bits & FrameType::kStreamLen, f.data)) return e;
  // Fin has no field of its own; it exists only as a bit of the type.
  f.fin = (bits & FrameType::kStreamFin) != 0;
  return nullptr;
}

const char* Iter::read_datagram(FrameType ty, Datagram& f) {
  return read_data(ty.to_varint() & FrameType::kDatagramLen, f.data);
}

const char* Iter::read_data(bool with_length, Bytes& out) {
  // Without a length field the data takes all that is left, which makes such a frame the last one
  // in the payload.
  std::size_t len = cur_.remaining();
  if (with_length) {
    auto l = cur_.get_var();
    if (!l) return kUnexpectedEnd;
    // Compared as a full 64-bit value before it is narrowed to size_t, so a huge length is refused
    // and not cut down to a small one.
    if (*l > cur_.remaining()) return kUnexpectedEnd;
    len = *l;
  }
  // Must come before the remaining() test below, which asks whether anything follows this data. If
  // nothing does, payload_ is moved away; next() then finds the cursor at the end and does not
  // touch it again.
  auto data = cur_.take(len);
  if (!data) return kUnexpectedEnd;
  // Data that runs to the payload's end, as in nearly every packet, is the last frame: it takes
  // the payload over, sparing an atomic count up now and one down when the iterator goes.
  out = cur_.remaining() == 0 ? std::move(payload_).into_slice_ref(*data)
                              : payload_.slice_ref(*data);
  return nullptr;
}

// Reads the fields in wire order from the shared cursor, so the order of the reads within a case
// is part of the format. An error may leave the cursor inside the frame; next() moves it on and
// attaches the frame type to the text returned.
std::expected<Frame, const char*> Iter::read_body(FrameType ty) {
  Cursor& c = cur_;
  switch (ty.kind()) {
    case FrameKind::Padding:
      return Padding{};
    case FrameKind::Ping:
      return Ping{};
    case FrameKind::ImmediateAck:
      return ImmediateAck{};
    case FrameKind::HandshakeDone:
      return HandshakeDone{};
    // Both types have the same body up to the ranges; the type alone says whether the three ECN
    // counters follow.
    case FrameKind::Ack:
    case FrameKind::AckEcn: {
      AckBody b;
      if (auto r = read_ack(c, payload_, ty.kind() == FrameKind::AckEcn, b); !r)
        return std::unexpected(r.error());
      return Ack{b.largest, b.delay, std::move(b.ranges), b.ecn};
    }
    // The path id stands in front of an otherwise ordinary acknowledgement body.
    case FrameKind::PathAck:
    case FrameKind::PathAckEcn: {
      auto p = read_path_id(c);
      if (!p) return std::unexpected(p.error());
      AckBody b;
      if (auto r = read_ack(c, payload_, ty.kind() == FrameKind::PathAckEcn, b); !r)
        return std::unexpected(r.error());
      return PathAck{*p, b.largest, b.delay, std::move(b.ranges), b.ecn};
    }
    case FrameKind::ResetStream: {
      TRY_READ(id, c.get_var());
      TRY_READ(code, c.get_var());
      TRY_READ(off, c.get_var());
      return ResetStream{StreamId{id}, code, off};
    }
    case FrameKind::StopSending: {
      TRY_READ(id, c.get_var());
      TRY_READ(code, c.get_var());
      return StopSending{StreamId{id}, code};
    }
    // The length is explicit even for the last frame. A length beyond the payload fails in
    // take_bytes and is reported as an unexpected end.
    case FrameKind::Crypto: {
      TRY_READ(off, c.get_var());
      TRY_READ(len, c.get_var());
      TRY_READ(data, take_bytes(len));
      return Crypto{off, std::move(data)};
    }
    case FrameKind::NewToken: {
      TRY_READ(len, c.get_var());
      TRY_READ(data, take_bytes(len));
      return NewToken{std::move(data)};
    }
    case FrameKind::Stream:
    case FrameKind::Datagram:
      break;  // read in place by next(), never here
    case FrameKind::MaxData: {
      TRY_READ(v, c.get_var());
      return MaxData{v};
    }
    case FrameKind::MaxStreamData: {
      TRY_READ(id, c.get_var());
      TRY_READ(off, c.get_var());
      return MaxStreamData{StreamId{id}, off};
    }
    // Two wire types share one struct, with the direction kept as a field. CommonTy turns the
    // direction back into the type.
    case FrameKind::MaxStreamsBidi:
    case FrameKind::MaxStreamsUni: {
      TRY_READ(n, c.get_var());
      return MaxStreams{ty.kind() == FrameKind::MaxStreamsBidi ? Dir::Bi : Dir::Uni, n};
    }
    case FrameKind::DataBlocked: {
      TRY_READ(off, c.get_var());
      return DataBlocked{off};
    }
    case FrameKind::StreamDataBlocked: {
      TRY_READ(id, c.get_var());
      TRY_READ(off, c.get_var());
      return StreamDataBlocked{StreamId{id}, off};
    }
    case FrameKind::StreamsBlockedBidi:
    case FrameKind::StreamsBlockedUni: {
      TRY_READ(n, c.get_var());
      return StreamsBlocked{ty.kind() == FrameKind::StreamsBlockedBidi ? Dir::Bi : Dir::Uni, n};
    }
    // path_id is set only for the per-path type, and its presence is what later selects the type
    // again when the frame is named or encoded.
    case FrameKind::NewConnectionId:
    case FrameKind::PathNewConnectionId: {
      NewConnectionId f;
      if (ty.kind() == FrameKind::PathNewConnectionId) {
        auto p = read_path_id(c);
        if (!p) return std::unexpected(p.error());
        f.path_id = *p;
      }
      TRY_READ(seq, c.get_var());
      TRY_READ(rpt, c.get_var());
      // A frame may not ask to retire the very id it delivers: sequence 3 with retire_prior_to 3
      // is accepted, with 4 it is malformed.
      if (rpt > seq) return std::unexpected(kMalformed);
      TRY_READ(len, c.get_u8());
      // The length is a single byte, not a varint. It is checked before the id is taken, so
      // ConnectionId is built only from 1 to kMaxLen bytes.
      if (len == 0 || len > ConnectionId::kMaxLen) return std::unexpected(kMalformed);
      TRY_READ(id, c.take(len));
      // The reset token has a fixed size of 16 bytes and no length in front.
      TRY_READ(token, c.get_array<16>());
      f.sequence = seq;
      f.retire_prior_to = rpt;
      f.id = ConnectionId(id);
      f.reset_token = ResetToken(token);
      return f;
    }
    // As with new ids, a set path_id marks the per-path type.
    case FrameKind::RetireConnectionId:
    case FrameKind::PathRetireConnectionId: {
      RetireConnectionId f;
      if (ty.kind() == FrameKind::PathRetireConnectionId) {
        auto p = read_path_id(c);
        if (!p) return std::unexpected(p.error());
        f.path_id = *p;
      }
      TRY_READ(seq, c.get_var());
      f.sequence = seq;
      return f;
    }
    case FrameKind::PathChallenge: {
      // The token is a fixed eight-byte field. Read as a varint it would lose its top two bits and
      // could have another length.
      TRY_READ(t, c.get_u64());
      return PathChallenge{t};
    }
    case FrameKind::PathResponse: {
      TRY_READ(t, c.get_u64());
      return PathResponse{t};
    }
    case FrameKind::ConnectionClose: {
      TRY_READ(code, c.get_var());
      // The type of the frame that caused the close goes through from_code, so 0 becomes "none"
      // and an unfamiliar code is kept. A close is thus not rejected for naming a frame unknown
      // here.
      TRY_READ(ft, c.get_var());
      TRY_READ(len, c.get_var());
      TRY_READ(reason, take_bytes(len));
      return Close{
          ConnectionClose{TransportErrorCode(code), MaybeFrame::from_code(ft), std::move(reason)}};
    }
    // This form has no frame type field between the code and the reason length, unlike the
    // transport form above.
    case FrameKind::ApplicationClose: {
      TRY_READ(code, c.get_var());
      TRY_READ(len, c.get_var());
      TRY_READ(reason, take_bytes(len));
      return Close{ApplicationClose{code, std::move(reason)}};
    }
    case FrameKind::AckFrequency: {
      TRY_READ(seq, c.get_var());
      TRY_READ(thr, c.get_var());
      TRY_READ(delay, c.get_var());
      TRY_READ(reord, c.get_var());
      return AckFrequency{seq, thr, delay, reord};
    }
    // Six types share the layout of number, address, port. The family is known only from the type,
    // so it is worked out before the address is read.
    case FrameKind::ObservedIpv4Addr:
    case FrameKind::ObservedIpv6Addr:
    case FrameKind::AddIpv4Address:
    case FrameKind::AddIpv6Address:
    case FrameKind::ReachOutAtIpv4:
    case FrameKind::ReachOutAtIpv6: {
      const auto k = ty.kind();
      const bool v6 = k == FrameKind::ObservedIpv6Addr || k == FrameKind::AddIpv6Address ||
                      k == FrameKind::ReachOutAtIpv6;
      TRY_READ(seq, c.get_var());
      auto ip = read_ip(c, v6);
      if (!ip) return std::unexpected(ip.error());
      TRY_READ(port, c.get_u16());
      if (k == FrameKind::ObservedIpv4Addr || k == FrameKind::ObservedIpv6Addr)
        return ObservedAddr{seq, *ip, port};
      if (k == FrameKind::AddIpv4Address || k == FrameKind::AddIpv6Address)
        return AddAddress{seq, *ip, port};
      // Only the two ReachOut types are left here; for them the leading number becomes the round.
      return ReachOut{seq, *ip, port};
    }
    case FrameKind::RemoveAddress: {
      TRY_READ(seq, c.get_var());
      return RemoveAddress{seq};
    }
    case FrameKind::PathAbandon: {
      auto p = read_path_id(c);
      if (!p) return std::unexpected(p.error());
      TRY_READ(code, c.get_var());
      return PathAbandon{*p, TransportErrorCode(code)};
    }
    // Same layout for both; the status itself is expressed by the type alone.
    case FrameKind::PathStatusBackup:
    case FrameKind::PathStatusAvailable: {
      auto p = read_path_id(c);
      if (!p) return std::unexpected(p.error());
      TRY_READ(seq, c.get_var());
      if (ty.kind() == FrameKind::PathStatusBackup) return PathStatusBackup{*p, seq};
      return PathStatusAvailable{*p, seq};
    }
    case FrameKind::MaxPathId:
    case FrameKind::PathsBlocked: {
      auto p = read_path_id(c);
      if (!p) return std::unexpected(p.error());
      if (ty.kind() == FrameKind::MaxPathId) return MaxPathId{*p};
      return PathsBlocked{*p};
    }
    case FrameKind::PathCidsBlocked: {
      auto p = read_path_id(c);
      if (!p) return std::unexpected(p.error());
      TRY_READ(seq, c.get_var());
      return PathCidsBlocked{*p, seq};
    }
  }
  // Reached by the Stream and Datagram cases, which next() sends elsewhere, or by a kind that no
  // case handles.
  return std::unexpected(kInvalidFrameId);
}

#undef TRY_READ

}  // namespace frame

// ---- types and texts ----

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Selects among the four acknowledgement types by the two things that vary: ECN counters and a
// path id.
FrameType ack_ty(bool ecn, bool path) {
  if (path) return ecn ? FrameKind::PathAckEcn : FrameKind::PathAck;
  return ecn ? FrameKind::AckEcn : FrameKind::Ack;
}

// The family of the stored address picks one of the two types the caller offers, so an IPv4
// address cannot be sent under an IPv6 code.
FrameType addr_ty(const IpAddr& ip, FrameKind v4, FrameKind v6) {
  return ip.is_v4() ? v4 : v6;
}

FrameType close_ty(const frame::Close& c) {
  return std::holds_alternative<frame::ConnectionClose>(c.v) ? FrameKind::ConnectionClose
                                                             : FrameKind::ApplicationClose;
}

// Frame kinds shared by both variants.
struct CommonTy {
  // The type is worked out from the value and not stored in it. std::visit needs an overload for
  // each alternative of both variants, so a new frame without one fails to compile.
  FrameType operator()(const frame::Padding&) const { return FrameKind::Padding; }
  FrameType operator()(const frame::Ping&) const { return FrameKind::Ping; }
  FrameType operator()(const frame::ImmediateAck&) const { return FrameKind::ImmediateAck; }
  FrameType operator()(const frame::HandshakeDone&) const { return FrameKind::HandshakeDone; }
  FrameType operator()(const frame::Ack& f) const { return ack_ty(f.ecn.has_value(), false); }
  FrameType operator()(const frame::PathAck& f) const { return ack_ty(f.ecn.has_value(), true); }
  FrameType operator()(const frame::AckOut& f) const { return ack_ty(f.ecn.has_value(), false); }
  FrameType operator()(const frame::PathAckOut& f) const { return ack_ty(f.ecn.has_value(), true); }
  FrameType operator()(const frame::ResetStream&) const { return FrameKind::ResetStream; }
  FrameType operator()(const frame::StopSending&) const { return FrameKind::StopSending; }
  FrameType operator()(const frame::Crypto&) const { return FrameKind::Crypto; }
  FrameType operator()(const frame::NewToken&) const { return FrameKind::NewToken; }
  FrameType operator()(const frame::Stream& f) const {
    // The length bit is set whatever the packet had, and the offset bit only for a non-zero
    // offset. The type reported for a received frame can therefore differ from the code on the
    // wire.
    return FrameType::stream(static_cast<std::uint8_t>((f.offset ? 4 : 0) | 2 | (f.fin ? 1 : 0)));
  }
  FrameType operator()(const frame::StreamHeader& f) const {
    // Each flag matches a field that the encoders write under the same condition. Start 0 with a
    // length and fin gives bits 3: length and fin, no offset.
    return FrameType::stream(
        static_cast<std::uint8_t>((f.start ? 4 : 0) | (f.encode_length ? 2 : 0) | (f.fin ? 1 : 0)));
  }
  FrameType operator()(const frame::MaxData&) const { return FrameKind::MaxData; }
  FrameType operator()(const frame::MaxStreamData&) const { return FrameKind::MaxStreamData; }
  FrameType operator()(const frame::MaxStreams& f) const {
    return f.dir == Dir::Bi ? FrameKind::MaxStreamsBidi : FrameKind::MaxStreamsUni;
  }
  FrameType operator()(const frame::DataBlocked&) const { return FrameKind::DataBlocked; }
  FrameType operator()(const frame::StreamDataBlocked&) const {
    return FrameKind::StreamDataBlocked;
  }
  FrameType operator()(const frame::StreamsBlocked& f) const {
    return f.dir == Dir::Bi ? FrameKind::StreamsBlockedBidi : FrameKind::StreamsBlockedUni;
  }
  FrameType operator()(const frame::NewConnectionId& f) const {
    return f.path_id ? FrameKind::PathNewConnectionId : FrameKind::NewConnectionId;
  }
  FrameType operator()(const frame::RetireConnectionId& f) const {
    return f.path_id ? FrameKind::PathRetireConnectionId : FrameKind::RetireConnectionId;
  }
  FrameType operator()(const frame::PathChallenge&) const { return FrameKind::PathChallenge; }
  FrameType operator()(const frame::PathResponse&) const { return FrameKind::PathResponse; }
  FrameType operator()(const frame::Close& f) const { return close_ty(f); }
  FrameType operator()(const frame::CloseOut& f) const { return close_ty(f.close); }
  FrameType operator()(const frame::AckFrequency&) const { return FrameKind::AckFrequency; }
  // Reported with the length form, which is also the form the Encoder writes, even if the datagram
  // arrived without a length.
  FrameType operator()(const frame::Datagram&) const { return FrameType::datagram(true); }
  FrameType operator()(const frame::ObservedAddr& f) const {
    return addr_ty(f.ip, FrameKind::ObservedIpv4Addr, FrameKind::ObservedIpv6Addr);
  }
  FrameType operator()(const frame::AddAddress& f) const {
    return addr_ty(f.ip, FrameKind::AddIpv4Address, FrameKind::AddIpv6Address);
  }
  FrameType operator()(const frame::ReachOut& f) const {
    return addr_ty(f.ip, FrameKind::ReachOutAtIpv4, FrameKind::ReachOutAtIpv6);
  }
  FrameType operator()(const frame::RemoveAddress&) const { return FrameKind::RemoveAddress; }
  FrameType operator()(const frame::PathAbandon&) const { return FrameKind::PathAbandon; }
  FrameType operator()(const frame::PathStatusAvailable&) const {
    return FrameKind::PathStatusAvailable;
  }
  FrameType operator()(const frame::PathStatusBackup&) const { return FrameKind::PathStatusBackup; }
  FrameType operator()(const frame::MaxPathId&) const { return FrameKind::MaxPathId; }
  FrameType operator()(const frame::PathsBlocked&) const { return FrameKind::PathsBlocked; }
  FrameType operator()(const frame::PathCidsBlocked&) const { return FrameKind::PathCidsBlocked; }
};

std::string addr_text(const IpAddr& ip, std::uint16_t port) {
  return to_string(SocketAddr{ip, port});
}

// Empty for frames without a path id, so one format string serves the plain and the per-path type.
std::string path_part(const std::optional<PathId>& p) {
  return p ? fmt::format("path_id: {}", p->value) : std::string();
}

// Builds a one-line text for each frame type. Payloads appear as sizes, and the bytes of new
// tokens and stateless reset tokens are left out.
struct CommonText {
  bool received;
  // Used where one struct covers several wire types, so that the printed name follows the type
  // CommonTy derives.
  std::string name(FrameType t) const { return std::string(t.name()); }
  std::string operator()(const frame::Padding&) const { return "PADDING"; }
  std::string operator()(const frame::Ping&) const { return "PING"; }
  std::string operator()(const frame::ImmediateAck&) const { return "IMMEDIATE_ACK"; }
  std::string operator()(const frame::HandshakeDone&) const { return "HANDSHAKE_DONE"; }
  std::string operator()(const frame::NewToken&) const { return "NEW_TOKEN"; }
  std::string operator()(const frame::Ack& f) const {
    return fmt::format("{} ranges: {} delay: {}µs largest: {}", name(CommonTy{}(f)),
                       f.ranges.to_string(), f.delay, f.largest);
  }
  // ranges is a pointer in the outgoing form and must be set before the frame is printed. The
  // outgoing form is printed without a largest value.
  std::string operator()(const frame::AckOut& f) const {
    return fmt::format("{} ranges: {} delay: {}µs", name(CommonTy{}(f)), f.ranges->to_string(),
                       f.delay);
  }
  std::string operator()(const frame::PathAck& f) const {
    return fmt::format("{} path_id: {} ranges: {} delay: {}µs", name(CommonTy{}(f)),
                       f.path_id.value, f.ranges.to_string(), f.delay);
  }
  std::string operator()(const frame::PathAckOut& f) const {
    return fmt::format("{} path_id: {} ranges: {} delay: {}µs", name(CommonTy{}(f)),
                       f.path_id.value, f.ranges->to_string(), f.delay);
  }
  std::string operator()(const frame::ResetStream& f) const {
    return fmt::format("RESET_STREAM id: {}", f.id.value);
  }
  std::string operator()(const frame::StopSending& f) const {
    return fmt::format("STOP_SENDING id: {}", f.id.value);
  }
  std::string operator()(const frame::Crypto& f) const {
    return fmt::format("CRYPTO off: {} len = {}", f.offset, f.data.size());
  }
  std::string operator()(const frame::Stream& f) const {
    return fmt::format("STREAM id: {} off: {} len: {} fin: {}", f.id.value, f.offset, f.data.size(),
                       f.fin);
  }
  std::string operator()(const frame::StreamHeader& f) const {
    // end is exclusive, so start 100 and end 150 print as off: 100 len: 50.
    return fmt::format("STREAM id: {} off: {} len: {} fin: {}", f.id.value, f.start,
                       f.end - f.start, f.fin);
  }
  std::string operator()(const frame::MaxData& f) const {
    return fmt::format("MAX_DATA({})", f.value);
  }
  std::string operator()(const frame::MaxStreamData& f) const {
    return fmt::format("MAX_STREAM_DATA id: {} max: {}", f.id.value, f.offset);
  }
  std::string operator()(const frame::MaxStreams& f) const {
    return fmt::format("{} count: {}", name(CommonTy{}(f)), f.count);
  }
  std::string operator()(const frame::DataBlocked& f) const {
    return fmt::format("DATA_BLOCKED offset: {}", f.offset);
  }
  std::string operator()(const frame::StreamDataBlocked& f) const {
    return fmt::format("STREAM_DATA_BLOCKED id: {} offset: {}", f.id.value, f.offset);
  }
  std::string operator()(const frame::StreamsBlocked& f) const {
    return fmt::format("STREAMS_BLOCKED dir: {} limit: {}", f.dir == Dir::Bi ? "Bi" : "Uni",
                       f.limit);
  }
  std::string operator()(const frame::NewConnectionId& f) const {
    return fmt::format("{} {} seq: {} id: {}", name(CommonTy{}(f)), path_part(f.path_id),
                       f.sequence, f.id.to_string());
  }
  std::string operator()(const frame::RetireConnectionId& f) const {
    return fmt::format("{} {} seq: {}", name(CommonTy{}(f)), path_part(f.path_id), f.sequence);
  }
  std::string operator()(const frame::PathChallenge& f) const {
    return fmt::format("PATH_CHALLENGE({:08x})", f.token);
  }
  std::string operator()(const frame::PathResponse& f) const {
    return fmt::format("PATH_RESPONSE({:08x})", f.token);
  }
  // Both forms print under the same name with a numeric code; frame_ty() tells them apart.
  std::string close_text(const frame::Close& c) const {
    if (auto* a = std::get_if<frame::ApplicationClose>(&c.v)) {
      return fmt::format("CONNECTION_CLOSE error_code={} reason='{}'", a->error_code,
                         lossy_utf8(a->reason.span()));
    }
    const auto& cc = std::get<frame::ConnectionClose>(c.v);
    return fmt::format("CONNECTION_CLOSE error_code={} reason='{}'", cc.error_code.value(),
                       lossy_utf8(cc.reason.span()));
  }
  std::string operator()(const frame::Close& f) const { return close_text(f); }
  std::string operator()(const frame::CloseOut& f) const { return close_text(f.close); }
  std::string operator()(const frame::AckFrequency& f) const {
    return fmt::format("ACK_FREQUENCY max_ack_delay: {}µs", f.request_max_ack_delay);
  }
  std::string operator()(const frame::Datagram& f) const {
    return fmt::format("DATAGRAM len: {}", f.data.size());
  }
  std::string operator()(const frame::ObservedAddr& f) const {
    return fmt::format("{} seq_no: {} addr: {}", name(CommonTy{}(f)), f.seq_no,
                       addr_text(f.ip, f.port));
  }
  std::string operator()(const frame::AddAddress& f) const {
    return fmt::format("{} seq_no: {} addr: {}", name(CommonTy{}(f)), f.seq_no,
                       addr_text(f.ip, f.port));
  }
  std::string operator()(const frame::ReachOut& f) const {
    // One fixed name for both address families; the address text shows which one it is.
    return fmt::format("REACH_OUT round: {} local_addr: {}", f.round, addr_text(f.ip, f.port));
  }
  std::string operator()(const frame::RemoveAddress& f) const {
    return fmt::format("REMOVE_ADDRESS seq_no: {}", f.seq_no);
  }
  std::string operator()(const frame::PathAbandon& f) const {
    return fmt::format("PATH_ABANDON path_id: {}, error: {}", f.path_id.value,
                       f.error_code.description());
  }
  std::string operator()(const frame::PathStatusAvailable& f) const {
    return fmt::format("PATH_STATUS_AVAILABLE path_id: {} seq_no: {}", f.path_id.value,
                       f.status_seq_no);
  }
  std::string operator()(const frame::PathStatusBackup& f) const {
    return fmt::format("PATH_STATUS_BACKUP path_id: {} seq_no: {}", f.path_id.value,
                       f.status_seq_no);
  }
  std::string operator()(const frame::MaxPathId& f) const {
    return fmt::format("MAX_PATH_ID path_id: {}", f.path_id.value);
  }
  std::string operator()(const frame::PathsBlocked& f) const {
    return fmt::format("PATHS_BLOCKED remote_max_path_id: {}", f.path_id.value);
  }
  std::string operator()(const frame::PathCidsBlocked& f) const {
    return fmt::format("PATH_CIDS_BLOCKED path_id: {} next_seq: {}", f.path_id.value, f.next_seq);
  }
};

// ---- encoding ----

template <typename W>
void write_ack_body(W& w, const ArrayRangeSet& ranges, std::uint64_t delay,
                    const std::optional<EcnCounts>& ecn) {
  // The ranges are half-open and ascending, while the wire wants them from the top down. At least
  // one is required, or n - 1 would wrap; the callers check that. For [1,4) and [6,11) the output
  // is largest 10, the delay, count 1, first length 4, gap 1, length 2.
  const std::size_t n = ranges.size();
  const auto top = ranges[n - 1];
  const std::uint64_t largest = top.end - 1;
  write_var(w, largest);
  write_var(w, delay);
  // The first range is not counted, which matches read_ack reading one length more than this
  // number.
  write_var(w, n - 1);
  write_var(w, largest - top.start);
  std::uint64_t prev_start = top.start;
  // The test runs before the decrement takes effect in the body, so an unsigned i goes from n - 2
  // down to 0 and stops. With a single range the body does not run.
  for (std::size_t i = n - 1; i-- > 0;) {
    const auto r = ranges[i];
    // Needs at least one missing packet between neighbouring ranges. If two of them touched,
    // prev_start - r.end would be 0 and the result would wrap, so the set must keep such ranges
    // merged.
    write_var(w, prev_start - r.end - 1);
    write_var(w, r.end - r.start - 1);
    prev_start = r.start;
  }
  // The same condition chose the ECN type code, so the code and the presence of the counters
  // cannot disagree.
  if (ecn) {
    write_var(w, ecn->ect0);
    write_var(w, ecn->ect1);
    write_var(w, ecn->ce);
  }
}

template <typename W>
void write_ip(W& w, const IpAddr& ip) {
  // Only the raw octets are written, with no length. The type code written earlier tells the
  // reader how many to expect.
  if (ip.is_v4()) {
    write_bytes(w, ip.v4().octets);
  } else {
    write_bytes(w, ip.v6().octets);
  }
}

// Visitor that writes one frame into a writer borrowed from the caller. Each overload writes the
// type code first and then its fields in the order read_body or the in-place readers consume them,
// so a layout change has to be made on both sides.
template <typename W>
struct Encoder {
  W& w;
  void code(FrameType t) { write_var(w, t.to_varint()); }
  void operator()(const frame::AckOut& f) {
    // Checked before the type code goes out, because write_ack_body indexes the last range and
    // could not cope with an empty set.
    if (!f.ranges || f.ranges->empty()) fatal("Caller has verified ranges is non empty");
    code(CommonTy{}(f));
    write_ack_body(w, *f.ranges, f.delay, f.ecn);
  }
  void operator()(const frame::PathAckOut& f) {
    if (!f.ranges || f.ranges->empty()) fatal("Caller has verified ranges is non empty");
    code(CommonTy{}(f));
    // The path id belongs between the type and the acknowledgement body, which is where read_body
    // looks for it.
    write_var(w, f.path_id.value);
    write_ack_body(w, *f.ranges, f.delay, f.ecn);
  }
  // A close writes itself, type code included, and is given the frame's size limit along with the
  // writer.
  void operator()(const frame::CloseOut& f) { f.close.encode(w, f.max_len); }
  void operator()(const frame::PathResponse& f) {
    code(FrameKind::PathResponse);
    // Fixed eight bytes, matching get_u64() in the decoder; a varint could not hold all 64 bits.
    write_u64(w, f.token);
  }
  void operator()(const frame::PathChallenge& f) {
    code(FrameKind::PathChallenge);
    write_u64(w, f.token);
  }
  void operator()(const frame::HandshakeDone&) { code(FrameKind::HandshakeDone); }
  void operator()(const frame::Ping&) { code(FrameKind::Ping); }
  void operator()(const frame::ImmediateAck&) { code(FrameKind::ImmediateAck); }
  // Common layout of the address frames. For ReachOut the round takes the place of the sequence
  // number.
  void addr(FrameType t, std::uint64_t seq, const IpAddr& ip, std::uint16_t port) {
    code(t);
    write_var(w, seq);
    write_ip(w, ip);
    write_u16(w, port);
  }
  void operator()(const frame::ReachOut& f) { addr(CommonTy{}(f), f.round, f.ip, f.port); }
  void operator()(const frame::ObservedAddr& f) { addr(CommonTy{}(f), f.seq_no, f.ip, f.port); }
  void operator()(const frame::AddAddress& f) { addr(CommonTy{}(f), f.seq_no, f.ip, f.port); }
  void operator()(const frame::RemoveAddress& f) {
    code(FrameKind::RemoveAddress);
    write_var(w, f.seq_no);
  }
  void operator()(const frame::AckFrequency& f) {
    code(FrameKind::AckFrequency);
    write_var(w, f.sequence);
    write_var(w, f.ack_eliciting_threshold);
    write_var(w, f.request_max_ack_delay);
    write_var(w, f.reordering_threshold);
  }
  void operator()(const frame::Crypto& f) {
    code(FrameKind::Crypto);
    write_var(w, f.offset);
    write_var(w, f.data.size());
    w.put(f.data.data(), f.data.size());
  }
  void operator()(const frame::PathAbandon& f) {
    code(FrameKind::PathAbandon);
    write_var(w, f.path_id.value);
    write_var(w, f.error_code.value());
  }
  void operator()(const frame::PathStatusAvailable& f) {
    code(FrameKind::PathStatusAvailable);
    write_var(w, f.path_id.value);
    write_var(w, f.status_seq_no);
  }
  void operator()(const frame::PathStatusBackup& f) {
    code(FrameKind::PathStatusBackup);
    write_var(w, f.path_id.value);
    write_var(w, f.status_seq_no);
  }
  void operator()(const frame::MaxPathId& f) {
    code(FrameKind::MaxPathId);
    write_var(w, f.path_id.value);
  }
  void operator()(const frame::PathsBlocked& f) {
    code(FrameKind::PathsBlocked);
    write_var(w, f.path_id.value);
  }
  void operator()(const frame::PathCidsBlocked& f) {
    code(FrameKind::PathCidsBlocked);
    write_var(w, f.path_id.value);
    write_var(w, f.next_seq);
  }
  void operator()(const frame::ResetStream& f) {
    code(FrameKind::ResetStream);
    write_var(w, f.id.value);
    write_var(w, f.error_code);
    write_var(w, f.final_offset);
  }
  void operator()(const frame::StopSending& f) {
    code(FrameKind::StopSending);
    write_var(w, f.id.value);
    write_var(w, f.error_code);
  }
  void operator()(const frame::NewConnectionId& f) {
    code(CommonTy{}(f));
    // Tests the same optional that made CommonTy pick the per-path type, so the field is present
    // exactly when the type promises it.
    if (f.path_id) write_var(w, f.path_id->value);
    write_var(w, f.sequence);
    write_var(w, f.retire_prior_to);
    // The decoder expects a single length byte ahead of the id, so this call has to produce it.
    // The token after it goes out without a length.
    f.id.encode_long(w);
    write_bytes(w, f.reset_token.span());
  }
  void operator()(const frame::RetireConnectionId& f) {
    code(CommonTy{}(f));
    if (f.path_id) write_var(w, f.path_id->value);
    write_var(w, f.sequence);
  }
  void operator()(const frame::Datagram& f) {
    // The length is written even if the datagram ends the packet, so other frames can follow it.
    code(FrameType::datagram(true));
    write_var(w, f.data.size());
    w.put(f.data.data(), f.data.size());
  }
  void operator()(const frame::NewToken& f) {
    code(FrameKind::NewToken);
    write_var(w, f.token.size());
    w.put(f.token.data(), f.token.size());
  }
  // Writes the header alone; the stream's bytes have to be appended by the caller. If
  // encode_length is false, those bytes must run to the end of the payload, since the receiver
  // takes everything that is left.
  void operator()(const frame::StreamHeader& f) {
    code(CommonTy{}(f));
    write_var(w, f.id.value);
    // Same non-zero test as in CommonTy. Writing a zero offset here without the offset bit would
    // make the receiver take it for the next field.
    if (f.start) write_var(w, f.start);
    if (f.encode_length) write_var(w, f.end - f.start);
  }
  void operator()(const frame::MaxData& f) {
    code(FrameKind::MaxData);
    write_var(w, f.value);
  }
  void operator()(const frame::MaxStreamData& f) {
    code(FrameKind::MaxStreamData);
    write_var(w, f.id.value);
    write_var(w, f.offset);
  }
  void operator()(const frame::MaxStreams& f) {
    code(CommonTy{}(f));
    write_var(w, f.count);
  }
  void operator()(const frame::StreamsBlocked& f) {
    code(CommonTy{}(f));
    write_var(w, f.limit);
  }
};

}  // namespace

// Recomputes the type on each call, so a change to a field such as ecn, path_id or dir shows up at
// once.
FrameType frame_ty(const Frame& f) {
  return std::visit(CommonTy{}, f);
}
FrameType frame_ty(const EncodableFrame& f) {
  return std::visit(CommonTy{}, f);
}
std::string to_string(const Frame& f) {
  return std::visit(CommonText{true}, f);
}
std::string to_string(const EncodableFrame& f) {
  return std::visit(CommonText{false}, f);
}

// One overload per writer type; each instantiates the Encoder template, whose definition is
// private to this source file.
void encode(const EncodableFrame& f, LimitedWriter& w) {
  std::visit(Encoder<LimitedWriter>{w}, f);
}
void encode(const EncodableFrame& f, GrowWriter& w) {
  std::visit(Encoder<GrowWriter>{w}, f);
}
// Produces the same bytes as the Encoder's StreamHeader overload, by a different route. A change
// to the header layout has to be made in both.
void encode(const frame::StreamHeader& f, LimitedWriter& w) {
  // Staged on the stack and appended at once: appended field by field, every byte paid the
  // vector's checks, on every packet of a bulk sender. Each varint is stored as a whole
  // big-endian word, and the next one starts after its length.
  std::uint8_t b[1 + 3 * 8];
  // The type takes one byte and at most three varints of up to eight bytes follow. Although each
  // store writes eight bytes, the last one starts at offset 17 at the latest and ends at 25, just
  // inside the buffer.
  std::uint8_t* p = b;
  auto var = [&p](std::uint64_t v) {
    const std::size_t len = VarInt::size_of(v);
    // The length is 1, 2, 4 or 8, and its trailing zero count, 0 to 3, is the two-bit tag for the
    // top of the varint. For 300 the length is 2 and the tag 1, giving 0x4000 | 0x012c = 0x412c.
    // The value must stay below 2^62 or it would run into the tag.
    const std::uint64_t tagged =
        v | (static_cast<std::uint64_t>(std::countr_zero(len)) << (8 * len - 2));
    // Moves the used bytes to the top of the word, so that in big-endian order they come first:
    // 0x412c is stored as 41 2c followed by six zero bytes.
    std::uint64_t word = tagged << (64 - 8 * len);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    // Eight bytes are copied whatever the length, and p advances by the length only. The surplus
    // zeros are overwritten by the next field or lie beyond the part that is handed over. memcpy
    // also works at the unaligned addresses p takes.
    std::memcpy(p, &word, 8);
    p += len;
  };
  var(CommonTy{}(f).to_varint());
  var(f.id.value);
  // These two conditions must mirror the flag bits in the type just written.
  if (f.start) var(f.start);
  if (f.encode_length) var(f.end - f.start);
  // Hands over only the bytes up to p, leaving out the padding of the last store.
  w.put_staged(b, static_cast<std::size_t>(p - b));
}

}  // namespace quorel_proto
