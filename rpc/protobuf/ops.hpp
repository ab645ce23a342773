// Template instances of MessageOps and OneofOps, used by the generated table sources only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/protobuf/table.hpp"

namespace rpc::protobuf::detail {

// Puts typed containers of M behind plain `void*` functions. The casts are unchecked, so a pointer
// must address exactly the type the function names: an `std::optional<M>` for the optional
// operations, an `std::vector<M>` for the vector ones, and so on.
template <class M>
struct Ops {
  static void* create() { return new M{}; }
  static void destroy(void* p) { delete static_cast<M*>(p); }
  static bool equal(const void* a, const void* b) {
    return *static_cast<const M*>(a) == *static_cast<const M*>(b);
  }
  // Discards a value already held. Code that wants to merge into it has to ask `optional_get`
  // first and come here only on null.
  static void* optional_emplace(void* p) { return &static_cast<std::optional<M>*>(p)->emplace(); }
  static void* optional_get(void* p) {
    auto* o = static_cast<std::optional<M>*>(p);
    return o->has_value() ? &**o : nullptr;
  }
  // The returned element may move when a later push reallocates the vector, so the pointer is good
  // only until then.
  static void* vector_push(void* p) { return &static_cast<std::vector<M>*>(p)->emplace_back(); }
  static std::size_t vector_size(const void* p) {
    return static_cast<const std::vector<M>*>(p)->size();
  }
  static void* vector_at(void* p, std::size_t i) { return &(*static_cast<std::vector<M>*>(p))[i]; }
  // A repeated key starts over from a default M instead of merging: with "k" present,
  // `try_emplace` inserts nothing and the old value is overwritten. Map nodes do not move, so the
  // returned pointer outlives later insertions.
  static void* map_assign(void* p, const char* key, std::size_t len) {
    auto& m = *static_cast<std::map<std::string, M>*>(p);
    auto [it, inserted] = m.try_emplace(std::string(key, len));
    if (!inserted) it->second = M{};
    return &it->second;
  }
  static std::size_t map_size(const void* p) {
    return static_cast<const std::map<std::string, M>*>(p)->size();
  }
  // The callback receives the key as a pointer to `std::string`, and both pointers refer into the
  // map itself.
  static bool map_each(const void* p, void* ctx, bool (*fn)(void*, const void*, const void*)) {
    for (const auto& [k, v] : *static_cast<const std::map<std::string, M>*>(p)) {
      if (!fn(ctx, &k, &v)) return false;
    }
    return true;
  }
  static bool map_each_reverse(const void* p, void* ctx,
                               bool (*fn)(void*, const void*, const void*)) {
    const auto& m = *static_cast<const std::map<std::string, M>*>(p);
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      if (!fn(ctx, &it->first, &it->second)) return false;
    }
    return true;
  }
  // Lets a caller step through the elements without a call for each one, moving by
  // `MessageOps::size` bytes. With a count of 0 the pointer must not be read.
  static const void* vector_data(const void* p, std::size_t* count) {
    const auto& v = *static_cast<const std::vector<M>*>(p);
    *count = v.size();
    return v.data();
  }
};

// The containers of M that some field holds it in. Only their operations are instantiated (each
// container type is a good share of a table source's build); the others stay null, as no field
// of any table reaches them.
enum Holds : unsigned { kHeldOptional = 1, kHeldRepeated = 2, kHeldInMap = 4 };

// H is a sum of `Holds` bits: a message held both as optional and in a map has 1 + 4 = 5. Naming a
// member of `Ops` is what instantiates it, so the discarded branches cost no build time.
template <class M, unsigned H>
constexpr MessageOps ops_for() {
  using O = Ops<M>;
  // Value initialization makes all the pointers null, which is what the skipped groups below keep.
  MessageOps t{};
  t.create = O::create;
  t.destroy = O::destroy;
  t.equal = O::equal;
  if constexpr ((H & kHeldOptional) != 0) {
    t.optional_emplace = O::optional_emplace;
    t.optional_get = O::optional_get;
  }
  if constexpr ((H & kHeldRepeated) != 0) {
    t.vector_push = O::vector_push;
    t.vector_size = O::vector_size;
    t.vector_at = O::vector_at;
    t.vector_data = O::vector_data;
  }
  if constexpr ((H & kHeldInMap) != 0) {
    t.map_assign = O::map_assign;
    t.map_size = O::map_size;
    t.map_each = O::map_each;
    t.map_each_reverse = O::map_each_reverse;
  }
  t.size = sizeof(M);
  return t;
}

template <class V, class Seq = std::make_index_sequence<std::variant_size_v<V>>>
struct VariantOps;

template <class V, std::size_t... I>
struct VariantOps<V, std::index_sequence<I...>> {
  static std::size_t index(const void* p) { return static_cast<const V*>(p)->index(); }
  template <std::size_t N>
  static void* get_one(void* p) {
    return std::get_if<N>(static_cast<V*>(p));
  }
  template <std::size_t N>
  static void* emplace_one(void* p) {
    return &static_cast<V*>(p)->template emplace<N>();
  }
  // Turns a run-time index into a compile-time one through an array of instantiated functions. The
  // range check also covers the index of a valueless variant, which is the largest `size_t`.
  static void* get(void* p, std::size_t i) {
    static constexpr void* (*fns[])(void*) = {&get_one<I>...};
    return i < sizeof...(I) ? fns[i](p) : nullptr;
  }
  // The index must be below the number of alternatives. The held value is destroyed, even when it
  // is of the same case.
  static void* emplace(void* p, std::size_t i) {
    static constexpr void* (*fns[])(void*) = {&emplace_one<I>...};
    return fns[i](p);
  }
  static constexpr OneofOps table{index, get, emplace};
};

}  // namespace rpc::protobuf::detail
