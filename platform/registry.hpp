// The registry as an in-memory model: keys named by paths under a root ("HKLM\SYSTEM\..."),
// compared without regard to ASCII case, holding typed values; change notifications as
// `RegNotifyChangeKeyValue` gives them. The TAP-Windows backing keeps its adapters' keys here.
//
// Thread-safe; a notification's event is set outside the registry's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.hpp"
#include "platform/win_error.hpp"

namespace platform::registry {

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

struct Value {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// A REG_SZ value: UTF-16LE with one terminating NUL.
Value string_value(std::string_view text);
Value dword_value(std::uint32_t v);

class Registry {
 public:
  // Creates the key and every missing parent.
  void create_key(std::string_view path);
  bool key_exists(std::string_view path) const;
  // Removes the key with its subkeys; kErrorFileNotFound when absent.
  std::expected<void, OsError> delete_key(std::string_view path);
  // The names of the direct subkeys, in name order.
  std::vector<std::string> subkeys(std::string_view path) const;

  // RegQueryValueExW: the type and size; the data when `buffer` is large enough, else
  // kErrorMoreData (the size still reported). kErrorFileNotFound for a missing key or value.
  struct Query {
    std::uint32_t type = kRegNone;
    std::size_t size = 0;
  };
  std::expected<Query, OsError> query_value(std::string_view path, std::string_view name,
                                            std::span<std::uint8_t> buffer, Query* size_out) const;
  // RegSetValueExW on an existing key (kErrorFileNotFound otherwise).
  std::expected<void, OsError> set_value(std::string_view path, std::string_view name, Value value);

  // RegNotifyChangeKeyValue with an event, for name changes (keys and values added, removed or
  // set) under the key, its subtree included: the event is set once, at the next change.
  std::expected<void, OsError> notify_change(std::string_view path, std::shared_ptr<Event> event);

 private:
  struct Key {
    std::map<std::string, Value> values;  // by lower-case name
  };
  void changed(std::string_view path, std::vector<std::shared_ptr<Event>>& fire);

  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;  // guarded by mu_; by lower-case path
  std::vector<std::pair<std::string, std::shared_ptr<Event>>> watches_;  // guarded by mu_
};

// The process's registry.
Registry& system_registry();

}  // namespace platform::registry
