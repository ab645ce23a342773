#include "platform/registry.hpp"

#include <algorithm>
#include <cstring>

#include "platform/utf16.hpp"

namespace platform::registry {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '\\');
}

}  // namespace

Value string_value(std::string_view text) {
  const std::u16string u = to_utf16(text);
  Value v{kRegSz, {}};
  v.data.resize((u.size() + 1) * 2);
  for (std::size_t i = 0; i < u.size(); ++i) {
    v.data[2 * i] = static_cast<std::uint8_t>(u[i] & 0xFF);
    v.data[2 * i + 1] = static_cast<std::uint8_t>(u[i] >> 8);
  }
  return v;
}

Value dword_value(std::uint32_t x) {
  return Value{kRegDword,
               {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)}};
}

void Registry::create_key(std::string_view path) {
  std::vector<std::shared_ptr<Event>> fire;
  {
    std::lock_guard lock(mu_);
    const std::string p = lower(path);
    for (std::size_t pos = 0;;) {
      pos = p.find('\\', pos + 1);
      const std::string prefix = p.substr(0, pos);
      if (keys_.emplace(prefix, Key{}).second) changed(prefix, fire);
      if (pos == std::string::npos) break;
    }
  }
  for (auto& e : fire) (void)e->set();
}

bool Registry::key_exists(std::string_view path) const {
  std::lock_guard lock(mu_);
  return keys_.contains(lower(path));
}

std::expected<void, OsError> Registry::delete_key(std::string_view path) {
  std::vector<std::shared_ptr<Event>> fire;
  {
    std::lock_guard lock(mu_);
    const std::string p = lower(path);
    if (!keys_.contains(p)) return std::unexpected(OsError{kErrorFileNotFound, 0});
    std::erase_if(keys_, [&](const auto& kv) { return under(kv.first, p); });
    changed(p, fire);
  }
  for (auto& e : fire) (void)e->set();
  return {};
}

std::vector<std::string> Registry::subkeys(std::string_view path) const {
  std::lock_guard lock(mu_);
  const std::string p = lower(path) + "\\";
  std::vector<std::string> out;
  for (auto it = keys_.lower_bound(p); it != keys_.end() && it->first.starts_with(p); ++it) {
    const std::string rest = it->first.substr(p.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

std::expected<Registry::Query, OsError> Registry::query_value(std::string_view path,
                                                              std::string_view name,
                                                              std::span<std::uint8_t> buffer,
                                                              Query* size_out) const {
  std::lock_guard lock(mu_);
  auto key = keys_.find(lower(path));
  if (key == keys_.end()) return std::unexpected(OsError{kErrorFileNotFound, 0});
  auto v = key->second.values.find(lower(name));
  if (v == key->second.values.end()) return std::unexpected(OsError{kErrorFileNotFound, 0});
  const Query q{v->second.type, v->second.data.size()};
  if (size_out) *size_out = q;
  if (buffer.size() < q.size) return std::unexpected(OsError{kErrorMoreData, 0});
  std::copy(v->second.data.begin(), v->second.data.end(), buffer.begin());
  return q;
}

std::expected<void, OsError> Registry::set_value(std::string_view path, std::string_view name,
                                                 Value value) {
  std::vector<std::shared_ptr<Event>> fire;
  {
    std::lock_guard lock(mu_);
    const std::string p = lower(path);
    auto key = keys_.find(p);
    if (key == keys_.end()) return std::unexpected(OsError{kErrorFileNotFound, 0});
    key->second.values[lower(name)] = std::move(value);
    changed(p, fire);
  }
  for (auto& e : fire) (void)e->set();
  return {};
}

std::expected<void, OsError> Registry::notify_change(std::string_view path,
                                                     std::shared_ptr<Event> event) {
  std::lock_guard lock(mu_);
  const std::string p = lower(path);
  if (!keys_.contains(p)) return std::unexpected(OsError{kErrorFileNotFound, 0});
  watches_.emplace_back(p, std::move(event));
  return {};
}

void Registry::changed(std::string_view path, std::vector<std::shared_ptr<Event>>& fire) {
  std::erase_if(watches_, [&](auto& w) {
    if (!under(path, w.first)) return false;
    fire.push_back(w.second);
    return true;
  });
}

Registry& system_registry() {
  static Registry r;
  return r;
}

}  // namespace platform::registry
