/*
 * Forwards each event to one process-wide sink, held in an atomic pointer that is never null.
 * Until a test swaps it, events go to stderr.
 */
#include "tavrine-p2p-proto/log.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace tavrine_p2p_proto::log {
namespace {

void default_sink(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) {
  // Levels grow from Error to Trace, so a greater value is less severe: Debug and Trace are
  // dropped.
  if (level > Level::Info) return;
  static constexpr const char* kNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{} {}: {}", kNames[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<Sink> current{&default_sink};

}  // namespace

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  current.load(std::memory_order_acquire)(level, target, message, fields);
}

Sink set_sink(Sink sink) {
  // Null is replaced before the exchange, so event can call the pointer unchecked.
  return current.exchange(sink ? sink : &default_sink, std::memory_order_acq_rel);
}

}  // namespace tavrine_p2p_proto::log
