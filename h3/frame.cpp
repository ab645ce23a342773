/*
 * Encodes and decodes QUIC varints and the HTTP/3 frame headers made of them, without doing I/O.
 * On the way out, a WriteBuf holds a small encoded head and a payload, which the caller drains by
 * alternating chunk() and advance(). On the way in, VarIntReader and FrameReader keep partial
 * bytes between calls, so a value may be split across chunks at any byte.
 */
#include "h3/frame.hpp"

#include <cstring>

#include "base/fatal.hpp"

namespace h3 {

std::size_t varint_len(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  if (v < (std::uint64_t{1} << 62)) return 8;
  base::fatal("varint out of range");
}

// Big-endian, with the length's base-2 logarithm in the top two bits of the first byte. 300 takes
// two bytes, 0x01 0x2c, and the prefix makes them 0x41 0x2c. varint_len keeps those two bits clear
// in the value, so the OR cannot damage it.
std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
  const std::size_t n = varint_len(v);
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out[0] |= prefix;
  return n;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  const std::size_t n = put_varint(b, v);
  out.insert(out.end(), b, b + n);
}

void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t len) {
  append_varint(out, type);
  append_varint(out, len);
}

WriteBuf WriteBuf::frame(std::uint64_t type, Bytes payload) {
  WriteBuf w;
  std::size_t n = put_varint(w.head_.data(), type);
  n += put_varint(w.head_.data() + n, payload.size());
  w.head_len_ = static_cast<std::uint8_t>(n);
  w.payload_ = std::move(payload);
  return w;
}

WriteBuf WriteBuf::stream_type(std::uint64_t type, Bytes rest) {
  WriteBuf w;
  w.head_len_ = static_cast<std::uint8_t>(put_varint(w.head_.data(), type));
  w.payload_ = std::move(rest);
  return w;
}

WriteBuf WriteBuf::raw(Bytes bytes) {
  WriteBuf w;
  w.payload_ = std::move(bytes);
  return w;
}

// Head first, then payload, never both in one span. An empty span means that everything was
// consumed.
std::span<const std::uint8_t> WriteBuf::chunk() const {
  if (head_pos_ < head_len_)
    return std::span<const std::uint8_t>(head_.data() + head_pos_, head_len_ - head_pos_);
  return payload_.span().subspan(payload_pos_);
}

// `n` may not reach past the current chunk: with 2 head bytes left, advancing by 3 is fatal even
// if payload follows.
void WriteBuf::advance(std::size_t n) {
  if (head_pos_ < head_len_) {
    if (n > static_cast<std::size_t>(head_len_ - head_pos_))
      base::fatal("WriteBuf advanced past its chunk");
    head_pos_ = static_cast<std::uint8_t>(head_pos_ + n);
    return;
  }
  if (n > payload_.size() - payload_pos_) base::fatal("WriteBuf advanced past its chunk");
  payload_pos_ += n;
}

// Stops right after a complete value and leaves `pos` on the next byte. With nullopt all input was
// taken, and the bytes so far wait in `buf_` for the next call.
std::optional<std::uint64_t> VarIntReader::feed(std::span<const std::uint8_t> in,
                                                std::size_t& pos) {
  while (pos < in.size()) {
    buf_[len_++] = in[pos++];
    const std::size_t need = std::size_t{1} << (buf_[0] >> 6);
    if (len_ == need) {
      std::uint64_t v = buf_[0] & 0x3f;
      for (std::size_t i = 1; i < need; ++i) v = (v << 8) | buf_[i];
      len_ = 0;
      return v;
    }
  }
  return std::nullopt;
}

void FrameReader::push(Bytes chunk) {
  if (!needs_input()) base::fatal("FrameReader given a chunk before the last one was consumed");
  input_ = std::move(chunk);
  pos_ = 0;
}

bool FrameReader::read_header() {
  // Type and length are each a varint whose first byte gives its size; take exactly as many
  // bytes as the header needs, so that the payload stays in the chunk.
  auto needed = [&]() -> std::size_t {
    // The target grows as bytes arrive. For the header 00 41 2c it is 1, then 2 (type plus the
    // first length byte), then 3.
    if (head_len_ == 0) return 1;
    const std::size_t tl = std::size_t{1} << (head_[0] >> 6);
    if (head_len_ <= tl) return tl + 1;
    return tl + (std::size_t{1} << (head_[tl] >> 6));
  };
  while (head_len_ < needed()) {
    // The bytes read so far stay in `head_`, so the next call after push() resumes here.
    if (needs_input()) return false;
    head_[head_len_++] = input_.data()[pos_++];
  }
  const std::size_t tl = std::size_t{1} << (head_[0] >> 6);
  const std::size_t ll = std::size_t{1} << (head_[tl] >> 6);
  auto value = [&](std::size_t at, std::size_t n) {
    std::uint64_t v = head_[at] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | head_[at + i];
    return v;
  };
  type_ = value(0, tl);
  remaining_ = value(tl, ll);
  // Makes room for the next header; `type_` and `remaining_` already hold this one.
  head_len_ = 0;
  head_[0] = 0;
  return true;
}

}  // namespace h3
