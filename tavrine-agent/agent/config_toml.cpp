// Reading and writing `config.toml`: the record, its sections and the network entries.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-p2p-proto/toml_reader.hpp"

namespace tavrine_agent::agent::config {
namespace {

namespace tr = tavrine_p2p_proto::toml_reader;
using tavrine_p2p_proto::identity::Identity;

std::unexpected<TomlReadError> fail(std::string message, const toml::node& at) {
  auto pos = tr::position_of(at);
  return std::unexpected(TomlReadError{std::move(message), pos.line, pos.column});
}

bool is_date_time(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// Tracks which keys of a record were read, for the "duplicate field" rule.
class Seen {
 public:
  std::expected<void, TomlReadError> mark(std::string_view key, const toml::node& at) {
    if (!keys_.insert(std::string(key)).second)
      return fail(fmt::format("duplicate field `{}`", key), at);
    return {};
  }

 private:
  std::set<std::string> keys_;
};

std::expected<std::string, TomlReadError> read_string(const toml::node& n) {
  if (!n.is_string())
    return fail(fmt::format("invalid type: {}, expected a string", tr::describe(n)), n);
  return std::string(*n.value<std::string_view>());
}

std::expected<bool, TomlReadError> read_bool(const toml::node& n) {
  if (!n.is_boolean())
    return fail(fmt::format("invalid type: {}, expected a boolean", tr::describe(n)), n);
  return *n.value<bool>();
}

std::expected<std::uint16_t, TomlReadError> read_u16(const toml::node& n) {
  if (!n.is_integer())
    return fail(fmt::format("invalid type: {}, expected u16", tr::describe(n)), n);
  std::int64_t v = *n.value<std::int64_t>();
  if (v < 0 || v > 65535)
    return fail(fmt::format("invalid value: {}, expected u16", tr::describe(n)), n);
  return static_cast<std::uint16_t>(v);
}

std::expected<std::vector<std::string>, TomlReadError> read_string_list(const toml::node& n) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr)
    return fail(fmt::format("invalid type: {}, expected a sequence", tr::describe(n)), n);
  std::vector<std::string> out;
  for (const toml::node& e : *arr) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<PortmappingProtocol>, TomlReadError> read_portmapping(
    const toml::node& n) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr)
    return fail(fmt::format("invalid type: {}, expected a sequence", tr::describe(n)), n);
  std::vector<PortmappingProtocol> out;
  for (const toml::node& e : *arr) {
    if (e.is_table()) return fail("invalid type: table, expected a port-mapping protocol name", e);
    if (!e.is_string()) return fail("wanted string or table", e);
    auto p = visit_portmapping_protocol(*e.value<std::string_view>());
    if (!p) return fail(p.error(), e);
    out.push_back(*p);
  }
  return out;
}

// The table of a section, or the section's type error. A date-time reads as a record without
// keys, which a section of optional keys accepts as empty.
std::expected<std::vector<std::pair<std::string_view, const toml::node*>>, TomlReadError>
section_entries(const toml::node& n, std::string_view record) {
  if (is_date_time(n)) return std::vector<std::pair<std::string_view, const toml::node*>>{};
  const toml::table* t = n.as_table();
  if (t == nullptr) {
    return fail(fmt::format("invalid type: {}, expected struct {}", tr::describe(n), record), n);
  }
  return tr::entries_in_order(*t);
}

std::expected<SecretString, TomlReadError> read_secret(const toml::node& n) {
  if (!n.is_string())
    return fail(fmt::format("invalid type: {}, expected a string", tr::describe(n)), n);
  return SecretString(*n.value<std::string_view>());
}

std::expected<ControllerConfig, TomlReadError> read_controller(const toml::node& n) {
  auto entries = section_entries(n, "ControllerConfig");
  if (!entries) return std::unexpected(entries.error());
  ControllerConfig c;
  Seen seen;
  for (auto [key, v] : *entries) {
    std::optional<std::string>* slot = nullptr;
    if (key == "url")
      slot = &c.url;
    else if (key == "auth_url")
      slot = &c.auth_url;
    else if (key == "auth_client_id")
      slot = &c.auth_client_id;
    else if (key == "display_login_email")
      slot = &c.display_login_email;
    if (slot != nullptr) {
      if (auto s = seen.mark(key, *v); !s) return std::unexpected(s.error());
      auto text = read_string(*v);
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    } else if (key == "shared_secret") {
      if (auto s = seen.mark(key, *v); !s) return std::unexpected(s.error());
      auto secret = read_secret(*v);
      if (!secret) return std::unexpected(secret.error());
      c.shared_secret = std::move(*secret);
    }
  }
  return c;
}

template <typename Section>
std::expected<Section, TomlReadError> read_bool_section(const toml::node& n,
                                                        std::string_view record,
                                                        std::string_view key_name,
                                                        std::optional<bool> Section::*field) {
  auto entries = section_entries(n, record);
  if (!entries) return std::unexpected(entries.error());
  Section s;
  Seen seen;
  for (auto [key, v] : *entries) {
    if (key != key_name) continue;
    if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
    auto b = read_bool(*v);
    if (!b) return std::unexpected(b.error());
    s.*field = *b;
  }
  return s;
}

std::expected<BundleConfig, TomlReadError> read_bundle(const toml::node& n) {
  auto entries = section_entries(n, "BundleConfig");
  if (!entries) return std::unexpected(entries.error());
  BundleConfig b;
  Seen seen;
  for (auto [key, v] : *entries) {
    if (key != "token") continue;
    if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
    auto secret = read_secret(*v);
    if (!secret) return std::unexpected(secret.error());
    b.token = std::move(*secret);
  }
  return b;
}

std::expected<std::map<base::Url, network::Network>, TomlReadError> read_networks(
    const toml::node& n) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr)
    return fail(fmt::format("invalid type: {}, expected a sequence", tr::describe(n)), n);
  std::vector<std::pair<network::Network, const toml::node*>> read;
  for (const toml::node& e : *arr) {
    if (is_date_time(e)) return fail("missing field `config_url`", e);
    const toml::table* t = e.as_table();
    if (t == nullptr) {
      return fail(fmt::format("invalid type: {}, expected struct NetworkRepr", tr::describe(e)), e);
    }
    Seen seen;
    std::optional<base::Url> url;
    std::optional<bool> disabled;
    std::optional<std::string> name;
    for (auto [key, v] : tr::entries_in_order(*t)) {
      if (key == "config_url") {
        if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
        if (!v->is_string()) {
          return fail(fmt::format("invalid type: {}, expected a string representing an URL",
                                  tr::describe(*v)),
                      *v);
        }
        auto parsed = base::Url::parse(*v->value<std::string_view>());
        if (!parsed) return fail(std::string(base::to_string(parsed.error())), *v);
        url = std::move(*parsed);
      } else if (key == "disabled") {
        if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
        auto b = read_bool(*v);
        if (!b) return std::unexpected(b.error());
        disabled = *b;
      } else if (key == "name") {
        if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
        auto s = read_string(*v);
        if (!s) return std::unexpected(s.error());
        name = std::move(*s);
      }
    }
    if (!url) return fail("missing field `config_url`", e);
    auto [bare, full] = network::credentials::url_without_credentials(std::move(*url));
    network::Network net(std::move(bare), std::move(full));
    net.name = std::move(name);
    net.disabled = disabled.value_or(false);
    read.emplace_back(std::move(net), &e);
  }
  std::map<base::Url, network::Network> out;
  for (auto& [net, at] : read) {
    base::Url key = net.url;
    if (out.contains(key)) return fail(fmt::format("duplicate network URL: {}", key.href()), *at);
    out.emplace(std::move(key), std::move(net));
  }
  return out;
}

}  // namespace

std::string_view portmapping_file_name(PortmappingProtocol p) {
  switch (p) {
    case PortmappingProtocol::Upnp:
      return "upnp";
    case PortmappingProtocol::Pcp:
      return "pcp";
    case PortmappingProtocol::NatPmp:
      return "nat_pmp";
  }
  return "upnp";
}

std::string_view portmapping_display_name(PortmappingProtocol p) {
  switch (p) {
    case PortmappingProtocol::Upnp:
      return "UPnP";
    case PortmappingProtocol::Pcp:
      return "PCP";
    case PortmappingProtocol::NatPmp:
      return "NAT-PMP";
  }
  return "UPnP";
}

std::expected<PortmappingProtocol, std::string> visit_portmapping_protocol(std::string_view name) {
  if (name == "upnp") return PortmappingProtocol::Upnp;
  if (name == "pcp") return PortmappingProtocol::Pcp;
  if (name == "nat_pmp") return PortmappingProtocol::NatPmp;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `upnp`, `pcp`, `nat_pmp`", name));
}

std::vector<PortmappingProtocol> default_portmapping() {
  return {PortmappingProtocol::Pcp, PortmappingProtocol::NatPmp, PortmappingProtocol::Upnp};
}

std::string TomlReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {}, column {}", message, line, column);
}

std::expected<AgentConfig, TomlReadError> AgentConfig::deserialize(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(TomlReadError{std::string(e.description()),
                                         static_cast<std::uint32_t>(b.line),
                                         static_cast<std::uint32_t>(b.column)});
  }

  AgentConfig config{Identity{}};
  bool have_identity = false;
  Seen seen;
  for (auto [key, v] : tr::entries_in_order(doc)) {
    static constexpr std::string_view kKeys[] = {"identity",
                                                 "network",
                                                 "mtu",
                                                 "auto_connect",
                                                 "portmapping",
                                                 "dns",
                                                 "ui",
                                                 "controller",
                                                 "bundle",
                                                 "udp_port",
                                                 "ignored_physical_routes",
                                                 "super_peers"};
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
    if (auto m = seen.mark(key, *v); !m) return std::unexpected(m.error());
    const toml::node& n = *v;
    if (key == "identity") {
      auto id = Identity::deserialize(n);
      if (!id)
        return std::unexpected(
            TomlReadError{id.error().message, id.error().line, id.error().column});
      config.identity = std::move(*id);
      have_identity = true;
    } else if (key == "network") {
      auto nets = read_networks(n);
      if (!nets) return std::unexpected(nets.error());
      config.network = std::move(*nets);
    } else if (key == "mtu" || key == "udp_port") {
      auto port = read_u16(n);
      if (!port) return std::unexpected(port.error());
      (key == "mtu" ? config.mtu : config.udp_port) = *port;
    } else if (key == "auto_connect") {
      auto b = read_bool(n);
      if (!b) return std::unexpected(b.error());
      config.auto_connect = *b;
    } else if (key == "portmapping") {
      auto list = read_portmapping(n);
      if (!list) return std::unexpected(list.error());
      config.portmapping = std::move(*list);
    } else if (key == "dns") {
      auto s = read_bool_section<DnsConfig>(n, "DnsConfig", "disabled", &DnsConfig::disabled);
      if (!s) return std::unexpected(s.error());
      config.dns = *s;
    } else if (key == "ui") {
      auto s = read_bool_section<UiConfig>(n, "UiConfig", "notifications_enabled",
                                           &UiConfig::notifications_enabled);
      if (!s) return std::unexpected(s.error());
      config.ui = *s;
    } else if (key == "controller") {
      auto s = read_controller(n);
      if (!s) return std::unexpected(s.error());
      config.controller = std::move(*s);
    } else if (key == "bundle") {
      auto s = read_bundle(n);
      if (!s) return std::unexpected(s.error());
      config.bundle = std::move(*s);
    } else {
      auto list = read_string_list(n);
      if (!list) return std::unexpected(list.error());
      (key == "super_peers" ? config.super_peers : config.ignored_physical_routes) =
          std::move(*list);
    }
  }
  if (!have_identity) return std::unexpected(TomlReadError{"missing field `identity`", 1, 1});
  return config;
}

std::expected<std::string, std::string> AgentConfig::serialize() const {
  std::string root;
  if (mtu) root += fmt::format("mtu = {}\n", *mtu);
  if (auto_connect) root += fmt::format("auto_connect = {}\n", *auto_connect);
  if (portmapping) {
    std::string items;
    for (std::size_t i = 0; i < portmapping->size(); ++i) {
      if (i) items += ", ";
      items += tr::quote(portmapping_file_name((*portmapping)[i]));
    }
    root += fmt::format("portmapping = [{}]\n", items);
  }
  if (udp_port) root += fmt::format("udp_port = {}\n", *udp_port);

  std::vector<std::string> tables;
  tables.push_back("[identity]\n" + identity.serialize());
  for (const auto& [url, net] : network) {
    std::string t = "[[network]]\n";
    std::string config_url;
    if (net.url_with_credentials) {
      auto full = base::Url::parse(net.url_with_credentials->expose());
      if (!full) return std::unexpected(std::string(base::to_string(full.error())));
      config_url = std::string(full->href());
    } else {
      config_url = std::string(url.href());
    }
    t += "config_url = " + tr::quote(config_url) + "\n";
    t += fmt::format("disabled = {}\n", net.disabled);
    if (net.name) t += "name = " + tr::quote(*net.name) + "\n";
    tables.push_back(std::move(t));
  }
  if (dns) {
    std::string t = "[dns]\n";
    if (dns->disabled) t += fmt::format("disabled = {}\n", *dns->disabled);
    tables.push_back(std::move(t));
  }
  if (ui) {
    std::string t = "[ui]\n";
    if (ui->notifications_enabled)
      t += fmt::format("notifications_enabled = {}\n", *ui->notifications_enabled);
    tables.push_back(std::move(t));
  }
  if (controller) {
    std::string t = "[controller]\n";
    if (controller->url) t += "url = " + tr::quote(*controller->url) + "\n";
    if (controller->auth_url) t += "auth_url = " + tr::quote(*controller->auth_url) + "\n";
    if (controller->auth_client_id)
      t += "auth_client_id = " + tr::quote(*controller->auth_client_id) + "\n";
    if (controller->display_login_email) {
      t += "display_login_email = " + tr::quote(*controller->display_login_email) + "\n";
    }
    if (controller->shared_secret)
      t += "shared_secret = " + tr::quote(controller->shared_secret->expose()) + "\n";
    tables.push_back(std::move(t));
  }
  if (bundle) {
    std::string t = "[bundle]\n";
    if (bundle->token) t += "token = " + tr::quote(bundle->token->expose()) + "\n";
    tables.push_back(std::move(t));
  }

  std::string out = root;
  for (const auto& t : tables) {
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

}  // namespace tavrine_agent::agent::config
