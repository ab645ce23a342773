// The structured log facility every library logs through.
//
//   constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
//   BASE_LOG_WARN(kLog, "query for {} failed", name, base::log::kv("peer", peer));
//
// An event has a level, a target (a module path), a message formatted with fmt from the
// arguments that are not fields, and the named fields made with `kv`. Events may lie inside
// spans (BASE_LOG_SPAN) whose name and fields prefix the line.
//
// Each call site caches whether any output wants its events; while none does, the call costs
// one relaxed atomic load and its arguments are not evaluated. An enabled event is formatted
// once, into a per-thread buffer, and handed to each interested output's writer as one line.
// Nothing is logged until a dispatcher is installed.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/level.hpp"

namespace base::log {

using Buffer = fmt::memory_buffer;

// ---- outputs --------------------------------------------------------------------------------

// Receives whole formatted lines, each ending in a line feed. Called from any thread; a writer
// serialises its own writes. A failed write is the writer's to count or drop: it never throws.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) noexcept = 0;
};

// One output: a writer behind its own filter.
struct Output {
  std::shared_ptr<FilterCell> filter;
  std::shared_ptr<Writer> writer;
};

using ClockFn = std::chrono::system_clock::time_point (*)();

class Dispatcher {
 public:
  static constexpr std::size_t kMaxOutputs = 7;

  // At most kMaxOutputs outputs; more is a programming error and is cut off.
  explicit Dispatcher(std::vector<Output> outputs, ClockFn clock = &std::chrono::system_clock::now);

  const std::vector<Output>& outputs() const { return outputs_; }
  ClockFn clock() const { return clock_; }

 private:
  std::vector<Output> outputs_;
  ClockFn clock_;
};

enum class InstallError { AlreadyInstalled };
// "failed to set global default subscriber".
std::string_view install_error_text(InstallError);

// Installs the process-wide dispatcher; it lives until the process ends. Only the first call
// succeeds.
std::expected<void, InstallError> install(std::shared_ptr<Dispatcher> dispatcher);

// Asks every call site again which outputs want it. Call after replacing an output's filter.
void rebuild_interest();

// The time the installed dispatcher stamps its lines with (the system clock without one).
std::chrono::system_clock::time_point clock_now();

// Replaces the dispatcher without the once-only rule, for tests that run one dispatcher at a
// time on one thread. Pass nullptr to log nowhere. Returns the previous one.
std::shared_ptr<Dispatcher> swap_dispatcher_for_testing(std::shared_ptr<Dispatcher> dispatcher);

// ---- call sites -----------------------------------------------------------------------------

// A call site registers itself for good on first use: it must have static storage duration.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  Level level() const { return level_; }
  std::string_view target() const { return target_; }

  // Always inline: GCC otherwise calls out for it at hot call sites, and most sites are off.
  [[gnu::always_inline]] bool enabled() const {
    auto s = interest_.load(std::memory_order_relaxed);
    if (s > kRegistered) [[unlikely]]
      return true;
    if (s == kUnknown) [[unlikely]]
      return register_slow();
    return false;
  }
  // Bit i set: output i wants events of this call site.
  std::uint8_t outputs() const { return interest_.load(std::memory_order_relaxed) >> 1; }

 private:
  friend struct Registry;
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kRegistered = 1;

  bool register_slow() const;

  Level level_;
  std::string_view target_;
  mutable std::atomic<std::uint8_t> interest_{kUnknown};
  mutable const Callsite* next_ = nullptr;  // registry list, written once under its lock
};

// ---- fields ---------------------------------------------------------------------------------

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

// A named field; texts print in double quotes, other values in their fmt form.
template <class T>
Field<T> kv(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

namespace detail {

void write_quoted(Buffer& out, std::string_view text);

template <class T>
void write_value(Buffer& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    fmt::format_to(std::back_inserter(out), "{}", value ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    write_quoted(out, std::string_view(value));
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_int digits(value);
    out.append(std::string_view(digits.data(), digits.size()));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

struct FieldRef {
  std::string_view name;
  const void* value;
  void (*write)(Buffer&, const void*);
};

template <class T>
FieldRef erase(const Field<T>& f) {
  return FieldRef{f.name, &f.value,
                  [](Buffer& out, const void* v) { write_value(out, *static_cast<const T*>(v)); }};
}

template <class T>
struct is_field : std::false_type {};
template <class T>
struct is_field<Field<T>> : std::true_type {};
template <class T>
inline constexpr bool is_field_v = is_field<std::remove_cvref_t<T>>::value;

// The fmt format string typed over the arguments that are not fields.
template <class... A>
struct FormatOf;
template <>
struct FormatOf<> {
  template <class... Kept>
  using with = fmt::format_string<Kept...>;
};
template <class H, class... T>
struct FormatOf<H, T...> {
  template <class... Kept>
  using with = std::conditional_t<is_field_v<H>, typename FormatOf<T...>::template with<Kept...>,
                                  typename FormatOf<T...>::template with<Kept..., H>>;
};

template <class A>
auto pick_arg(const A& a) {
  if constexpr (is_field_v<A>) {
    return std::tuple<>();
  } else {
    return std::tuple<const A&>(a);
  }
}

template <class A>
auto pick_field(const A& a) {
  if constexpr (is_field_v<A>) {
    return std::tuple<FieldRef>(erase(a));
  } else {
    return std::tuple<>();
  }
}

void emit(const Callsite& site, fmt::string_view format, fmt::format_args args,
          std::span<const FieldRef> fields) noexcept;

void format_fields(Buffer& out, std::span<const FieldRef> fields);

}  // namespace detail

template <class... A>
using FormatString = typename detail::FormatOf<A...>::template with<>;

// Formats and dispatches one event of an enabled call site.
template <class... A>
void emit(const Callsite& site, FormatString<A...> format, const A&... args) {
  auto fmt_args = std::tuple_cat(detail::pick_arg(args)...);
  auto fields = std::tuple_cat(detail::pick_field(args)...);
  std::apply(
      [&](const auto&... f) {
        std::array<detail::FieldRef, sizeof...(f)> refs{f...};
        std::apply(
            [&](const auto&... a) {
              detail::emit(site, format, fmt::make_format_args(a...), refs);
            },
            fmt_args);
      },
      fields);
}

// ---- spans ----------------------------------------------------------------------------------

// A named scope with fields. While it lives, events of the same thread carry its name and
// fields before their target. A span whose call site no output wants records nothing.
// Spans nest; they must end in the reverse order of their start, on the thread that started it.
class Span {
 public:
  template <class... F>
  Span(const Callsite& site, std::string_view name, const F&... fields) {
    if (!site.enabled()) return;
    std::array<detail::FieldRef, sizeof...(F)> refs{detail::erase(fields)...};
    enter(name, refs);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Inline: a span no output wants ends without a call, and hot paths open several per packet.
  ~Span() {
    if (text_) leave();
  }

  // Writes the spans of the calling thread, outermost first: "name{fields}:" each, then a blank.
  static void write_current(Buffer& out);

 private:
  void enter(std::string_view name, std::span<const detail::FieldRef> fields);
  void leave();
  static void write_chain(Buffer& out, const Span* span);

  // "name" or "name{a=1 b=\"x\"}"; empty while not entered, so that a span no output wants
  // builds and destroys no string.
  std::optional<std::string> text_;
  const Span* parent_ = nullptr;
};

// ---- line format ----------------------------------------------------------------------------

// "2026-03-02T09:05:03.123456Z", UTC, six fractional digits.
void write_timestamp(Buffer& out, std::chrono::system_clock::time_point t);

}  // namespace base::log

#define BASE_LOG(level, target, ...)                                                      \
  do {                                                                                    \
    static constinit ::base::log::Callsite base_log_callsite_{(level), (target)};         \
    if (base_log_callsite_.enabled()) ::base::log::emit(base_log_callsite_, __VA_ARGS__); \
  } while (false)

#define BASE_LOG_ERROR(target, ...) BASE_LOG(::base::log::Level::Error, target, __VA_ARGS__)
#define BASE_LOG_WARN(target, ...) BASE_LOG(::base::log::Level::Warn, target, __VA_ARGS__)
#define BASE_LOG_INFO(target, ...) BASE_LOG(::base::log::Level::Info, target, __VA_ARGS__)
#define BASE_LOG_DEBUG(target, ...) BASE_LOG(::base::log::Level::Debug, target, __VA_ARGS__)
#define BASE_LOG_TRACE(target, ...) BASE_LOG(::base::log::Level::Trace, target, __VA_ARGS__)

#define BASE_LOG_SPAN_CONCAT2(a, b) a##b
#define BASE_LOG_SPAN_CONCAT(a, b) BASE_LOG_SPAN_CONCAT2(a, b)
// Opens a span named `name` until the end of the enclosing scope: BASE_LOG_SPAN(var, level,
// target, "conn", kv("peer", p)).
#define BASE_LOG_SPAN(var, level, target, ...)                                                     \
  static constinit ::base::log::Callsite BASE_LOG_SPAN_CONCAT(base_log_span_site_, var){(level),   \
                                                                                        (target)}; \
  ::base::log::Span var(BASE_LOG_SPAN_CONCAT(base_log_span_site_, var), __VA_ARGS__)
