/*
 * Turns text into a checked https URL and renders it in the forms used for connecting and for
 * display. Since parse is the only public way to build one from text, the renderers need no checks
 * of their own.
 */
#include "tavrine-p2p-proto/node/node.hpp"

#include <fmt/format.h>

namespace tavrine_p2p_proto::node {

std::string_view to_string(SuperPeerUrlError error) {
  switch (error) {
    case SuperPeerUrlError::InvalidUrl:
      return "Invalid url";
    case SuperPeerUrlError::WrongScheme:
      return "Scheme must be https";
    case SuperPeerUrlError::MissingHost:
      return "Missing host";
  }
  return "Invalid url";
}

std::expected<SuperPeerUrl, SuperPeerUrlError> SuperPeerUrl::parse(std::string_view text) {
  auto url = base::Url::parse(text);
  // The order decides the error: text that does not parse is InvalidUrl, whatever its scheme.
  if (!url) return std::unexpected(SuperPeerUrlError::InvalidUrl);
  if (url->scheme() != "https") return std::unexpected(SuperPeerUrlError::WrongScheme);
  // https is special: its host can never be empty once parsed, but keep the check explicit.
  if (url->hostname().empty()) return std::unexpected(SuperPeerUrlError::MissingHost);
  return SuperPeerUrl(std::move(*url));
}

std::string SuperPeerUrl::authority() const {
  // An IPv6 hostname keeps its brackets, so ":port" can be appended without ambiguity.
  std::string host(url_.hostname());
  if (port() == 443) return host;
  return fmt::format("{}:{}", host, port());
}

std::string SuperPeerUrl::redacted() const {
  if (!url_.has_credentials()) return std::string(url_.href());
  // Works on a copy, because the stored URL must keep its credentials for connecting.
  base::Url clean = url_;
  clean.set_username("");
  clean.set_password("");
  return std::string(clean.href());
}

std::string SuperPeerUrl::host_port() const {
  return fmt::format("{}:{}", url_.hostname(), port());
}

}  // namespace tavrine_p2p_proto::node
