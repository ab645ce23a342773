#include "tavrine-p2p-proto/node/node.hpp"

#include <fmt/format.h>

#include "tavrine-p2p-proto/log.hpp"

namespace tavrine_p2p_proto::node {
namespace {
constexpr const char* kLogTarget = "tavrine_p2p_proto::node";
}

std::string_view to_string(SuperPeerUrlError error) {
  switch (error) {
    case SuperPeerUrlError::InvalidUrl: return "Invalid url";
    case SuperPeerUrlError::WrongScheme: return "Scheme must be https";
    case SuperPeerUrlError::MissingHost: return "Missing host";
  }
  return "Invalid url";
}

std::expected<SuperPeerUrl, SuperPeerUrlError> SuperPeerUrl::parse(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(SuperPeerUrlError::InvalidUrl);
  if (url->scheme() != "https") return std::unexpected(SuperPeerUrlError::WrongScheme);
  // https is special: its host can never be empty once parsed, but keep the check explicit.
  if (url->hostname().empty()) return std::unexpected(SuperPeerUrlError::MissingHost);
  return SuperPeerUrl(std::move(*url));
}

std::string SuperPeerUrl::authority() const {
  std::string host(url_.hostname());
  if (port() == 443) return host;
  return fmt::format("{}:{}", host, port());
}

std::string SuperPeerUrl::host_port() const {
  return fmt::format("{}:{}", url_.hostname(), port());
}

void Housekeeping::poll(TimePoint now) {
  if (!deadline_ || now < *deadline_) return;
  deadline_.reset();
  log::trace(kLogTarget, "timeout", {{"timer", "Housekeeping"}});
  log::trace(kLogTarget, "Start housekeeping");
  log::trace(kLogTarget, "Finished housekeeping");
  deadline_ = now + kPeriod;
}

}  // namespace tavrine_p2p_proto::node
