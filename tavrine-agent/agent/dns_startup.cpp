/*
 * Removes a leftover policy rule and, if there was one, refreshes the system's DNS policies and
 * then runs the flush program. The two later steps run one after the other as blocking jobs, and
 * the first failure ends the sequence with its text. Each job's result has two layers: the outer
 * one tells whether the job itself ran, the inner one what the platform call reported. The helpers
 * turn the program's exit code and error output into readable text for the last message.
 */
#include "tavrine-agent/agent/dns_startup.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "runtime/core.hpp"

namespace tavrine_agent::agent {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent::dns::windows";

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // A continuation byte has the form 10xxxxxx. The bounds check makes input cut off in
  // mid-sequence count as an invalid prefix.
  auto cont = [&](std::size_t k) {
    return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    // Zero marks a byte that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    std::size_t ok = len ? 1 : 0;
    if (len > 1) {
      unsigned b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0u;
      unsigned lo = 0x80, hi = 0xBF;
      // These four lead bytes narrow the range of the second byte. E0 and F0 would otherwise admit
      // overlong forms, ED surrogates, and F4 values above U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (i + 1 < in.size() && b1 >= lo && b1 <= hi) {
        ok = 2;
        while (ok < len && cont(i + ok)) ++ok;
      }
    }
    if (len && ok == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips the whole valid prefix, so E2 82 41 gives one replacement and then the letter A.
      // When not even the lead byte is valid, one byte must still be skipped or the loop would not
      // advance.
      i += ok ? ok : 1;
    }
  }
  return out;
}

}  // namespace

std::string exit_status_text(int code) {
  // The cast keeps the 32 bits, so -1073741510 prints as 0xc000013a.
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

runtime::Task<std::expected<void, std::string>> clean_unclean_dns_startup_state(
    std::shared_ptr<components::DnsPlatform> platform) {
  auto removed = platform->remove_nrpt_rule();
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // False means that no rule was found, so there is nothing to refresh or flush.
  if (!*removed) co_return std::expected<void, std::string>{};

  // Each job is named before it is awaited: GCC 12 destroys the captures of a lambda built
  // inside a co_await expression twice, and these captures own the platform.
  BASE_LOG_TRACE(kLog, "Refreshing DNS policies");
  // The lambda holds its own share of the platform, which keeps it alive while the job runs on
  // another thread.
  auto refresh = runtime::spawn_blocking([platform] { return platform->refresh_group_policy(); });
  auto refreshed = co_await std::move(refresh);
  if (!refreshed)
    co_return std::unexpected(
        fmt::format("DNS policy refresh task failed: {}", refreshed.error().message()));
  if (!*refreshed) co_return std::unexpected(std::move(refreshed->error()));

  BASE_LOG_TRACE(kLog, "Flushing DNS caches on Windows");
  auto flush = runtime::spawn_blocking([platform] { return platform->run_flush_program(); });
  auto flushed = co_await std::move(flush);
  if (!flushed)
    co_return std::unexpected(
        fmt::format("Failed to spawn ipconfig: {}", flushed.error().message()));
  if (!*flushed)
    co_return std::unexpected(fmt::format("Failed to spawn ipconfig: {}", flushed->error()));
  // The first dereference takes the job's result, the second the platform's. Both were checked
  // above.
  const auto& out = **flushed;
  if (out.exit_code != 0)
    co_return std::unexpected(fmt::format("ipconfig /flushdns failed with status {}: {}",
                                          exit_status_text(out.exit_code),
                                          utf8_lossy(out.stderr_text)));
  BASE_LOG_TRACE(kLog, "ipconfig /flushdns completed successfully");
  BASE_LOG_TRACE(kLog, "DNS cache flush successful");
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrine_agent::agent
