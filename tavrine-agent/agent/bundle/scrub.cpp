/*
 * Collects the agent's secrets from its configuration and removes them from text on its way into a
 * bundle. build_bundle_scrubber has to run first; copy_file_scrubbed then feeds a file line by
 * line through redact_secrets to the sink.
 */
#include "tavrine-agent/agent/bundle/scrub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

// URL parts may be percent-encoded, and a log can show either spelling: "p%40ssword" is listed as
// it stands and as "p@ssword".
void add_url_part(SecretScrubber& s, std::string_view part) {
  if (part.empty()) return;
  s.add_secret(part);
  std::string decoded = base::percent_decode(part);
  if (decoded != part) s.add_secret(decoded);
}

}  // namespace

SecretScrubber build_bundle_scrubber(const config::AgentConfig& config) {
  SecretScrubber s;
  const auto& sk = config.identity.sk.bytes();
  s.add_secret_forms(sk);
  // The line above covers encodings of the raw key bytes; this one adds the hexadecimal text as a
  // secret of its own, with its own encoded forms.
  s.add_secret(base::hex_encode_lower(sk));
  if (config.controller && config.controller->shared_secret) {
    s.add_secret(config.controller->shared_secret->expose());
  }
  if (config.bundle && config.bundle->token) s.add_secret(config.bundle->token->expose());
  for (const auto& [key, net] : config.network) {
    if (!net.url_with_credentials) continue;
    auto url = base::Url::parse(net.url_with_credentials->expose());
    if (!url) continue;
    add_url_part(s, url->username());
    add_url_part(s, url->password());
  }
  return s;
}

// Makes one pass per secret, in list order. Longest first matters: if "abcdefgh" went before
// "abcdefghij", the tail "ij" would remain. Secrets must not be empty, or the search would never
// advance.
std::string redact_secrets(const SecretScrubber& scrubber, std::string text) {
  for (const auto& secret : scrubber.secrets()) {
    std::size_t at = text.find(secret);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
      out.append(text, from, at - from);
      out += kRedacted;
      from = at + secret.size();
      at = text.find(secret, from);
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::expected<void, IoError> copy_file_scrubbed(const std::filesystem::path& path,
                                                const std::function<bool(std::string_view)>& sink,
                                                const SecretScrubber& scrubber) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  Fd file(fd);
  char buf[8192];
  // Carries an unfinished line across reads, so a secret or a UTF-8 sequence cut at the 8192-byte
  // boundary is whole again before it is decoded and searched.
  std::string line;
  auto flush_line = [&]() -> std::expected<void, IoError> {
    if (line.empty()) return {};
    std::string out = redact_secrets(scrubber, base::utf8_lossy(line));
    line.clear();
    if (!sink(out))
      return std::unexpected(IoError{std::errc::io_error, "failed to write the archive entry"});
    return {};
  };
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (auto r = flush_line(); !r) return r;
    }
  }
  // The last line may lack a newline and is still waiting in `line`; without this call it would be
  // lost.
  return flush_line();
}

}  // namespace tavrine_agent::agent::bundle
