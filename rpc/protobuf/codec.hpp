// The protobuf wire engine: one table-driven encoder and decoder for every generated message.
//
// Contract:
// - encode writes the fields that proto3 presence says are set, in ascending field number, in one
//   back-to-front pass over the message into a per-thread buffer, then appends the bytes to the
//   caller's vector. It never fails unless the caller bounds the buffer; a bounded buffer that is
//   too small is left untouched.
// - decode starts from the default value and merges the whole input. Unknown fields of every wire
//   type are skipped (and not kept). Nesting is bounded by kRecursionLimit. Every fault is returned
//   as a DecodeError whose text names each message and field on the way to it, innermost first;
//   no input makes it crash.
// Thread-safety: all functions are reentrant; messages are plain values owned by the caller.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/protobuf/table.hpp"

namespace rpc::protobuf {

inline constexpr std::uint32_t kRecursionLimit = 100;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType w);

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the enclosing message and field; called from the innermost level outwards.
  void push(const char* message, const char* field) { stack_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<const char*, const char*>>& stack() const { return stack_; }

  // "failed to decode Protobuf message: Inner.field: Outer.field: <description>"
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<const char*, const char*>> stack_;
};

struct EncodeError {
  std::size_t required;
  std::size_t remaining;
  std::string to_string() const;
};

// The generated message types: plain records with a static table.
template <class M>
concept Message = requires {
  { M::kTable } -> std::convertible_to<const MessageTable&>;
};

// --- type-erased entry points (the generated types call these through the templates below) ---

std::size_t encoded_len(const MessageTable& table, const void* msg);

// Appends the encoding to out when out.size() + encoded length <= max_len; otherwise returns the
// capacity error and leaves out as it was.
std::expected<void, EncodeError> encode(const MessageTable& table, const void* msg,
                                        std::vector<std::uint8_t>& out,
                                        std::size_t max_len = PTRDIFF_MAX);

// Merges every field of input into msg. On failure msg is partly merged and should be dropped.
std::expected<void, DecodeError> merge(const MessageTable& table, void* msg,
                                       std::span<const std::uint8_t> input,
                                       std::uint32_t budget = kRecursionLimit);

// Merges one field of a oneof given its case number, as the decoder does. A number that is not one
// of the oneof's cases is a broken invariant and aborts with
// "internal error: entered unreachable code: invalid <Tag> tag: <number>".
std::expected<void, DecodeError> merge_oneof_field(const MessageTable& table, void* msg,
                                                   std::string_view oneof, std::uint32_t number,
                                                   WireType wire_type,
                                                   std::span<const std::uint8_t> input,
                                                   std::uint32_t budget = kRecursionLimit);

// Calls `fn` on every string field of `msg` and of the messages it holds (implicit, optional,
// repeated and oneof strings, and map values; not map keys), which may change them in place.
void for_each_string(const MessageTable& table, void* msg, void (*fn)(void* ctx, std::string& s),
                     void* ctx);

// --- typed helpers ---

template <Message M>
std::size_t encoded_len(const M& m) {
  return encoded_len(M::kTable, &m);
}

template <Message M>
std::expected<void, EncodeError> encode(const M& m, std::vector<std::uint8_t>& out,
                                        std::size_t max_len = PTRDIFF_MAX) {
  return encode(M::kTable, &m, out, max_len);
}

template <Message M>
std::vector<std::uint8_t> encode_to_vec(const M& m) {
  std::vector<std::uint8_t> out;
  (void)encode(M::kTable, &m, out);
  return out;
}

template <Message M>
std::expected<void, DecodeError> merge(M& m, std::span<const std::uint8_t> input) {
  return merge(M::kTable, &m, input);
}

template <Message M, class Fn>
void for_each_string(M& m, Fn&& fn) {
  for_each_string(
      M::kTable, &m, [](void* ctx, std::string& s) { (*static_cast<std::decay_t<Fn>*>(ctx))(s); },
      &fn);
}

template <Message M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> input) {
  M m{};
  if (auto r = merge(M::kTable, &m, input); !r) return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace rpc::protobuf
