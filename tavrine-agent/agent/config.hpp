// The agent configuration `config.toml`: its record, its reader and writer, loading (or generating
// a new node identity when the file is missing), atomic saving, the login-target operations and
// the configuration summary of support bundles.
//
// Everything here is a plain function of its input except load, save and the summary, which are
// blocking file operations for a blocking thread or a synchronous command. Nothing locks; the
// agent core owns the one AgentConfig and saves it after each change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/agent/config_secret.hpp"
#include "tavrine-agent/network/network.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::config {

// Built-in stand-ins for absent controller values.
inline constexpr std::string_view kDefaultControllerUrl = "https://controller.tavrine.net/api";
inline constexpr std::string_view kDefaultAuthUrl = "https://login.tavrine.net/";
inline constexpr std::string_view kDefaultAuthClientId = "Tv8kQ2mZ7rLx4NpW9cJd3HsB6fYg1KtE5uVa0RzX";

enum class PortmappingProtocol { Upnp, Pcp, NatPmp };

// "upnp", "pcp", "nat_pmp".
std::string_view portmapping_file_name(PortmappingProtocol p);
// "UPnP", "PCP", "NAT-PMP".
std::string_view portmapping_display_name(PortmappingProtocol p);
// A file name to its protocol; anything else fails with "unknown variant `{}`, expected one of
// `upnp`, `pcp`, `nat_pmp`".
std::expected<PortmappingProtocol, std::string> visit_portmapping_protocol(std::string_view name);
// The list the node uses when the file names none: PCP, NAT-PMP, UPnP.
std::vector<PortmappingProtocol> default_portmapping();

// The controller connection as the driver last saw it; runtime only, never in the file.
struct ControllerConnectionStatus {
  enum class Kind { NoLogin, Connected, Disconnected, Error };
  Kind kind = Kind::NoLogin;
  std::string error;  // for Error
  friend bool operator==(const ControllerConnectionStatus&,
                         const ControllerConnectionStatus&) = default;
};

struct ControllerConfig {
  std::optional<std::string> url;
  std::optional<std::string> auth_url;
  std::optional<std::string> auth_client_id;
  std::optional<std::string> display_login_email;
  std::optional<SecretString> shared_secret;
  ControllerConnectionStatus status;
};

struct UiConfig {
  std::optional<bool> notifications_enabled;
};

struct DnsConfig {
  std::optional<bool> disabled;
};

struct BundleConfig {
  std::optional<SecretString> token;
};

struct LoginTarget {
  std::optional<std::string> controller_url;
  std::optional<std::string> auth_url;
  std::optional<std::string> auth_client_id;
  bool empty() const { return !controller_url && !auth_url && !auth_client_id; }
};

// A reader error: a message and the 1-based position of the offending value (0 when unknown).
// Shown as "{message} at line {line}, column {column}".
struct TomlReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string to_string() const;
};

// The failure of a configuration operation, shown as the context, ": " and each cause in turn.
struct ConfigError {
  enum class Kind {
    ConfigParseError,  // "Configuration parse error: " and the reason
    Other,             // a general error with its context chain
  };
  Kind kind = Kind::Other;
  std::vector<std::string> chain;  // outermost context first; for ConfigParseError the reason

  static ConfigError parse_error(std::string reason);
  static ConfigError other(std::vector<std::string> chain);
  // The outermost text alone ("Configuration parse error: ..." or the context).
  std::string message() const;
  // The whole chain joined by ": ".
  std::string to_string() const;
};

struct ConfigSummary;

struct AgentConfig {
  tavrine_p2p_proto::identity::Identity identity;
  // Keyed by the URL without credentials, in byte order of its text.
  std::map<base::Url, network::Network> network;
  std::optional<std::uint16_t> mtu;
  std::optional<bool> auto_connect;
  std::optional<std::vector<PortmappingProtocol>> portmapping;
  std::optional<DnsConfig> dns;
  std::optional<UiConfig> ui;
  std::optional<ControllerConfig> controller;
  std::optional<BundleConfig> bundle;
  std::optional<std::uint16_t> udp_port;
  // Legacy keys: read so that old files load, warned about at load, never written.
  std::optional<std::vector<std::string>> ignored_physical_routes;
  std::optional<std::vector<std::string>> super_peers;

  explicit AgentConfig(tavrine_p2p_proto::identity::Identity id) : identity(std::move(id)) {}

  // Reads the record from TOML text. Syntax errors are the TOML reader's; the record's own
  // errors carry the texts of the file format and the position of the offending value.
  static std::expected<AgentConfig, TomlReadError> deserialize(std::string_view text);
  // The file text in the fixed layout. Fails only when a stored full network URL no longer parses
  // (the URL parser's reason).
  std::expected<std::string, std::string> serialize() const;

  // Loads `path`, or generates a new identity and saves a new file when there is none. A 0-byte
  // file is refused (never silently replaced by a new identity) and left as it is.
  static std::expected<AgentConfig, ConfigError> load_or_generate(
      const std::filesystem::path& path);
  static std::expected<AgentConfig, ConfigError> load(const std::filesystem::path& path);
  // Atomically replaces `path` with the serialized record. The file is created with mode 0600
  // (it always holds the secret key), or with an administrator's stricter existing mode. A failed
  // save leaves the previous file intact.
  std::expected<void, ConfigError> save(const std::filesystem::path& path) const;

  // The controller section's url, else the built-in default.
  std::string controller_url() const;
  void set_login_target(const LoginTarget& target);
  void clear_login_credentials();
  // Compare, set, and on a change clear the credentials and drop every controller:// network.
  void apply_login_target(const LoginTarget& target);
  void set_connection_status(ControllerConnectionStatus status);

  ConfigSummary config_summary(const std::filesystem::path& config_path) const;
};

bool login_target_changed(const LoginTarget& target, const AgentConfig& config);

// Checks the login options; the first failure's text is the error.
std::expected<LoginTarget, std::string> resolve_login_target(
    std::optional<std::string_view> controller_url, std::optional<std::string_view> auth_url,
    std::optional<std::string_view> auth_client_id);
std::expected<std::string, std::string> parse_login_url(std::string_view value,
                                                        std::string_view label, bool normalise);

struct ConfigSummary {
  struct Identity {
    std::string public_key;
    std::optional<std::uint64_t> pow;
  };
  struct Controller {
    std::string url;       // credentials masked
    std::string auth_url;  // credentials masked
    std::string auth_client_id;
    std::optional<std::string> display_login_email;
    bool shared_secret_present = false;
  };
  struct Bundle {
    bool token_present = false;
  };
  struct Network {
    std::string url;  // credentials masked
    bool disabled = false;
    std::optional<std::string> name;
    bool controller_managed = false;
    std::optional<std::string> dns_disabled;
  };

  std::string config_path;
  bool known_networks_present = false;
  std::optional<std::string> known_networks_modified;  // RFC 3339, UTC, whole seconds, "Z"
  Identity identity;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint16_t> udp_port;
  std::optional<bool> auto_connect;
  std::vector<std::string> portmapping;  // "PCP", "NATPMP", "UPNP"
  bool dns_disabled = false;
  bool ui_notifications_enabled = true;
  std::optional<Controller> controller;
  Bundle bundle;
  std::vector<Network> networks;

  // The JSON object of a bundle manifest's configuration section; absent values are null.
  std::string to_json() const;
};

// The file beside the configuration that holds the last-known network definitions.
std::filesystem::path known_networks_path(const std::filesystem::path& config_path);

// Writes `bytes` to a temporary file in the target's folder (created with `mode`), flushes it,
// renames it over the target and flushes the folder. The target is never left partly written;
// on failure the temporary file is removed.
std::expected<void, ConfigError> atomic_replace_file(const std::filesystem::path& target,
                                                     std::string_view bytes, unsigned mode);

}  // namespace tavrine_agent::agent::config
