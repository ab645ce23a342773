/*
 * Carries an event from its call site to the writers. Each registered site holds one byte saying
 * which outputs want it, recomputed when the dispatcher changes or `rebuild_interest` is called.
 * An enabled event is rendered once, with the thread's open spans ahead of the target, and the
 * same line goes to every writer whose bit is set. The remaining code does the rendering: quoted
 * texts, fields, span prefixes and UTC timestamps.
 */
#include "base/log/log.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace base::log {

// Flow: call sites register themselves on first use (any thread) into one list under
// `registry_mutex`; install and rebuild_interest walk that list under the same lock and store
// each site's interest with a relaxed store. Events read the dispatcher through an acquire load
// and never take the registry lock.
struct Registry {
  // The registry's state sits in function-local statics, which are initialised on first call, so a
  // site that logs during static initialisation finds them ready.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static const Callsite*& head() {  // guarded by mutex()
    static const Callsite* h = nullptr;
    return h;
  }
  static std::atomic<Dispatcher*>& current() {
    static std::atomic<Dispatcher*> d{nullptr};
    return d;
  }
  // Holds the reference that keeps the dispatcher alive while events use the raw pointer from
  // `current()`.
  static std::shared_ptr<Dispatcher>& owner() {  // guarded by mutex()
    static std::shared_ptr<Dispatcher> o;
    return o;
  }
  static bool& installed() {  // guarded by mutex()
    static bool i = false;
    return i;
  }

  // Bit 0 marks the site as registered and bit i + 1 stands for output i. If outputs 0 and 2 want
  // it, the mask is 5 and the result 11. A site nobody wants gets 1, which differs from
  // `kUnknown`, so it does not take the slow path again.
  static std::uint8_t interest_of(const Callsite& site, const Dispatcher* d) {
    std::uint8_t mask = 0;
    if (d != nullptr) {
      const auto& outs = d->outputs();
      for (std::size_t i = 0; i < outs.size(); ++i) {
        if (outs[i].filter && passes(site.level(), outs[i].filter->level_for(site.target()))) {
          mask = static_cast<std::uint8_t>(mask | (1u << i));
        }
      }
    }
    return static_cast<std::uint8_t>(Callsite::kRegistered | (mask << 1));
  }

  // Caller holds mutex().
  static void rebuild_locked() {
    const Dispatcher* d = current().load(std::memory_order_acquire);
    for (const Callsite* s = head(); s != nullptr; s = s->next_) {
      s->interest_.store(interest_of(*s, d), std::memory_order_relaxed);
    }
  }
};

// A null clock becomes the system clock, so `clock()` can be called without a check.
Dispatcher::Dispatcher(std::vector<Output> outputs, ClockFn clock)
    : outputs_(std::move(outputs)), clock_(clock ? clock : &std::chrono::system_clock::now) {
  // The interest byte has seven bits left beside the registered bit; an eighth output would be
  // shifted out of it.
  if (outputs_.size() > kMaxOutputs) outputs_.resize(kMaxOutputs);
}

std::string_view install_error_text(InstallError) {
  return "failed to set global default subscriber";
}

std::expected<void, InstallError> install(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(Registry::mutex());
  if (Registry::installed()) return std::unexpected(InstallError::AlreadyInstalled);
  Registry::installed() = true;
  Registry::owner() = std::move(dispatcher);
  // Pairs with the acquire loads: a thread that sees the pointer also sees the finished
  // dispatcher. The owner is set first, so the published pointer refers to an object that is being
  // held.
  Registry::current().store(Registry::owner().get(), std::memory_order_release);
  // Sites used before this point computed their interest without a dispatcher and are off; this
  // turns on those that are now wanted.
  Registry::rebuild_locked();
  return {};
}

void rebuild_interest() {
  std::lock_guard lock(Registry::mutex());
  Registry::rebuild_locked();
}

// Leaves `installed()` alone, so it does not use up the one permitted install. The old dispatcher
// goes back to the caller instead of being destroyed here under the lock.
std::shared_ptr<Dispatcher> swap_dispatcher_for_testing(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(Registry::mutex());
  auto old = std::move(Registry::owner());
  Registry::owner() = std::move(dispatcher);
  Registry::current().store(Registry::owner().get(), std::memory_order_release);
  Registry::rebuild_locked();
  return old;
}

bool Callsite::register_slow() const {
  std::lock_guard lock(Registry::mutex());
  // Two threads can both find the site unknown and come here. Without this second look under the
  // lock the later one would link the site again; if it were still the head, `next_` would point
  // to itself and the walk in `rebuild_locked` would never end.
  if (interest_.load(std::memory_order_relaxed) == kUnknown) {
    next_ = Registry::head();
    Registry::head() = this;
    interest_.store(
        Registry::interest_of(*this, Registry::current().load(std::memory_order_acquire)),
        std::memory_order_relaxed);
  }
  return interest_.load(std::memory_order_relaxed) > kRegistered;
}

namespace detail {

// Text with nothing to escape is appended in one piece; otherwise it goes byte by byte. Bytes from
// 0x80 up count as plain, so UTF-8 passes through unchanged.
void write_quoted(Buffer& out, std::string_view text) {
  out.push_back('"');
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; };
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
    out.push_back('"');
    return;
  }
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void format_fields(Buffer& out, std::span<const FieldRef> fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(f.name);
    out.push_back('=');
    f.write(out, f.value);
  }
}

namespace {

// Keeps a writer that logs from re-entering the facility on the same thread (and deadlocking
// on its own lock): the nested event is dropped.
thread_local bool t_in_emit = false;

// Clearing the buffer keeps its capacity, so a thread's later lines can reuse the memory of
// earlier ones.
Buffer& line_buffer() {
  thread_local Buffer buffer;
  return buffer;
}

// Messages may hold line feeds; the line format keeps one event per line.
void append_message(Buffer& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out.append(std::string_view("\\n"));
    } else if (c == '\r') {
      out.append(std::string_view("\\r"));
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void emit(const Callsite& site, fmt::string_view format, fmt::format_args args,
          std::span<const FieldRef> fields) noexcept {
  if (t_in_emit) return;
  const Dispatcher* d = Registry::current().load(std::memory_order_acquire);
  if (d == nullptr) return;
  std::uint8_t mask = site.outputs();
  // The site's interest may have changed since the caller's `enabled()` check, so the mask is read
  // again and can be empty by now.
  if (mask == 0) return;
  // Raised before formatting, so that an argument whose formatter logs cannot clear the shared
  // buffer in the middle of this line.
  t_in_emit = true;
  Buffer& out = line_buffer();
  out.clear();
  try {
    write_timestamp(out, d->clock()());
    out.push_back(' ');
    out.append(level_column(site.level()));
    out.push_back(' ');
    Span::write_current(out);
    out.append(site.target());
    out.append(std::string_view(": "));
    auto message_start = out.size();
    fmt::vformat_to(std::back_inserter(out), format, args);
    if (std::string_view(out.data() + message_start, out.size() - message_start)
            .find_first_of("\r\n") != std::string_view::npos) {
      // Escaping makes the text longer ("a\nb" grows from three bytes to four), so the message is
      // copied out and written again from `message_start`. Messages without line breaks skip the
      // copy.
      std::string message(out.data() + message_start, out.size() - message_start);
      out.resize(message_start);
      append_message(out, message);
    }
    if (!fields.empty()) {
      out.push_back(' ');
      format_fields(out, fields);
    }
    out.push_back('\n');
  } catch (...) {
    // A bad format string or a failing formatter: the event is lost, not the thread.
    t_in_emit = false;
    return;
  }
  // Writers run only after the whole line has been built, so a formatting failure never hands them
  // a partial one.
  std::string_view line(out.data(), out.size());
  const auto& outs = d->outputs();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if ((mask & (1u << i)) && outs[i].writer) outs[i].writer->write(line);
  }
  t_in_emit = false;
}

}  // namespace detail

std::chrono::system_clock::time_point clock_now() {
  const Dispatcher* d = Registry::current().load(std::memory_order_acquire);
  return d ? d->clock()() : std::chrono::system_clock::now();
}

namespace {
thread_local const Span* t_current_span = nullptr;
}

void write_civil_time(char* buf, std::int64_t secs);

void Span::enter(std::string_view name, std::span<const detail::FieldRef> fields) {
  // Filling the optional is also what marks the span as entered: the destructor calls `leave` only
  // when it holds a text.
  std::string& text = text_.emplace(name);
  if (!fields.empty()) {
    Buffer b;
    detail::format_fields(b, fields);
    text.push_back('{');
    text.append(b.data(), b.size());
    text.push_back('}');
  }
  parent_ = t_current_span;
  t_current_span = this;
}

void Span::leave() {
  // Needs the reverse order of ending. If an outer span ended before its inner one, the inner
  // one's `leave` would make the ended outer span current again.
  t_current_span = parent_;
}

// Recurses to the outermost span before writing anything, so a span "stream" inside "conn" gives
// "conn:stream:".
void Span::write_chain(Buffer& out, const Span* span) {
  if (span == nullptr) return;
  write_chain(out, span->parent_);
  out.append(*span->text_);
  out.push_back(':');
}

void Span::write_current(Buffer& out) {
  if (t_current_span == nullptr) return;
  write_chain(out, t_current_span);
  out.push_back(' ');
}

void write_timestamp(Buffer& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Rounds down for times before the epoch too, which keeps the fraction non-negative: -1
  // microsecond gives second -1 and fraction 999999.
  std::int64_t secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  auto frac = static_cast<std::int64_t>(us - secs * 1000000);
  // Events come many to a second: the date and time of day are worked out once per second.
  thread_local std::int64_t cached_secs = std::numeric_limits<std::int64_t>::min();
  thread_local char cached[20];
  // Fills the digits from the right and pads with zeros: 123 in width 6 is "000123".
  auto put = [](char* buf, int pos, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      buf[pos + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // The cache starts at the smallest int64, which no converted time reaches, so a thread's first
  // call fills it.
  if (secs != cached_secs) {
    write_civil_time(cached, secs);
    cached_secs = secs;
  }
  char buf[27];
  std::memcpy(buf, cached, 19);
  buf[19] = '.';
  put(buf, 20, frac, 6);
  buf[26] = 'Z';
  out.append(std::string_view(buf, 27));
}

// "YYYY-MM-DDTHH:MM:SS" of `secs` since the epoch, proleptic Gregorian, into buf[0..19).
void write_civil_time(char* buf, std::int64_t secs) {
  // Rounds down as well: second -1 is day -1 with 86399 seconds of day, 1969-12-31T23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t sod = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day at the end of a year. An era is 400
  // such years, always 146097 days.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 of the epoch arrives here with year 1969 and `doy` 306,
  // giving `mp` 10, day 1 and month 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the previous calendar year,
  // so 1969 becomes 1970 in that example.
  if (m <= 2) ++y;
  auto put = [&](int pos, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      buf[pos + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, y, 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, sod / 3600, 2);
  buf[13] = ':';
  put(14, sod / 60 % 60, 2);
  buf[16] = ':';
  put(17, sod % 60, 2);
}

}  // namespace base::log
