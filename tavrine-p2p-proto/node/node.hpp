// Super-peer URLs and the endpoint's housekeeping timer.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace tavrine_p2p_proto::node {

enum class SuperPeerUrlError { InvalidUrl, WrongScheme, MissingHost };

// "Invalid url", "Scheme must be https", "Missing host".
std::string_view to_string(SuperPeerUrlError error);

// A parsed URL known to use https and to have a host; its port is the explicit one or 443.
class SuperPeerUrl {
 public:
  // Parses by the WHATWG rules (the scheme is lower-cased, a default port dropped) and keeps the
  // whole URL, path, query and credentials included.
  static std::expected<SuperPeerUrl, SuperPeerUrlError> parse(std::string_view text);

  const base::Url& url() const { return url_; }
  // The normalised text form, credentials included: for connecting only, never for logs or
  // status output.
  std::string_view as_str() const { return url_.href(); }
  // The text to log or show: the normalised form without user name and password.
  std::string redacted() const;
  std::uint16_t port() const { return url_.port().value_or(443); }
  // "h", "h:8443", "1.2.3.4", "[2001:db8::1]", "[2001:db8::1]:8443": the port only when not 443.
  std::string authority() const;
  // The same, always with ":" and the port.
  std::string host_port() const;

  friend bool operator==(const SuperPeerUrl& a, const SuperPeerUrl& b) { return a.url_ == b.url_; }

 private:
  explicit SuperPeerUrl(base::Url url) : url_(std::move(url)) {}
  base::Url url_;
};

// The endpoint's housekeeping timer: fires at its deadline and re-arms itself 5 s later.
class Housekeeping {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kPeriod{5};

  Housekeeping() = default;
  explicit Housekeeping(std::optional<TimePoint> deadline) : deadline_(deadline) {}

  std::optional<TimePoint> deadline() const { return deadline_; }
  // Does nothing before the deadline (or without one); at or after it, runs the housekeeping
  // and sets the deadline to now + 5 s.
  void poll(TimePoint now);

 private:
  std::optional<TimePoint> deadline_;
};

}  // namespace tavrine_p2p_proto::node

// Formats as the redacted text, so that a logged URL never carries its credentials.
template <>
struct fmt::formatter<tavrine_p2p_proto::node::SuperPeerUrl> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavrine_p2p_proto::node::SuperPeerUrl& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.redacted(), ctx);
  }
};
