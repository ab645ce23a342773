#include "tavrine-agent/agent/bundle/scrub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL's percent-encoded user information decoded; the text itself when it holds no escape.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void add_url_part(SecretScrubber& s, std::string_view part) {
  if (part.empty()) return;
  s.add_secret(part);
  std::string decoded = percent_decoded(part);
  if (decoded != part) s.add_secret(decoded);
}

}  // namespace

SecretScrubber build_bundle_scrubber(const config::AgentConfig& config) {
  SecretScrubber s;
  const auto& sk = config.identity.sk.bytes();
  s.add_secret_forms(sk);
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

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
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
  std::string line;
  auto flush_line = [&]() -> std::expected<void, IoError> {
    if (line.empty()) return {};
    std::string out = redact_secrets(scrubber, utf8_lossy(line));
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
  return flush_line();
}

}  // namespace tavrine_agent::agent::bundle
