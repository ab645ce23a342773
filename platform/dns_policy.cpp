/*
 * Converts registry string values to and from UTF-8 lists, and models the policy rule key on an
 * in-memory registry. Apart from the flush, each table operation first passes through failure(),
 * which journals the call and may return a scripted error. Only when it returns none does the
 * operation go on, so an injected failure leaves the registry untouched.
 */
#include "platform/dns_policy.hpp"

#include "platform/utf16.hpp"

namespace platform::dns_policy {

namespace {

// Joins little-endian byte pairs: 2E 00 becomes U+002E, a dot. Both callers reject odd sizes
// first, as a last lone byte would be ignored here.
std::u16string units_of(const std::vector<std::uint8_t>& data) {
  std::u16string u(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return u;
}

}  // namespace

std::optional<std::vector<std::string>> multi_string_entries(const registry::Value& value) {
  if (value.type != registry::kRegMultiSz || value.data.size() % 2 != 0) return std::nullopt;
  std::u16string u = units_of(value.data);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < u.size()) {
    std::size_t end = u.find(u'\0', start);
    // A last entry without its NUL is still accepted and runs to the end of the data.
    if (end == std::u16string::npos) end = u.size();
    if (end == start) break;  // the closing NUL
    out.push_back(from_utf16(std::u16string_view(u).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Each entry gets a NUL and the list one more, so {"."} becomes three units, or the six bytes 2E
// 00 00 00 00 00. An empty entry reads back as the end of the list: {"a", "", "b"} returns as
// {"a"}.
registry::Value multi_string_value(const std::vector<std::string>& entries) {
  std::u16string u;
  for (const auto& e : entries) {
    u += to_utf16(e);
    u.push_back(u'\0');
  }
  u.push_back(u'\0');
  registry::Value v{registry::kRegMultiSz, {}};
  v.data.resize(u.size() * 2);
  for (std::size_t i = 0; i < u.size(); ++i) {
    v.data[2 * i] = static_cast<std::uint8_t>(u[i] & 0xff);
    v.data[2 * i + 1] = static_cast<std::uint8_t>(u[i] >> 8);
  }
  return v;
}

std::optional<std::string> string_entry(const registry::Value& value) {
  if ((value.type != registry::kRegSz && value.type != registry::kRegExpandSz) ||
      value.data.size() % 2 != 0)
    return std::nullopt;
  std::u16string u = units_of(value.data);
  while (!u.empty() && u.back() == u'\0') u.pop_back();
  return from_utf16(u);
}

// ---- in-memory model ------------------------------------------------------------------------

std::optional<OsError> MemoryPolicyTable::failure(const std::string& op) {
  std::lock_guard lock(mu_);
  // Journalled before the failure lookup, so calls that fail by script appear too.
  if (keep_journal_) journal_.push_back(op);
  // A one-time failure wins over a lasting one for the same operation: the first call returns the
  // one-time code, later calls the lasting one. The code is copied out before erase invalidates
  // the iterator.
  if (auto it = fail_once_.find(op); it != fail_once_.end()) {
    OsError e{it->second, 0};
    fail_once_.erase(it);
    return e;
  }
  if (auto it = fail_always_.find(op); it != fail_always_.end()) return OsError{it->second, 0};
  return std::nullopt;
}

std::expected<void, OsError> MemoryPolicyTable::create_rule_key() {
  if (auto f = failure("create")) return std::unexpected(*f);
  registry_.create_key(kRulePath);
  return {};
}

std::expected<void, OsError> MemoryPolicyTable::set_rule_value(std::string_view name,
                                                               const registry::Value& value) {
  if (auto f = failure("set " + std::string(name))) return std::unexpected(*f);
  return registry_.set_value(kRulePath, name, value);
}

std::expected<void, OsError> MemoryPolicyTable::open_rule_key() {
  if (auto f = failure("open")) return std::unexpected(*f);
  if (!registry_.key_exists(kRulePath)) return std::unexpected(OsError{kErrorFileNotFound, 0});
  return {};
}

std::expected<registry::Value, OsError> MemoryPolicyTable::query_rule_value(std::string_view name) {
  if (auto f = failure("query " + std::string(name))) return std::unexpected(*f);
  // The first query passes an empty buffer to learn the size, so kErrorMoreData is an expected
  // answer and other errors end the call. For a six-byte value the second query then gets a
  // six-byte buffer, and the data is trimmed to the size it reports.
  registry::Registry::Query size{};
  auto first = registry_.query_value(kRulePath, name, {}, &size);
  if (!first && first.error().code != kErrorMoreData) return std::unexpected(first.error());
  std::vector<std::uint8_t> data(size.size);
  auto second = registry_.query_value(kRulePath, name, data, &size);
  if (!second) return std::unexpected(second.error());
  data.resize(second->size);
  return registry::Value{second->type, std::move(data)};
}

std::expected<void, OsError> MemoryPolicyTable::open_parent_key() {
  if (auto f = failure("open parent")) return std::unexpected(*f);
  return {};
}

std::expected<void, OsError> MemoryPolicyTable::delete_rule_key() {
  if (auto f = failure("delete")) return std::unexpected(*f);
  return registry_.delete_key(kRulePath);
}

std::expected<void, OsError> MemoryPolicyTable::refresh_machine_policy() {
  if (auto f = failure("refresh")) return std::unexpected(*f);
  return {};
}

std::expected<FlushOutput, std::string> MemoryPolicyTable::flush_caches() {
  // Bypasses failure(), so the outcome is scripted with set_flush_result and stays the same for
  // each flush until it is set again.
  std::lock_guard lock(mu_);
  if (keep_journal_) journal_.push_back("flush");
  return flush_;
}

void MemoryPolicyTable::fail_next(std::string op, std::uint32_t code) {
  std::lock_guard lock(mu_);
  // Failures do not queue up: a second call for the same operation before the first is used
  // replaces its code.
  fail_once_[std::move(op)] = code;
}
void MemoryPolicyTable::fail_always(std::string op, std::uint32_t code) {
  std::lock_guard lock(mu_);
  fail_always_[std::move(op)] = code;
}
// Drops both kinds of scripted failure but leaves the flush result and the journal as they are.
void MemoryPolicyTable::clear_failures() {
  std::lock_guard lock(mu_);
  fail_once_.clear();
  fail_always_.clear();
}
void MemoryPolicyTable::set_flush_result(std::expected<FlushOutput, std::string> result) {
  std::lock_guard lock(mu_);
  flush_ = std::move(result);
}
// Asks the registry directly, so a check adds no journal entry and uses up no scripted failure.
bool MemoryPolicyTable::has_rule() const {
  return registry_.key_exists(kRulePath);
}
// Returns a copy made under the lock, so the caller can walk it while other threads add entries.
std::vector<std::string> MemoryPolicyTable::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}
void MemoryPolicyTable::clear_journal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

}  // namespace platform::dns_policy
