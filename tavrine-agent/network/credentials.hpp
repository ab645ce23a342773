// Keeping the user name and password of network URLs out of everything shown or used as a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.hpp"
#include "tavrine-agent/agent/config_secret.hpp"

namespace tavrine_agent::network::credentials {

// A URL text for logs and replies, with any credentials replaced by "****@". A text that parses
// as a URL is judged by the parser, so that `https:\\u:p@h` or a password holding a raw "/", "?"
// or "#" is masked too (the result is then the parser's normalised form); a text that does not
// parse is masked textually: everything between "://" and the last "@" of the authority, or,
// when the authority holds none, the last "@" of the rest (a password may hold "/", "?", "#").
std::string redact_url_credentials(std::string_view text);

// The URL with user name and password removed, and, when it carried either, its full text.
std::pair<base::Url, std::optional<agent::config::SecretString>> url_without_credentials(
    base::Url url);

// The URL's text, with user name and password each shown as "****" when it has credentials.
std::string mask_url_credentials(const base::Url& url);

}  // namespace tavrine_agent::network::credentials
