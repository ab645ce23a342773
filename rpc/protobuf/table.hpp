// Message tables: the description of a message's fields that the one encoder/decoder in
// codec.hpp walks. Tables are generated from the .proto files at build time (proto/gen_tables.py);
// nothing here is written by hand per message.
//
// Storage conventions of a field, by kind and label (the generator emits exactly these types):
//   implicit scalar      T                       (bool, int32_t, uint32_t, int64_t, uint64_t)
//   optional scalar      std::optional<T>
//   implicit string      std::string             bytes: std::vector<std::uint8_t>
//   optional string      std::optional<std::string>
//   repeated scalar      std::vector<T>          (written packed)
//   repeated string      std::vector<std::string>
//   message              std::optional<M>
//   repeated message     std::vector<M>
//   map<string, M>       std::map<std::string, M>
//   oneof                std::variant<std::monostate, case types...>; message cases hold M itself
// Enumerations are stored as int32_t; their value names are constants in the generated header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpc::protobuf {

enum class Kind : std::uint8_t { Bool, Int32, Uint32, Int64, Uint64, String, Bytes, Message };
enum class Label : std::uint8_t { Implicit, Optional, Repeated, Map, Oneof };

struct MessageTable;

// Type-erased operations on the containers that hold one message type M. They live in M's table so
// that a field of type M (optional, repeated, map value, oneof case) can be handled without knowing
// M. create, destroy and equal are always set; the operations of a container that no field holds M
// in are null.
struct MessageOps {
  void* (*create)();  // a new default M on the heap
  void (*destroy)(void* msg);
  bool (*equal)(const void* a, const void* b);
  void* (*optional_emplace)(void* opt);  // std::optional<M>: reset to a default M, return &*opt
  void* (*optional_get)(void* opt);      // &*opt or nullptr
  void* (*vector_push)(void* vec);       // emplace_back a default M, return it
  std::size_t (*vector_size)(const void* vec);
  void* (*vector_at)(void* vec, std::size_t i);
  void* (*map_assign)(void* map, const char* key,
                      std::size_t key_len);  // map[key] = M{}, return it
  std::size_t (*map_size)(const void* map);
  // Visits entries in key order; returns false as soon as fn does.
  bool (*map_each)(const void* map, void* ctx,
                   bool (*fn)(void* ctx, const void* key_string, const void* value));
  // The same in reverse key order (the encoder writes back to front).
  bool (*map_each_reverse)(const void* map, void* ctx,
                           bool (*fn)(void* ctx, const void* key_string, const void* value));
  // std::vector<M>: its first element (count in *count); elements are `size` bytes apart.
  const void* (*vector_data)(const void* vec, std::size_t* count);
  std::size_t size;  // sizeof(M)
};

// Operations on one oneof's std::variant.
struct OneofOps {
  std::size_t (*index)(const void* variant);
  void* (*get)(void* variant, std::size_t index);      // nullptr unless index is held
  void* (*emplace)(void* variant, std::size_t index);  // hold a default value of case index
};

struct OneofTable {
  const char* name;      // oneof name, e.g. "event" (the decode context entry)
  const char* tag_name;  // its type name, e.g. "Event" (the broken-invariant text)
  std::uint32_t offset;  // of the variant member
  const OneofOps* ops;
  const std::uint32_t*
      case_numbers;  // field numbers of the cases, in variant index order (1-based)
  std::uint8_t case_count;
};

struct FieldTable {
  std::uint32_t number;
  const char* name;  // for oneof cases, the case name
  Kind kind;
  Label label;
  std::uint32_t offset;         // of the member (or of the oneof's variant)
  const MessageTable* message;  // payload table for Kind::Message and for map values
  const OneofTable* oneof;      // Label::Oneof only
  std::uint8_t oneof_index;     // variant index of this case (1-based)
};

struct MessageTable {
  const char* name;          // short name, e.g. "LoginRequest" (the decode context entry)
  const char* full_name;     // e.g. "tavrine.agent.v1.LoginRequest"
  const FieldTable* fields;  // ascending by number; oneof cases at their number's place
  std::uint16_t field_count;
  // by_number[n] is the index into fields of number n, or -1; numbers above max_number are unknown.
  const std::int16_t* by_number;
  std::uint32_t max_number;
  const OneofTable* const* oneofs;
  std::uint8_t oneof_count;
  MessageOps ops;
};

}  // namespace rpc::protobuf

namespace rpc::protobuf {

struct MethodTable {
  const char* name;  // e.g. "GetStatus"
  const char* path;  // e.g. "/tavrine.agent.v1.AgentService/GetStatus"
  bool client_streaming;
  bool server_streaming;
  const MessageTable* request;
  const MessageTable* response;
};

struct ServiceTable {
  const char* full_name;       // e.g. "tavrine.agent.v1.AgentService"
  const MethodTable* methods;  // in declaration order
  std::size_t method_count;
};

}  // namespace rpc::protobuf
