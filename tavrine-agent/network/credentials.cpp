#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::network::credentials {
namespace {

// Masks between "://" and the last "@" of `part` (the authority, or the whole rest).
std::string mask_through_last_at(std::string_view text, std::size_t start, std::string_view part) {
  std::size_t at = part.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "****@";
  out += text.substr(start + at + 1);
  return out;
}

// For texts that are no URL. A raw "/", "?" or "#" inside a password would end the authority
// early, so when the authority holds no "@" any later "@" is taken as the end of credentials:
// junk is better shown short than a password shown at all.
std::string redact_text(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  if (authority.find('@') != std::string_view::npos)
    return mask_through_last_at(text, start, authority);
  return mask_through_last_at(text, start, text.substr(start));
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return redact_text(text);
  // The parser decides what is user info; an "@" it reads as part of the path stays.
  if (!url->has_credentials()) return std::string(text);
  base::Url bare = *url;
  bare.set_username("");
  bare.set_password("");
  std::string_view href = bare.href();
  std::size_t sep = href.find("://");
  if (sep == std::string_view::npos) return std::string(href);
  std::string out(href.substr(0, sep + 3));
  out += "****@";
  out += href.substr(sep + 3);
  return out;
}

std::pair<base::Url, std::optional<agent::config::SecretString>> url_without_credentials(
    base::Url url) {
  if (!url.has_credentials()) return {std::move(url), std::nullopt};
  agent::config::SecretString full(url.href());
  url.set_username("");
  url.set_password("");
  return {std::move(url), std::move(full)};
}

std::string mask_url_credentials(const base::Url& url) {
  if (!url.has_credentials()) return std::string(url.href());
  base::Url masked = url;
  masked.set_username("****");
  masked.set_password("****");
  return std::string(masked.href());
}

}  // namespace tavrine_agent::network::credentials
