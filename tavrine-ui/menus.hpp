// The tray menu's contents: the top level, the network submenus, Settings and About, each
// brought in line with the last status in place. Every pass reads the live items, keeps what
// stands where it belongs, inserts what is missing and removes only what no longer applies, so a
// repeated status touches nothing but texts and check marks that changed.
//
// UI thread only; the caller holds the UiShared lock for the whole pass.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "tavrine-ui/menu_model.hpp"
#include "tavrine-ui/tray_state.hpp"

namespace tavrine_ui {

using tavrine_agent::agent::status::Ipv4Addr;
using tavrine_agent::agent::status::LoginState;
using tavrine_agent::agent::status::NetworkInfo;

// The status memory of the tray, behind its lock (TrayApp::shared).
struct UiShared {
  std::optional<StatusUpdate> last_status;
  std::optional<LoginState> login_state;
  bool start_on_login = false;
};

// Built-in settings of the tray application.
inline constexpr std::string_view kDashboardUrl = "https://app.tavrine.net/";
inline constexpr std::string_view kWebsiteUrl = "https://tavrine.net/";
inline constexpr std::string_view kAddNetworkHint = "https://example.com/network-config.toml";

// "{version} ({seven-digit revision})" of this program.
const std::string& ui_version_text();

void update_tray_menu(MenuItem& menu, const UiShared& shared);
void update_network_submenu(MenuItem& submenu, const std::string& key, const NetworkInfo& network);
void update_settings_submenu(MenuItem& submenu, const UiShared& shared);
void update_about_submenu(MenuItem& submenu, const std::optional<StatusUpdate>& last_status);

// The name a network goes by in the menu, the dialogs and the notifications: its cleaned name,
// or its URL with the credentials masked.
std::string network_display_name(const base::Url& url, const NetworkInfo& network);
// The same for a key text, which is shown as it stands (masked) when it does not parse.
std::string network_display_name(std::string_view key, const NetworkInfo& network);

// The other nodes of a network, by address: (address, host name without domain).
std::vector<std::pair<Ipv4Addr, std::string>> other_nodes(const NetworkInfo& network);

// "Log out…" or "Log out… ({email})".
std::string log_out_text(const AgentStatus& status);

// The notification of an update check: ("Tavrine Update", "Version {} is available") or
// ("Tavrine Update", "You are using the latest version.").
std::pair<std::string, std::string> update_check_message(
    const std::optional<std::string>& update_version);

}  // namespace tavrine_ui
