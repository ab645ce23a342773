/*
 * Encodes and decodes Protobuf messages through tables that give each field's number, kind, label
 * and offset, so the same functions serve different message types. Decoding runs forward:
 * merge_until reads a key and merge_field stores the value, recursing through merge_nested under a
 * depth budget. Encoding runs backward from the end of a scratch buffer through back_message, and
 * encode appends the result to the caller's vector. Scratch memory is kept per thread, with one
 * large buffer shared under a mutex. The measuring and string-visiting functions walk the same
 * tables.
 */
#include "rpc/protobuf/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace rpc::protobuf {
namespace {

// ---------------------------------------------------------------- varints and keys

inline std::size_t varint_len(std::uint64_t v) {
  // Number of 7-bit groups; 1 for 0.
  return static_cast<std::size_t>((64 - __builtin_clzll(v | 1) + 6) / 7);
}

// Writes the low seven bits first, with the top bit set on all bytes but the last, and returns the
// position after them. 300 becomes AC 02: the low byte of 300 | 0x80 is AC, and 300 >> 7 is 2.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// The wire type fills the three low bits, which are zero here, so it cannot change the length.
// Numbers 1 to 15 take one byte and 16 takes two.
inline std::size_t key_len(std::uint32_t number) {
  return varint_len(std::uint64_t{number} << 3);
}

inline std::uint8_t* put_key(std::uint8_t* p, std::uint32_t number, WireType w) {
  return put_varint(p, (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(w));
}

// A cursor over the input: [p, end) is still unread. The read functions check the room before they
// move p.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

using Result = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> fail(std::string text) {
  return std::unexpected(DecodeError(std::move(text)));
}

// Moves r.p only on success. Fails on input that ends inside the varint and on a value that does
// not fit 64 bits.
inline bool read_varint(Reader& r, std::uint64_t& out) {
  const std::uint8_t* p = r.p;
  if (p == r.end) return false;
  if (*p < 0x80) {  // the common one-byte case
    out = *p;
    r.p = p + 1;
    return true;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == r.end) return false;
    std::uint8_t b = *p++;
    // Nine bytes have supplied 63 bits, so the tenth may add just one; a larger value, or a
    // continuation bit, would overflow.
    if (i == 9 && b > 1) return false;
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      out = v;
      r.p = p;
      return true;
    }
  }
  return false;
}

Result read_varint_or_fail(Reader& r, std::uint64_t& out) {
  if (!read_varint(r, out)) return fail("invalid varint");
  return {};
}

// Splits a key into its field number and wire type: 0x12 is 18, so the wire type is 18 & 7 = 2 and
// the number is 18 >> 3 = 2.
Result read_key(Reader& r, std::uint32_t& number, WireType& wire) {
  std::uint64_t key;
  if (!read_varint(r, key)) return fail("invalid varint");
  // Keys are limited to 32 bits, which leaves 29 bits for the number, the largest that Protobuf
  // allows.
  if (key > 0xffffffffull) return fail(fmt::format("invalid key value: {}", key));
  std::uint64_t w = key & 7;
  if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail("invalid tag value: 0");
  wire = static_cast<WireType>(w);
  return {};
}

Result check_wire(WireType found, WireType expected) {
  if (found != expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                            wire_type_name(expected)));
  }
  return {};
}

Result read_length(Reader& r, std::size_t& len) {
  std::uint64_t n;
  if (!read_varint(r, n)) return fail("invalid varint");
  // Compared in 64 bits before the narrowing, so r.p + len stays inside the input for the callers.
  if (n > r.remaining()) return fail("buffer underflow");
  len = static_cast<std::size_t>(n);
  return {};
}

// Steps over a field that the table does not know. Fixed and delimited values just set len for the
// common check at the end; a varint or a group has already moved the reader and leaves len at 0.
Result skip_field(WireType wire, std::uint32_t number, Reader& r, std::uint32_t budget) {
  // Tested before the wire type is looked at, so with no budget left even an unknown scalar is
  // refused.
  if (budget == 0) return fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wire) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(r, ignored)) return fail("invalid varint");
      break;
    }
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::LengthDelimited:
      if (!read_varint(r, len)) return fail("invalid varint");
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner;
        WireType inner_wire;
        if (auto k = read_key(r, inner, inner_wire); !k) return k;
        if (inner_wire == WireType::EndGroup) {
          // A group carries no length. It ends at the end tag with its own number, and a different
          // number means that the nesting is broken.
          if (inner != number) return fail("unexpected end group tag");
          break;
        }
        // Each nested group costs one level, so a long run of start tags cannot exhaust the stack.
        if (auto s = skip_field(inner_wire, inner, r, budget - 1); !s) return s;
      }
      break;
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  if (len > r.remaining()) return fail("buffer underflow");
  r.p += len;
  return {};
}

// ---------------------------------------------------------------- decoding

template <class T>
inline T& at(void* msg, std::uint32_t offset) {
  // The table supplies the offset, and its kind and label decide T. An entry that disagrees with
  // the real struct would access the member as the wrong type.
  return *reinterpret_cast<T*>(static_cast<char*>(msg) + offset);
}
template <class T>
inline const T& at(const void* msg, std::uint32_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(msg) + offset);
}

Result merge_until(const MessageTable& t, void* msg, Reader& r, const std::uint8_t* limit,
                   std::uint32_t budget);

// A length-delimited nested message: the fields are read from the whole input up to the declared
// end; a field that runs past that end is caught afterwards.
Result merge_nested(const MessageTable& t, void* msg, WireType wire, Reader& r,
                    std::uint32_t budget) {
  // Checked before the length is read, because bytes of another wire type would be taken for a
  // length.
  if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
  if (budget == 0) return fail("recursion limit reached");
  std::size_t len;
  if (auto l = read_length(r, len); !l) return l;
  const std::uint8_t* limit = r.p + len;
  if (auto m = merge_until(t, msg, r, limit, budget - 1); !m) return m;
  // The loop in merge_until stops at or beyond the limit. With a declared length of 3 and a field
  // that ends at byte 5, the reader is two bytes past it, and that fails here.
  if (r.p != limit) return fail("delimited length exceeded");
  return {};
}

// Shared by strings, bytes and map keys. On success data points into the input and is no copy, so
// the callers have to copy it while the input still exists.
inline Result read_text(Reader& r, WireType wire, bool utf8, const std::uint8_t*& data,
                        std::size_t& len) {
  if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
  if (auto l = read_length(r, len); !l) return l;
  data = r.p;
  r.p += len;
  if (utf8 && !base::is_utf8(std::span(data, len)))
    return fail("invalid string value: data is not UTF-8 encoded");
  return {};
}

Result merge_string(std::string& s, Reader& r, WireType wire) {
  const std::uint8_t* data;
  std::size_t len;
  if (auto t = read_text(r, wire, true, data, len); !t) {
    // A failed read leaves the string empty, not with its former value; merge_bytes keeps the old
    // bytes instead.
    s.clear();
    return t;
  }
  s.assign(reinterpret_cast<const char*>(data), len);
  return {};
}

Result merge_bytes(std::vector<std::uint8_t>& b, Reader& r, WireType wire) {
  const std::uint8_t* data;
  std::size_t len;
  if (auto t = read_text(r, wire, false, data, len); !t) return t;
  b.assign(data, data + len);
  return {};
}

// Turns a decoded varint into the field's type. An int32 of -1 arrives as 64 one bits, and its low
// 32 bits are again -1.
template <class T>
inline T narrow(std::uint64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else {
    return static_cast<T>(v);  // int32/uint32 keep the low 32 bits
  }
}

template <class T>
Result merge_scalar(const FieldTable& f, void* msg, Reader& r, WireType wire) {
  if (f.label == Label::Repeated) {
    auto& vec = at<std::vector<T>>(msg, f.offset);
    // A repeated scalar is accepted both packed and as single varints, whichever form the sender
    // chose, and both append to the same vector.
    if (wire == WireType::LengthDelimited) {  // packed
      std::size_t len;
      if (auto l = read_length(r, len); !l) return l;
      const std::uint8_t* limit = r.p + len;
      // A body of 01 96 01 gives 1 and 150. Elements read before a failure stay in the vector.
      while (r.p < limit) {
        std::uint64_t v;
        if (auto e = read_varint_or_fail(r, v); !e) return e;
        vec.push_back(narrow<T>(v));
      }
      // The last varint may have run past the declared end, since the varint reader knows only the
      // end of the whole input.
      if (r.p != limit) return fail("delimited length exceeded");
      return {};
    }
    if (auto c = check_wire(wire, WireType::Varint); !c) return c;
    std::uint64_t v;
    if (auto e = read_varint_or_fail(r, v); !e) return e;
    vec.push_back(narrow<T>(v));
    return {};
  }
  if (auto c = check_wire(wire, WireType::Varint); !c) return c;
  std::uint64_t v;
  if (auto e = read_varint_or_fail(r, v); !e) return e;
  if (f.label == Label::Optional) {
    at<std::optional<T>>(msg, f.offset) = narrow<T>(v);
  } else {
    at<T>(msg, f.offset) = narrow<T>(v);
  }
  return {};
}

Result merge_map_entry(const FieldTable& f, void* msg, Reader& r, WireType wire,
                       std::uint32_t budget) {
  // An entry is itself a message with the key as field 1 and the value as field 2, in either
  // order. The value needs the key to find its place, so the entry is read twice.
  if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
  if (budget == 0) return fail("recursion limit reached");
  std::size_t len;
  if (auto l = read_length(r, len); !l) return l;
  const std::uint8_t* begin = r.p;
  const std::uint8_t* limit = r.p + len;
  // First pass: the key (last one wins) and the shape of the entry.
  const std::uint8_t* key = nullptr;
  // If the entry has no key, this stays 0 and key stays null, so the value goes under the empty
  // key.
  std::size_t key_len_bytes = 0;
  while (r.p < limit) {
    std::uint32_t number;
    WireType w;
    if (auto k = read_key(r, number, w); !k) return k;
    if (number == 1) {
      if (auto t = read_text(r, w, true, key, key_len_bytes); !t) return t;
    } else if (number == 2) {
      if (auto c = check_wire(w, WireType::LengthDelimited); !c) return c;
      std::size_t vlen;
      // The value is only stepped over here; its content is checked in the second pass.
      if (auto l = read_length(r, vlen); !l) return l;
      r.p += vlen;
    } else {
      if (auto s = skip_field(w, number, r, budget - 1); !s) return s;
    }
  }
  // The map has not been touched up to this point, so an entry with a broken outer shape adds
  // nothing to it.
  if (r.p != limit) return fail("delimited length exceeded");
  // Second pass: merge every value occurrence into a fresh value under that key.
  void* value = f.message->ops.map_assign(static_cast<char*>(msg) + f.offset,
                                          reinterpret_cast<const char*>(key), key_len_bytes);
  // Ends at the input's end, not at limit, because the nested reads do too. The keys and lengths
  // passed in the first pass, so their results need no second check.
  Reader again{begin, r.end};
  while (again.p < limit) {
    std::uint32_t number;
    WireType w;
    (void)read_key(again, number, w);
    if (number == 2) {
      if (auto m = merge_nested(*f.message, value, w, again, budget - 1); !m) return m;
    } else {
      (void)skip_field(w, number, again, budget - 1);
    }
  }
  return {};
}

Result merge_oneof_case(const FieldTable& f, void* msg, Reader& r, WireType wire,
                        std::uint32_t budget) {
  const OneofTable& o = *f.oneof;
  void* variant = static_cast<char*>(msg) + o.offset;
  // Null when this case is not the active one, in which case emplace below switches the variant to
  // it.
  void* held = o.ops->get(variant, f.oneof_index);
  switch (f.kind) {
    case Kind::Message: {
      // Comes before emplace, so a wrong wire type does not replace the case that is held.
      if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
      // A message case that is already active is kept and merged into, so two occurrences combine
      // their fields.
      void* payload = held ? held : o.ops->emplace(variant, f.oneof_index);
      return merge_nested(*f.message, payload, wire, r, budget);
    }
    case Kind::String: {
      const std::uint8_t* data;
      std::size_t len;
      // The text is read before the variant changes, so a failed read leaves the earlier case in
      // place.
      if (auto t = read_text(r, wire, true, data, len); !t) return t;
      auto* s = static_cast<std::string*>(held ? held : o.ops->emplace(variant, f.oneof_index));
      s->assign(reinterpret_cast<const char*>(data), len);
      return {};
    }
    case Kind::Bytes: {
      const std::uint8_t* data;
      std::size_t len;
      if (auto t = read_text(r, wire, false, data, len); !t) return t;
      auto* b = static_cast<std::vector<std::uint8_t>*>(
          held ? held : o.ops->emplace(variant, f.oneof_index));
      b->assign(data, data + len);
      return {};
    }
    case Kind::Int32: {
      if (auto c = check_wire(wire, WireType::Varint); !c) return c;
      std::uint64_t v;
      if (auto e = read_varint_or_fail(r, v); !e) return e;
      *static_cast<std::int32_t*>(o.ops->emplace(variant, f.oneof_index)) =
          static_cast<std::int32_t>(v);
      return {};
    }
    default:
      break;
  }
  // A oneof of another kind needs its own case above; until then the process stops here instead of
  // dropping the value.
  std::fprintf(stderr, "oneof case kind not generated\n");
  std::abort();
}

Result merge_field(const FieldTable& f, void* msg, Reader& r, WireType wire, std::uint32_t budget) {
  // Oneof and map fields have their own storage, so they branch off before the switch on the kind,
  // which assumes a plain, optional or repeated member.
  if (f.label == Label::Oneof) return merge_oneof_case(f, msg, r, wire, budget);
  if (f.label == Label::Map) return merge_map_entry(f, msg, r, wire, budget);
  switch (f.kind) {
    case Kind::Bool:
      return merge_scalar<bool>(f, msg, r, wire);
    case Kind::Int32:
      return merge_scalar<std::int32_t>(f, msg, r, wire);
    case Kind::Uint32:
      return merge_scalar<std::uint32_t>(f, msg, r, wire);
    case Kind::Int64:
      return merge_scalar<std::int64_t>(f, msg, r, wire);
    case Kind::Uint64:
      return merge_scalar<std::uint64_t>(f, msg, r, wire);
    case Kind::String:
      switch (f.label) {
        case Label::Implicit:
          return merge_string(at<std::string>(msg, f.offset), r, wire);
        case Label::Optional: {
          auto& o = at<std::optional<std::string>>(msg, f.offset);
          // An optional that already holds a string is reused, and its content is then
          // overwritten.
          if (!o) o.emplace();
          return merge_string(*o, r, wire);
        }
        default: {
          // Checked ahead of emplace_back, so that a wrong wire type adds no element.
          if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
          return merge_string(at<std::vector<std::string>>(msg, f.offset).emplace_back(), r, wire);
        }
      }
    case Kind::Bytes:
      switch (f.label) {
        case Label::Implicit:
          return merge_bytes(at<std::vector<std::uint8_t>>(msg, f.offset), r, wire);
        case Label::Optional: {
          auto& o = at<std::optional<std::vector<std::uint8_t>>>(msg, f.offset);
          if (!o) o.emplace();
          return merge_bytes(*o, r, wire);
        }
        default: {
          if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
          return merge_bytes(
              at<std::vector<std::vector<std::uint8_t>>>(msg, f.offset).emplace_back(), r, wire);
        }
      }
    case Kind::Message: {
      if (auto c = check_wire(wire, WireType::LengthDelimited); !c) return c;
      void* container = static_cast<char*>(msg) + f.offset;
      void* sub;
      // Each occurrence of a repeated message adds an element, while a single message that comes
      // twice is merged into the one already held.
      if (f.label == Label::Repeated) {
        sub = f.message->ops.vector_push(container);
      } else {
        sub = f.message->ops.optional_get(container);
        if (!sub) sub = f.message->ops.optional_emplace(container);
      }
      return merge_nested(*f.message, sub, wire, r, budget);
    }
  }
  return {};
}

// by_number turns a field number into an index in fields, with a negative entry for a number not
// in use. The comparison with max_number has to come first to keep the lookup inside the array.
inline const FieldTable* find_field(const MessageTable& t, std::uint32_t number) {
  if (number > t.max_number) return nullptr;
  std::int16_t i = t.by_number[number];
  return i < 0 ? nullptr : &t.fields[i];
}

Result merge_until(const MessageTable& t, void* msg, Reader& r, const std::uint8_t* limit,
                   std::uint32_t budget) {
  // The limit decides only whether another field starts; a field in progress may read beyond it,
  // and the caller compares the final position.
  while (r.p < limit) {
    std::uint32_t number;
    WireType wire;
    if (auto k = read_key(r, number, wire); !k) return k;
    const FieldTable* f = find_field(t, number);
    if (!f) {
      if (auto s = skip_field(wire, number, r, budget); !s) return s;
      continue;
    }
    if (auto m = merge_field(*f, msg, r, wire, budget); !m) {
      // Each enclosing message adds its own name and field while the error travels up, which gives
      // to_string the path to the bad value. A oneof case is reported under the oneof's name.
      m.error().push(t.name, f->label == Label::Oneof ? f->oneof->name : f->name);
      return m;
    }
  }
  return {};
}

// ---------------------------------------------------------------- encoding

// The length of a message as encoded; each nested message is measured once, from its own fields.
std::size_t measure(const MessageTable& t, const void* msg);

inline std::size_t scalar_varint(Kind k, const void* p) {
  switch (k) {
    case Kind::Bool:
      return *static_cast<const bool*>(p) ? 1 : 0;
    case Kind::Int32:
      // Sign-extended to 64 bits before encoding, as Protobuf requires, so a negative int32 takes
      // ten bytes and not five.
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(*static_cast<const std::int32_t*>(p)));
    case Kind::Uint32:
      return *static_cast<const std::uint32_t*>(p);
    case Kind::Int64:
      return static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(p));
    case Kind::Uint64:
      return *static_cast<const std::uint64_t*>(p);
    default:
      return 0;
  }
}

// Gives the 64-bit value that goes on the wire. Signed types are widened with their sign, the
// counterpart of the cut in narrow().
template <class T>
inline std::uint64_t to_wire(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    return v;
  }
}

template <class T>
std::size_t packed_body_len(const std::vector<T>& v) {
  std::size_t n = 0;
  for (T x : v) n += varint_len(to_wire(x));
  return n;
}

// The size of a delimited field from its key size k and body size n. With k = 1 and n = 300 the
// length takes two bytes, which makes 303.
inline std::size_t delimited(std::size_t k, std::size_t n) {
  return k + varint_len(n) + n;
}

template <class T>
std::size_t scalar_field_len(const FieldTable& f, const void* msg) {
  std::size_t k = key_len(f.number);
  switch (f.label) {
    case Label::Implicit: {
      T v = at<T>(msg, f.offset);
      // A plain scalar equal to its default is left out, and the decoder's untouched member stands
      // for it. An optional is counted whenever it is set, even to zero.
      return v == T{} ? 0 : k + varint_len(to_wire(v));
    }
    case Label::Optional: {
      const auto& o = at<std::optional<T>>(msg, f.offset);
      return o ? k + varint_len(to_wire(*o)) : 0;
    }
    default: {
      const auto& v = at<std::vector<T>>(msg, f.offset);
      if (v.empty()) return 0;
      return delimited(k, packed_body_len(v));
    }
  }
}

template <class S>
std::size_t text_field_len(const FieldTable& f, const void* msg) {
  std::size_t k = key_len(f.number);
  switch (f.label) {
    case Label::Implicit: {
      const auto& s = at<S>(msg, f.offset);
      return s.empty() ? 0 : delimited(k, s.size());
    }
    case Label::Optional: {
      const auto& o = at<std::optional<S>>(msg, f.offset);
      return o ? delimited(k, o->size()) : 0;
    }
    default: {
      std::size_t n = 0;
      // Empty elements count too: leaving them out would change the number of elements the reader
      // sees.
      for (const auto& s : at<std::vector<S>>(msg, f.offset)) n += delimited(k, s.size());
      return n;
    }
  }
}

// Inside an entry both keys fit one byte, hence the 1. An empty key or value is omitted, so an
// entry with neither has length 0, but field_len still counts its own key and length byte.
std::size_t entry_len(std::size_t key_bytes, std::size_t value_len) {
  std::size_t n = 0;
  if (key_bytes) n += delimited(1, key_bytes);
  if (value_len) n += delimited(1, value_len);
  return n;
}

struct MapMeasure {
  const FieldTable* f;
  std::size_t total;
};

// Has to leave out exactly what back_field leaves out, or encoded_len and encode would disagree
// about the same message.
std::size_t field_len(const FieldTable& f, const void* msg) {
  if (f.label == Label::Oneof) {
    const OneofTable& o = *f.oneof;
    const void* variant = static_cast<const char*>(msg) + o.offset;
    // Each case of a oneof has its own field entry, so all but the active one add nothing. The
    // active one counts even at its default value, because its presence carries meaning.
    if (o.ops->index(variant) != f.oneof_index) return 0;
    const void* payload = o.ops->get(const_cast<void*>(variant), f.oneof_index);
    std::size_t k = key_len(f.number);
    switch (f.kind) {
      case Kind::Message:
        return delimited(k, measure(*f.message, payload));
      case Kind::String:
        return delimited(k, static_cast<const std::string*>(payload)->size());
      case Kind::Bytes:
        return delimited(k, static_cast<const std::vector<std::uint8_t>*>(payload)->size());
      default:
        return k + varint_len(scalar_varint(f.kind, payload));
    }
  }
  if (f.label == Label::Map) {
    MapMeasure mm{&f, 0};
    f.message->ops.map_each(static_cast<const char*>(msg) + f.offset, &mm,
                            [](void* ctx, const void* key, const void* value) {
                              auto& m = *static_cast<MapMeasure*>(ctx);
                              std::size_t e =
                                  entry_len(static_cast<const std::string*>(key)->size(),
                                            measure(*m.f->message, value));
                              m.total += delimited(key_len(m.f->number), e);
                              return true;
                            });
    return mm.total;
  }
  switch (f.kind) {
    case Kind::Bool:
      return scalar_field_len<bool>(f, msg);
    case Kind::Int32:
      return scalar_field_len<std::int32_t>(f, msg);
    case Kind::Uint32:
      return scalar_field_len<std::uint32_t>(f, msg);
    case Kind::Int64:
      return scalar_field_len<std::int64_t>(f, msg);
    case Kind::Uint64:
      return scalar_field_len<std::uint64_t>(f, msg);
    case Kind::String:
      return text_field_len<std::string>(f, msg);
    case Kind::Bytes:
      return text_field_len<std::vector<std::uint8_t>>(f, msg);
    case Kind::Message: {
      const void* container = static_cast<const char*>(msg) + f.offset;
      std::size_t k = key_len(f.number);
      if (f.label == Label::Repeated) {
        std::size_t n = 0, count = 0;
        const char* e = static_cast<const char*>(f.message->ops.vector_data(container, &count));
        // The element type is unknown here, so the pointer moves by the size that the table gives.
        for (std::size_t i = 0; i < count; ++i, e += f.message->ops.size) {
          n += delimited(k, measure(*f.message, e));
        }
        return n;
      }
      const void* sub = f.message->ops.optional_get(const_cast<void*>(container));
      return sub ? delimited(k, measure(*f.message, sub)) : 0;
    }
  }
  return 0;
}

std::size_t measure(const MessageTable& t, const void* msg) {
  std::size_t n = 0;
  for (std::uint16_t i = 0; i < t.field_count; ++i) n += field_len(t.fields[i], msg);
  return n;
}

// The encoder writes back to front in one pass: a nested message's length is known as soon as its
// fields are written, so nothing is measured ahead and nothing is patched afterwards. It writes
// into a per-thread buffer that only grows (keeping what is written at its end), so a steady
// stream of replies allocates nothing; the finished bytes are then appended to the caller's
// vector in one copy.
struct Back {
  // Start of the buffer. [lo, p) is the free room, and p moves down towards lo as bytes are
  // written.
  std::uint8_t* lo;
  std::uint8_t* p;  // the first written byte; the output is [p, hi)
  std::uint8_t* hi;
  std::size_t written() const { return static_cast<std::size_t>(hi - p); }
};

// Empty as a null pointer with capacity 0. The two have to change together, since grow and encode
// compute addresses from both.
struct BackStore {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

// A thread keeps a buffer up to this size. A larger one (the status of a network of thousands of
// nodes) goes back to the process's one kept large buffer after its encode, so that the runtime's
// worker threads do not each hold megabytes for the reply that one of them encoded last.
constexpr std::size_t kThreadScratch = std::size_t{1} << 20;
// A buffer beyond this is given back after the encode that needed it.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

struct ThreadScratch {
  BackStore store;
  // The last encode on this thread outgrew kThreadScratch: the next one starts in the large
  // buffer, if no other thread holds it.
  bool wants_large = false;
};

// Belongs to the calling thread alone, so encoding needs no lock until it wants the large buffer.
ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

struct LargeScratch {
  std::mutex mu;
  BackStore store;  // guarded by mu
};

LargeScratch& large_scratch() {
  // Never destroyed: a thread may still encode while the process exits.
  static auto* large = new LargeScratch();
  return *large;
}

// Returns an empty store if the kept buffer is too small or another thread has it; the caller then
// makes do with its own memory.
BackStore take_large(std::size_t at_least) {
  LargeScratch& l = large_scratch();
  std::lock_guard lock(l.mu);
  if (l.store.capacity < at_least) return {};
  // exchange resets both members. A plain move would leave the old capacity beside a null pointer.
  return std::exchange(l.store, {});
}

// Keeps the larger of the two buffers. After the swap s holds the smaller one, which is freed when
// the parameter goes away.
void keep_large(BackStore s) {
  if (s.capacity > kKeptScratch) return;
  LargeScratch& l = large_scratch();
  std::lock_guard lock(l.mu);
  if (s.capacity > l.store.capacity) std::swap(s, l.store);
}

// Replaces the thread's buffer with a larger one and points b into it. Pointers into the old
// buffer are invalid afterwards, which is why the callers remember positions as counts of written
// bytes.
[[gnu::noinline]] void grow(Back& b, std::size_t n) {
  BackStore& s = thread_scratch().store;
  std::size_t used = b.written();
  // Doubling keeps the number of copies low. With capacity 4096, 4000 bytes used and 200 wanted,
  // the choices are 8192, 4456 and 4096, so the new size is 8192.
  std::size_t cap = std::max({s.capacity * 2, used + n + 256, std::size_t{4096}});
  BackStore next;
  // Asks for what is needed now and not for the doubled size, so that a kept buffer which is large
  // enough is not passed over.
  if (cap > kThreadScratch) next = take_large(used + n + 256);
  if (!next.data) next = {std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap};
  // The written bytes go to the end of the new buffer, since writing continues downward in front
  // of them. This must precede the move below, which frees the memory that b.p points into.
  if (used) std::memcpy(next.data.get() + next.capacity - used, b.p, used);
  s = std::move(next);
  b.lo = s.data.get();
  b.hi = b.lo + s.capacity;
  b.p = b.hi - used;
}

// Room for a key and a varint.
constexpr std::size_t kHeadRoom = 20;

[[gnu::always_inline]] inline void need(Back& b, std::size_t n) {
  if (static_cast<std::size_t>(b.p - b.lo) < n) grow(b, n);
}

// The put_ functions below assume that need() has made room.
[[gnu::always_inline]] inline void put_varint_back(Back& b, std::uint64_t v) {
  if (v < 0x80) {
    *--b.p = static_cast<std::uint8_t>(v);
    return;
  }
  // The bytes inside a varint still run forward, so p first steps back by the full length and the
  // normal writer fills the gap.
  b.p -= varint_len(v);
  put_varint(b.p, v);
}

[[gnu::always_inline]] inline void put_key_back(Back& b, std::uint32_t number, WireType w) {
  put_varint_back(b, (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(w));
}

inline void back_delimited(Back& b, std::uint32_t number, const void* data, std::size_t len) {
  // One check covers the body, its length and the key: a length takes at most ten bytes and a key
  // at most five, which fits in kHeadRoom.
  need(b, len + kHeadRoom);
  // Body, length and key are written in reverse order. For field 1 with "hi" that is 68 69, then
  // 02, then 0A in front, and the result reads 0A 02 68 69.
  b.p -= len;
  if (len) std::memcpy(b.p, data, len);
  put_varint_back(b, len);
  put_key_back(b, number, WireType::LengthDelimited);
}

inline void back_varint_field(Back& b, std::uint32_t number, std::uint64_t v) {
  need(b, kHeadRoom);
  put_varint_back(b, v);
  put_key_back(b, number, WireType::Varint);
}

void back_message(const MessageTable& t, const void* msg, Back& b);

inline void back_sub(const MessageTable& t, std::uint32_t number, const void* sub, Back& b) {
  // A count and not a pointer, because back_message may grow the buffer and move everything. The
  // difference of two counts is still the sub-message's length.
  std::size_t mark = b.written();
  back_message(t, sub, b);
  std::size_t len = b.written() - mark;
  // Asked for again after the body, which may have used up whatever room there was. An empty
  // sub-message is still written, as its key and a zero length.
  need(b, kHeadRoom);
  put_varint_back(b, len);
  put_key_back(b, number, WireType::LengthDelimited);
}

// The elements of a repeated message field, last first.
inline void back_repeated(const FieldTable& f, const void* msg, Back& b) {
  std::size_t count = 0;
  const char* first = static_cast<const char*>(
      f.message->ops.vector_data(static_cast<const char*>(msg) + f.offset, &count));
  const std::size_t size = f.message->ops.size;
  // Starts one past the last element and steps back before each write. With no elements e equals
  // first and nothing is written.
  for (const char* e = first + count * size; e != first;) {
    e -= size;
    back_sub(*f.message, f.number, e, b);
  }
}

template <class T>
void back_scalar(const FieldTable& f, const void* msg, Back& b) {
  switch (f.label) {
    case Label::Implicit: {
      T v = at<T>(msg, f.offset);
      if (v != T{}) back_varint_field(b, f.number, to_wire(v));
      return;
    }
    case Label::Optional: {
      const auto& o = at<std::optional<T>>(msg, f.offset);
      if (o) back_varint_field(b, f.number, to_wire(*o));
      return;
    }
    default: {
      const auto& v = at<std::vector<T>>(msg, f.offset);
      if (v.empty()) return;
      // Ten bytes is the longest varint, so this single check lets the loop write without testing
      // each element.
      need(b, v.size() * 10 + kHeadRoom);
      std::size_t mark = b.written();
      for (auto it = v.rbegin(); it != v.rend(); ++it) put_varint_back(b, to_wire(*it));
      // The body length is worked out before the call writes anything, so the length varint does
      // not count itself.
      put_varint_back(b, b.written() - mark);
      put_key_back(b, f.number, WireType::LengthDelimited);
      return;
    }
  }
}

template <class S>
void back_text(const FieldTable& f, const void* msg, Back& b) {
  switch (f.label) {
    case Label::Implicit: {
      const auto& s = at<S>(msg, f.offset);
      if (!s.empty()) back_delimited(b, f.number, s.data(), s.size());
      return;
    }
    case Label::Optional: {
      const auto& o = at<std::optional<S>>(msg, f.offset);
      if (o) back_delimited(b, f.number, o->data(), o->size());
      return;
    }
    default: {
      const auto& v = at<std::vector<S>>(msg, f.offset);
      // Written last to first, so the reader meets the elements in their original order.
      for (auto it = v.rbegin(); it != v.rend(); ++it)
        back_delimited(b, f.number, it->data(), it->size());
      return;
    }
  }
}

struct MapWrite {
  const FieldTable* f;
  Back* b;
};

// Handles every combination of kind and label, including those that back_field has shortcuts for;
// both have to give the same bytes.
void back_field_slow(const FieldTable& f, const void* msg, Back& b) {
  if (f.label == Label::Oneof) {
    const OneofTable& o = *f.oneof;
    const void* variant = static_cast<const char*>(msg) + o.offset;
    // A oneof has one field entry per case, and all but the active one return here.
    if (o.ops->index(variant) != f.oneof_index) return;
    const void* payload = o.ops->get(const_cast<void*>(variant), f.oneof_index);
    switch (f.kind) {
      case Kind::Message:
        return back_sub(*f.message, f.number, payload, b);
      case Kind::String: {
        const auto& s = *static_cast<const std::string*>(payload);
        return back_delimited(b, f.number, s.data(), s.size());
      }
      case Kind::Bytes: {
        const auto& v = *static_cast<const std::vector<std::uint8_t>*>(payload);
        return back_delimited(b, f.number, v.data(), v.size());
      }
      default:
        return back_varint_field(b, f.number, scalar_varint(f.kind, payload));
    }
  }
  if (f.label == Label::Map) {
    MapWrite mw{&f, &b};
    // Entries are visited in reverse for the same reason as list elements: the finished output
    // then follows the map's forward order.
    f.message->ops.map_each_reverse(static_cast<const char*>(msg) + f.offset, &mw,
                                    [](void* ctx, const void* key, const void* value) {
                                      auto& m = *static_cast<MapWrite*>(ctx);
                                      Back& out = *m.b;
                                      const auto& k = *static_cast<const std::string*>(key);
                                      std::size_t entry = out.written();
                                      // The value is written before the key, so that in the
                                      // finished bytes field 1 comes ahead of field 2.
                                      back_message(*m.f->message, value, out);
                                      std::size_t vlen = out.written() - entry;
                                      need(out, kHeadRoom);
                                      if (vlen) {  // an empty value is left out of the entry
                                        put_varint_back(out, vlen);
                                        put_key_back(out, 2, WireType::LengthDelimited);
                                      }
                                      if (!k.empty()) back_delimited(out, 1, k.data(), k.size());
                                      // back_delimited may have used the room reserved above, so
                                      // it is reserved again for the entry's own length and key.
                                      need(out, kHeadRoom);
                                      put_varint_back(out, out.written() - entry);
                                      put_key_back(out, m.f->number, WireType::LengthDelimited);
                                      return true;
                                    });
    return;
  }
  switch (f.kind) {
    case Kind::Bool:
      return back_scalar<bool>(f, msg, b);
    case Kind::Int32:
      return back_scalar<std::int32_t>(f, msg, b);
    case Kind::Uint32:
      return back_scalar<std::uint32_t>(f, msg, b);
    case Kind::Int64:
      return back_scalar<std::int64_t>(f, msg, b);
    case Kind::Uint64:
      return back_scalar<std::uint64_t>(f, msg, b);
    case Kind::String:
      return back_text<std::string>(f, msg, b);
    case Kind::Bytes:
      return back_text<std::vector<std::uint8_t>>(f, msg, b);
    case Kind::Message: {
      if (f.label == Label::Repeated) return back_repeated(f, msg, b);
      const void* sub =
          f.message->ops.optional_get(const_cast<char*>(static_cast<const char*>(msg)) + f.offset);
      if (sub) back_sub(*f.message, f.number, sub, b);
      return;
    }
  }
}

// Packs the pair into one number for the switch, with Kind 3 and Label 2 giving 26. Pairs stay
// distinct as long as the Label values are below 8.
constexpr int code(Kind k, Label l) {
  return static_cast<int>(k) * 8 + static_cast<int>(l);
}

// The shapes that make up most of a large reply, handled without the general dispatch.
[[gnu::always_inline]] inline void back_field(const FieldTable& f, const void* msg, Back& b) {
  switch (code(f.kind, f.label)) {
    case code(Kind::String, Label::Implicit): {
      const auto& s = at<std::string>(msg, f.offset);
      if (!s.empty()) back_delimited(b, f.number, s.data(), s.size());
      return;
    }
    case code(Kind::Uint64, Label::Implicit): {
      std::uint64_t v = at<std::uint64_t>(msg, f.offset);
      if (v != 0) back_varint_field(b, f.number, v);
      return;
    }
    case code(Kind::Bool, Label::Implicit):
      // A bool that gets here is true, so the value is the constant 1.
      if (at<bool>(msg, f.offset)) back_varint_field(b, f.number, 1);
      return;
    case code(Kind::Message, Label::Optional): {
      const void* sub =
          f.message->ops.optional_get(const_cast<char*>(static_cast<const char*>(msg)) + f.offset);
      if (sub) back_sub(*f.message, f.number, sub, b);
      return;
    }
    case code(Kind::String, Label::Optional): {
      const auto& o = at<std::optional<std::string>>(msg, f.offset);
      if (o) back_delimited(b, f.number, o->data(), o->size());
      return;
    }
    case code(Kind::String, Label::Repeated): {
      const auto& v = at<std::vector<std::string>>(msg, f.offset);
      for (auto it = v.rbegin(); it != v.rend(); ++it)
        back_delimited(b, f.number, it->data(), it->size());
      return;
    }
    case code(Kind::Int32, Label::Implicit): {
      auto v = at<std::int32_t>(msg, f.offset);
      if (v != 0) back_varint_field(b, f.number, to_wire(v));
      return;
    }
    case code(Kind::Uint32, Label::Implicit): {
      auto v = at<std::uint32_t>(msg, f.offset);
      if (v != 0) back_varint_field(b, f.number, v);
      return;
    }
    case code(Kind::Int32, Label::Optional): {
      const auto& o = at<std::optional<std::int32_t>>(msg, f.offset);
      if (o) back_varint_field(b, f.number, to_wire(*o));
      return;
    }
    case code(Kind::Uint64, Label::Optional): {
      const auto& o = at<std::optional<std::uint64_t>>(msg, f.offset);
      if (o) back_varint_field(b, f.number, *o);
      return;
    }
    case code(Kind::Message, Label::Repeated):
      return back_repeated(f, msg, b);
    default:
      return back_field_slow(f, msg, b);
  }
}

void back_message(const MessageTable& t, const void* msg, Back& b) {
  // Fields go from the last table entry to the first, which puts the output in table order. The
  // test reads i before the decrement, so a table without fields is skipped even though i is
  // unsigned.
  for (std::uint16_t i = t.field_count; i-- > 0;) back_field(t.fields[i], msg, b);
}

}  // namespace

std::string_view wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "?";
}

// Puts the path before the cause: one pair of A and b with "buffer underflow" gives "failed to
// decode Protobuf message: A.b: buffer underflow".
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::string EncodeError::to_string() const {
  return fmt::format(
      "failed to encode message: insufficient buffer capacity (required: {}, remaining: {})",
      required, remaining);
}

// A separate walk over the message; encode does not use it, since writing backward needs no size
// beforehand.
std::size_t encoded_len(const MessageTable& table, const void* msg) {
  return measure(table, msg);
}

// Appends the encoded message to out, where max_len bounds the whole vector and not just this
// message. On failure out is unchanged.
std::expected<void, EncodeError> encode(const MessageTable& table, const void* msg,
                                        std::vector<std::uint8_t>& out, std::size_t max_len) {
  ThreadScratch& scratch = thread_scratch();
  BackStore& store = scratch.store;
  // A thread's own buffer is never beyond kThreadScratch between encodes.
  if (scratch.wants_large) {
    // Asking for one byte more than kThreadScratch accepts any large buffer. If there is none, the
    // thread starts with its own and grow tries again later.
    if (BackStore large = take_large(kThreadScratch + 1); large.data) store = std::move(large);
  }
  // p starts at hi, which means that nothing is written. On a thread's first encode all three are
  // null, and the first need() allocates.
  Back b{store.data.get(), store.data.get() + store.capacity, store.data.get() + store.capacity};
  back_message(table, msg, b);
  std::size_t len = b.written();
  // Avoids unsigned wraparound when out is already longer than max_len. With a limit of 100 and 40
  // bytes present, 60 remain.
  std::size_t remaining = max_len > out.size() ? max_len - out.size() : 0;
  std::expected<void, EncodeError> result;
  // The size is known only after the whole message has been written, so the limit is checked here
  // and not on the way.
  if (len > remaining) {
    result = std::unexpected(EncodeError{len, remaining});
  } else {
    // Has to happen before the store is handed back below, because b points into it.
    out.insert(out.end(), b.p, b.hi);
  }
  // A reply of 3 MiB sets this, so the thread's next encode begins in the large buffer and does
  // not grow through the smaller sizes again. A small reply clears it.
  scratch.wants_large = len > kThreadScratch;
  // This keeps the thread at or below kThreadScratch between encodes. The exchange leaves an empty
  // store, and the next encode allocates anew or takes the large buffer.
  if (store.capacity > kThreadScratch) keep_large(std::exchange(store, {}));
  return result;
}

// Adds input to what msg already holds: repeated fields grow and scalars are overwritten. On an
// error the fields merged before it stay in msg, so the caller should not treat it as unchanged.
std::expected<void, DecodeError> merge(const MessageTable& table, void* msg,
                                       std::span<const std::uint8_t> input, std::uint32_t budget) {
  Reader r{input.data(), input.data() + input.size()};
  return merge_until(table, msg, r, r.end, budget);
}

// Decodes one value for a oneof when the caller has already read the key, so input starts at the
// value and number and wire_type come separately.
std::expected<void, DecodeError> merge_oneof_field(const MessageTable& table, void* msg,
                                                   std::string_view oneof, std::uint32_t number,
                                                   WireType wire_type,
                                                   std::span<const std::uint8_t> input,
                                                   std::uint32_t budget) {
  const OneofTable* o = nullptr;
  for (std::uint8_t i = 0; i < table.oneof_count; ++i) {
    if (oneof == table.oneofs[i]->name) o = table.oneofs[i];
  }
  // A name or number that does not belong to the table is a mistake in the calling program and not
  // bad input, so both checks abort instead of returning an error.
  if (!o) {
    std::fprintf(stderr, "no oneof %.*s in %s\n", static_cast<int>(oneof.size()), oneof.data(),
                 table.name);
    std::abort();
  }
  const FieldTable* f = find_field(table, number);
  if (!f || f->label != Label::Oneof || f->oneof != o) {
    std::string text = fmt::format("internal error: entered unreachable code: invalid {} tag: {}",
                                   o->tag_name, number);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
  }
  Reader r{input.data(), input.data() + input.size()};
  auto m = merge_oneof_case(*f, msg, r, wire_type, budget);
  // Called directly and not through merge_until, so the message and oneof names have to be added
  // here.
  if (!m) m.error().push(table.name, o->name);
  return m;
}

namespace {

// The callback and its context, passed down unchanged through the recursion. It gets a mutable
// reference and can change a string in place.
struct StringVisit {
  void (*fn)(void*, std::string&);
  void* ctx;
};

void visit_strings(const MessageTable& t, void* msg, const StringVisit& v);

// Calls back for strings at any depth, except map keys and bytes fields. Unlike decoding, this
// recursion has no budget; its depth is that of the message in memory.
void visit_field_strings(const FieldTable& f, void* msg, const StringVisit& v) {
  char* base = static_cast<char*>(msg);
  if (f.label == Label::Oneof) {
    void* variant = base + f.oneof->offset;
    // The payload may be read as this field's type only if its case is active.
    if (f.oneof->ops->index(variant) != f.oneof_index) return;
    void* payload = f.oneof->ops->get(variant, f.oneof_index);
    if (f.kind == Kind::String) v.fn(v.ctx, *static_cast<std::string*>(payload));
    if (f.kind == Kind::Message) visit_strings(*f.message, payload, v);
    return;
  }
  void* field = base + f.offset;
  if (f.label == Label::Map) {
    struct Each {
      const FieldTable* f;
      const StringVisit* v;
    } each{&f, &v};
    f.message->ops.map_each(field, &each, [](void* ctx, const void*, const void* value) {
      auto& e = *static_cast<Each*>(ctx);
      // map_each passes its values as const, but the message came in as mutable, so the cast
      // restores that. The keys are not passed on, as changing one would upset the map's lookup.
      visit_strings(*e.f->message, const_cast<void*>(value), *e.v);
      return true;
    });
    return;
  }
  if (f.kind == Kind::String) {
    switch (f.label) {
      case Label::Implicit:
        v.fn(v.ctx, *static_cast<std::string*>(field));
        break;
      case Label::Optional:
        // The condition tests whether the optional holds a string; an unset one is passed over,
        // not created.
        if (auto& o = *static_cast<std::optional<std::string>*>(field)) v.fn(v.ctx, *o);
        break;
      case Label::Repeated:
        for (auto& s : *static_cast<std::vector<std::string>*>(field)) v.fn(v.ctx, s);
        break;
      default:
        break;
    }
    return;
  }
  if (f.kind != Kind::Message) return;
  if (f.label == Label::Repeated) {
    std::size_t count = 0;
    auto* e = static_cast<char*>(const_cast<void*>(f.message->ops.vector_data(field, &count)));
    for (std::size_t i = 0; i < count; ++i, e += f.message->ops.size)
      visit_strings(*f.message, e, v);
    return;
  }
  // An absent sub-message gives null and is skipped, so a visit does not make fields appear.
  if (void* sub = f.message->ops.optional_get(field)) visit_strings(*f.message, sub, v);
}

void visit_strings(const MessageTable& t, void* msg, const StringVisit& v) {
  for (std::uint16_t i = 0; i < t.field_count; ++i) visit_field_strings(t.fields[i], msg, v);
}

}  // namespace

void for_each_string(const MessageTable& table, void* msg, void (*fn)(void* ctx, std::string& s),
                     void* ctx) {
  visit_strings(table, msg, StringVisit{fn, ctx});
}

}  // namespace rpc::protobuf
