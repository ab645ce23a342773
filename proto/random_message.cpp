#include "proto/random_message.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rpc/protobuf/codec.hpp"

namespace proto::testing {
namespace {

using rpc::protobuf::FieldTable;
using rpc::protobuf::Kind;
using rpc::protobuf::Label;
using rpc::protobuf::MessageTable;

constexpr int kMaxDepth = 6;

template <class T>
T& at(void* msg, std::uint32_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(msg) + offset);
}

bool coin(std::mt19937_64& rng) {
  return rng() & 1;
}

std::uint64_t magnitude(std::mt19937_64& rng) {
  // Spread values over every varint length.
  int bits = static_cast<int>(rng() % 65);
  return bits == 0 ? 0 : (rng() >> (64 - bits));
}

template <class T>
T random_scalar(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, bool>) {
    return coin(rng);
  } else {
    return static_cast<T>(magnitude(rng));
  }
}

std::string random_text(std::mt19937_64& rng) {
  static const char* pieces[] = {"a", "Z", "0", " ", "/", "é", "€", "😀", "controller://",
                                 "ü", "\t"};
  std::string s;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng) {
  std::vector<std::uint8_t> b(rng() % 9);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

template <class T>
void fill_scalar(const FieldTable& f, void* msg, std::mt19937_64& rng) {
  switch (f.label) {
    case Label::Implicit:
      if (coin(rng)) at<T>(msg, f.offset) = random_scalar<T>(rng);
      break;
    case Label::Optional:
      if (coin(rng)) at<std::optional<T>>(msg, f.offset) = random_scalar<T>(rng);
      break;
    default: {
      auto& v = at<std::vector<T>>(msg, f.offset);
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) v.push_back(random_scalar<T>(rng));
    }
  }
}

template <class S, class Make>
void fill_text(const FieldTable& f, void* msg, std::mt19937_64& rng, Make make) {
  switch (f.label) {
    case Label::Implicit:
      if (coin(rng)) at<S>(msg, f.offset) = make(rng);
      break;
    case Label::Optional:
      if (coin(rng)) at<std::optional<S>>(msg, f.offset) = make(rng);
      break;
    default: {
      auto& v = at<std::vector<S>>(msg, f.offset);
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) v.push_back(make(rng));
    }
  }
}

void fill_field(const FieldTable& f, void* msg, std::mt19937_64& rng, int depth) {
  switch (f.kind) {
    case Kind::Bool:
      return fill_scalar<bool>(f, msg, rng);
    case Kind::Int32:
      return fill_scalar<std::int32_t>(f, msg, rng);
    case Kind::Uint32:
      return fill_scalar<std::uint32_t>(f, msg, rng);
    case Kind::Int64:
      return fill_scalar<std::int64_t>(f, msg, rng);
    case Kind::Uint64:
      return fill_scalar<std::uint64_t>(f, msg, rng);
    case Kind::String:
      return fill_text<std::string>(f, msg, rng, random_text);
    case Kind::Bytes:
      return fill_text<std::vector<std::uint8_t>>(f, msg, rng, random_bytes);
    case Kind::Message:
      break;
  }
  if (depth >= kMaxDepth) return;
  void* container = static_cast<char*>(msg) + f.offset;
  const auto& ops = f.message->ops;
  switch (f.label) {
    case Label::Repeated:
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        random_fill(*f.message, ops.vector_push(container), rng, depth + 1);
      }
      break;
    case Label::Map:
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        std::string key = random_text(rng) + "k";
        void* value = ops.map_assign(container, key.data(), key.size());
        // An empty value is written differently by the two encoders (see differential_test).
        for (int tries = 0; tries < 64 && rpc::protobuf::encoded_len(*f.message, value) == 0;
             ++tries) {
          random_fill(*f.message, value, rng, depth + 1);
        }
      }
      break;
    default:
      if (coin(rng)) random_fill(*f.message, ops.optional_emplace(container), rng, depth + 1);
  }
}

void fill_oneof(const rpc::protobuf::OneofTable& o, const MessageTable& t, void* msg,
                std::mt19937_64& rng, int depth) {
  std::size_t pick = rng() % (o.case_count + 1u);
  if (pick == 0) return;
  void* variant = static_cast<char*>(msg) + o.offset;
  void* payload = o.ops->emplace(variant, pick);
  const FieldTable* f = nullptr;
  for (std::uint16_t i = 0; i < t.field_count; ++i) {
    if (t.fields[i].oneof == &o && t.fields[i].oneof_index == pick) f = &t.fields[i];
  }
  switch (f->kind) {
    case Kind::Message:
      if (depth < kMaxDepth) random_fill(*f->message, payload, rng, depth + 1);
      break;
    case Kind::String:
      *static_cast<std::string*>(payload) = random_text(rng);
      break;
    case Kind::Bytes:
      *static_cast<std::vector<std::uint8_t>*>(payload) = random_bytes(rng);
      break;
    default:
      *static_cast<std::int32_t*>(payload) = random_scalar<std::int32_t>(rng);
      break;
  }
}

}  // namespace

void random_fill(const MessageTable& table, void* msg, std::mt19937_64& rng, int depth) {
  for (std::uint16_t i = 0; i < table.field_count; ++i) {
    if (table.fields[i].label != Label::Oneof) fill_field(table.fields[i], msg, rng, depth);
  }
  for (std::uint8_t i = 0; i < table.oneof_count; ++i) {
    fill_oneof(*table.oneofs[i], table, msg, rng, depth);
  }
}

}  // namespace proto::testing
