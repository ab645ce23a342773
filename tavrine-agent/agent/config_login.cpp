// The login-target operations on the controller section, the configuration summary and the
// error type of the configuration operations.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::config {
namespace {

std::string_view trim(std::string_view s) {
  return tavrine_controller_api::ip::trim(s);
}

// Creates the section on first use. The reference points into the config and ends with the section
// if that is reset.
ControllerConfig& controller_section(AgentConfig& config) {
  if (!config.controller) config.controller.emplace();
  return *config.controller;
}

// Controller and issuer URLs are plain texts in the file; mask what parses as credentials, and
// fall back to the textual mask for what does not parse.
std::string masked_url_text(std::string_view text) {
  auto url = base::Url::parse(text);
  if (url) return network::credentials::mask_url_credentials(*url);
  return network::credentials::redact_url_credentials(text);
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions; time 0 gives
// 1970-01-01T00:00:00Z. gmtime_r fills the local struct instead of a buffer shared between
// threads.
std::string rfc3339_utc_seconds(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An unset value becomes null, so the key still appears in the JSON.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

ConfigError ConfigError::parse_error(std::string reason) {
  return ConfigError{Kind::ConfigParseError, {std::move(reason)}};
}

// The outermost context comes first and the root cause last; to_string joins them in that order.
ConfigError ConfigError::other(std::vector<std::string> chain) {
  return ConfigError{Kind::Other, std::move(chain)};
}

// Gives the first link alone, prefixed for parse errors; an empty chain counts as an empty first
// link.
std::string ConfigError::message() const {
  std::string first = chain.empty() ? std::string() : chain.front();
  if (kind == Kind::ConfigParseError) return "Configuration parse error: " + first;
  return first;
}

std::string ConfigError::to_string() const {
  std::string out = message();
  // Starts at 1 because message() has already supplied link 0: {"a", "b", "c"} reads "a: b: c".
  for (std::size_t i = 1; i < chain.size(); ++i) out += ": " + chain[i];
  return out;
}

std::string AgentConfig::controller_url() const {
  if (controller && controller->url) return *controller->url;
  return std::string(kDefaultControllerUrl);
}

// Compares each value the target sets with the one in effect, which is the stored value or else
// the default. Naming the default controller while none is stored is thus no change, and unset
// target values are ignored. The comparison is by exact text, so a trailing slash makes a
// difference.
bool login_target_changed(const LoginTarget& target, const AgentConfig& config) {
  const ControllerConfig* c = config.controller ? &*config.controller : nullptr;
  // Picks the field through a member pointer, so all three comparisons share one fallback rule.
  // The returned view points into the config or at the default and is used before either can
  // change.
  auto effective = [&](const std::optional<std::string> ControllerConfig::*field,
                       std::string_view fallback) {
    if (c && (c->*field)) return std::string_view(*(c->*field));
    return fallback;
  };
  if (target.controller_url &&
      *target.controller_url != effective(&ControllerConfig::url, kDefaultControllerUrl)) {
    return true;
  }
  if (target.auth_url &&
      *target.auth_url != effective(&ControllerConfig::auth_url, kDefaultAuthUrl))
    return true;
  if (target.auth_client_id &&
      *target.auth_client_id !=
          effective(&ControllerConfig::auth_client_id, kDefaultAuthClientId)) {
    return true;
  }
  return false;
}

void AgentConfig::set_login_target(const LoginTarget& target) {
  // Returns before controller_section would create a section for nothing.
  if (target.empty()) return;
  ControllerConfig& c = controller_section(*this);
  if (target.controller_url) c.url = *target.controller_url;
  if (target.auth_url) c.auth_url = *target.auth_url;
  if (target.auth_client_id) c.auth_client_id = *target.auth_client_id;
}

// Removes the secret, the shown email and the status but keeps the URLs and the client id, so the
// next login goes to the same target. Afterwards a controller section exists on both paths.
void AgentConfig::clear_login_credentials() {
  if (!controller) {
    controller.emplace();
    return;
  }
  controller->shared_secret.reset();  // SecretString wipes its bytes as it goes
  controller->display_login_email.reset();
  controller->status = ControllerConnectionStatus{};
}

void AgentConfig::apply_login_target(const LoginTarget& target) {
  // Must be computed before the target is stored: afterwards the config holds the target's values
  // and the comparison would find no difference.
  bool changed = login_target_changed(target, *this);
  set_login_target(target);
  if (!changed) return;
  clear_login_credentials();
  // Reached only on a real change of target. Networks with the "controller" scheme, the ones the
  // summary reports as controller-managed, go with the old login; networks under other schemes
  // stay.
  std::erase_if(network, [](const auto& entry) { return entry.first.scheme() == "controller"; });
}

void AgentConfig::set_connection_status(ControllerConnectionStatus status) {
  controller_section(*this).status = std::move(status);
}

std::expected<std::string, std::string> parse_login_url(std::string_view value,
                                                        std::string_view label, bool normalise) {
  std::string_view trimmed = trim(value);
  auto url = base::Url::parse(trimmed);
  if (!url)
    return std::unexpected(fmt::format("{} is not a URL: {}", label, base::to_string(url.error())));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(fmt::format("{} must use http or https", label));
  }
  if (url->hostname().empty()) return std::unexpected(fmt::format("{} must include a host", label));
  if (!normalise) return std::string(trimmed);
  // A view into url, which lives until the return copies the text. Every trailing slash goes, so
  // spellings that differ just in those compare equal in login_target_changed.
  std::string_view href = url->href();
  while (href.ends_with('/')) href.remove_suffix(1);
  return std::string(href);
}

// Checks the inputs in order and returns the first error. An input that is not given stays unset
// in the target, which set_login_target reads as "keep the stored value".
std::expected<LoginTarget, std::string> resolve_login_target(
    std::optional<std::string_view> controller_url, std::optional<std::string_view> auth_url,
    std::optional<std::string_view> auth_client_id) {
  LoginTarget target;
  if (controller_url) {
    auto u = parse_login_url(*controller_url, "controller", true);
    if (!u) return std::unexpected(u.error());
    target.controller_url = std::move(*u);
  }
  if (auth_url) {
    auto u = parse_login_url(*auth_url, "auth-url", false);
    if (!u) return std::unexpected(u.error());
    target.auth_url = std::move(*u);
  }
  if (auth_client_id) {
    std::string_view id = trim(*auth_client_id);
    // A blank id counts as not given. Together with an auth URL it then fails the pair check
    // below.
    if (!id.empty()) target.auth_client_id = std::string(id);
  }
  // An issuer and its client id belong together, so one without the other is refused; a controller
  // URL alone passes.
  if (target.auth_url.has_value() != target.auth_client_id.has_value()) {
    return std::unexpected(std::string("auth-url and auth-client-id must be provided together"));
  }
  return target;
}

// Reports secrets and tokens only as present or not, and masks credentials in URLs. Defaults are
// filled in for port mapping, DNS, notifications and the fields of an existing controller section;
// mtu, udp_port and auto_connect stay unset, so a reader can tell they were not configured.
ConfigSummary AgentConfig::config_summary(const std::filesystem::path& config_path) const {
  ConfigSummary s;
  s.config_path = config_path.string();
  struct stat st {};
  // Any stat failure reads as "not present" and leaves the time unset.
  if (::stat(known_networks_path(config_path).c_str(), &st) == 0) {
    s.known_networks_present = true;
    s.known_networks_modified = rfc3339_utc_seconds(st.st_mtime);
  }
  s.identity.public_key = identity.pk.to_string();
  s.identity.pow = identity.pow;
  s.mtu = mtu;
  s.udp_port = udp_port;
  s.auto_connect = auto_connect;
  // The default list stands in for an unset value only; an empty list in the config gives an empty
  // list here.
  for (auto p : portmapping.value_or(default_portmapping())) {
    switch (p) {
      case PortmappingProtocol::Pcp:
        s.portmapping.push_back("PCP");
        break;
      case PortmappingProtocol::NatPmp:
        s.portmapping.push_back("NATPMP");
        break;
      case PortmappingProtocol::Upnp:
        s.portmapping.push_back("UPNP");
        break;
    }
  }
  // Both values are settled so that a missing section and a missing key mean the same: DNS is not
  // disabled and notifications are on.
  s.dns_disabled = dns && dns->disabled.value_or(false);
  s.ui_notifications_enabled = !ui || ui->notifications_enabled.value_or(true);
  // Without a section the summary has no controller, even though controller_url() would still
  // return the default.
  if (controller) {
    ConfigSummary::Controller c;
    c.url = masked_url_text(controller->url.value_or(std::string(kDefaultControllerUrl)));
    c.auth_url = masked_url_text(controller->auth_url.value_or(std::string(kDefaultAuthUrl)));
    c.auth_client_id = controller->auth_client_id.value_or(std::string(kDefaultAuthClientId));
    c.display_login_email = controller->display_login_email;
    c.shared_secret_present = controller->shared_secret.has_value();
    s.controller = std::move(c);
  }
  s.bundle.token_present = bundle && bundle->token.has_value();
  for (const auto& [url, net] : network) {
    ConfigSummary::Network n;
    // The map key can carry credentials as well, so it is masked like the controller URLs.
    n.url = network::credentials::mask_url_credentials(url);
    n.disabled = net.disabled;
    n.name = net.name;
    n.controller_managed = url.scheme() == "controller";
    if (net.dns_disabled_reason) n.dns_disabled = net.dns_disabled_reason->to_string();
    s.networks.push_back(std::move(n));
  }
  return s;
}

// ordered_json keeps the keys in the order they are added here, so the text is stable for people
// and for comparisons. Unset values and a missing controller appear as null.
std::string ConfigSummary::to_json() const {
  nlohmann::ordered_json j;
  j["config_path"] = config_path;
  j["known_networks_present"] = known_networks_present;
  j["known_networks_modified"] = opt(known_networks_modified);
  j["identity"] = {{"public_key", identity.public_key}, {"pow", opt(identity.pow)}};
  j["mtu"] = opt(mtu);
  j["udp_port"] = opt(udp_port);
  j["auto_connect"] = opt(auto_connect);
  j["portmapping"] = portmapping;
  j["dns_disabled"] = dns_disabled;
  j["ui_notifications_enabled"] = ui_notifications_enabled;
  if (controller) {
    j["controller"] = {{"url", controller->url},
                       {"auth_url", controller->auth_url},
                       {"auth_client_id", controller->auth_client_id},
                       {"display_login_email", opt(controller->display_login_email)},
                       {"shared_secret_present", controller->shared_secret_present}};
  } else {
    j["controller"] = nullptr;
  }
  j["bundle"] = {{"token_present", bundle.token_present}};
  // Set to an array explicitly, so that a config without networks gives [] and not null.
  j["networks"] = nlohmann::ordered_json::array();
  for (const auto& n : networks) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // each push adds one object.
    j["networks"].push_back({{"url", n.url},
                             {"disabled", n.disabled},
                             {"name", opt(n.name)},
                             {"controller_managed", n.controller_managed},
                             {"dns_disabled", opt(n.dns_disabled)}});
  }
  return j.dump(2);
}

}  // namespace tavrine_agent::agent::config
