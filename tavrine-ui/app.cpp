#include "tavrine-ui/app.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/agent/status/verbose_report.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::app";
namespace report = tavrine_agent::agent::status::report;
using tavrine_agent::agent::status::LoginState;
using tavrine_controller_api::ip::parse_ipv4;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const AgentStatus* snapshot_of(const std::optional<StatusUpdate>& last) {
  return last ? std::get_if<AgentStatus>(&*last) : nullptr;
}

// The network entry of a URL text in the snapshot, looked up by its parsed form.
const NetworkInfo* find_network(const AgentStatus& s, std::string_view url_text) {
  auto url = base::Url::parse(url_text);
  if (!url) return nullptr;
  auto it = s.networks.find(std::string(url->href()));
  return it == s.networks.end() ? nullptr : &it->second;
}

constexpr std::string_view kUnicodeSpaces[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The text without white space at either end, Unicode's white space included.
std::string_view trim_unicode_space(std::string_view t) {
  for (bool again = true; again;) {
    again = false;
    for (auto sp : kUnicodeSpaces) {
      if (t.starts_with(sp)) t.remove_prefix(sp.size()), again = true;
      if (t.ends_with(sp)) t.remove_suffix(sp.size()), again = true;
    }
  }
  return t;
}

// The network of a URL text in the last snapshot (the lock held); a missing status or network
// is logged as the network commands log it.
const NetworkInfo* network_in_last_status(const UiShared& shared, std::string_view url) {
  const AgentStatus* snap = snapshot_of(shared.last_status);
  if (!snap) {
    BASE_LOG_TRACE(kLog, "No status available");
    return nullptr;
  }
  const NetworkInfo* n = find_network(*snap, url);
  if (!n) BASE_LOG_TRACE(kLog, "Network not found in status");
  return n;
}

}  // namespace

void show_notification(Desktop& desktop, bool enabled, const std::string& title,
                       const std::string& body) {
  if (!enabled) {
    BASE_LOG_TRACE(kLog, "Notifications disabled");
    return;
  }
  if (auto r = desktop.notify(title, body); !r) {
    BASE_LOG_WARN(kLog, "Failed to show notification: {}", r.error());
    return;
  }
  BASE_LOG_TRACE(kLog, "Notification shown successfully");
}

TrayApp::TrayApp(Poster proxy, Desktop& desktop, AgentTasks& tasks)
    : proxy_(std::move(proxy)), desktop_(desktop), tasks_(tasks) {
  shared_.start_on_login = desktop_.autostart_enabled();
}

void TrayApp::create_tray(MenuObserver* observer, MenuCounters* counters) {
  if (tray_created_) return;
  tray_created_ = true;
  if (auto r = desktop_.set_tray_image(tray_image(TrayState::Kind::Ready)); !r) {
    BASE_LOG_WARN(kLog, "Failed to update tray icon: {}", r.error());
  }
  BASE_LOG_TRACE(kLog, "Creating tray menu");
  menu_ = MenuItem::root(observer, counters);
  std::lock_guard lock(shared_mutex_);
  update_tray_menu(*menu_, shared_);
}

void TrayApp::handle_user_event(UiEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Menu>) {
          dispatch_menu(e.id);
        } else if constexpr (std::is_same_v<E, event::Status>) {
          handle_status(std::move(e.update));
        } else if constexpr (std::is_same_v<E, event::RequestRepaint>) {
          if (desktop_.dialog_window_open()) desktop_.request_redraw();
        } else if constexpr (std::is_same_v<E, event::AddNetwork>) {
          auto url = base::Url::parse(e.url);
          std::string display =
              url ? tavrine_agent::network::credentials::mask_url_credentials(*url) : e.url;
          BASE_LOG_TRACE(kLog, "Adding network with URL: {}", display);
          tasks_.add_network(std::move(e.url), std::move(display));
        } else if constexpr (std::is_same_v<E, event::ShowNotification>) {
          BASE_LOG_TRACE(kLog, "ShowNotification: {} - {}", e.title, e.body);
          show_notification(desktop_, notifications_enabled_, e.title, e.body);
        } else {
          // TrayIcon: nothing. LoginNotice: the login task that the tray starts notifies on
          // its own; a login started elsewhere is the starter's to report.
        }
      },
      event);
}

void TrayApp::handle_status(StatusUpdate update) {
  TrayState state = tray_state(update);
  const auto* snap = std::get_if<AgentStatus>(&update);
  if (snap) notifications_enabled_ = snap->ui_notifications_enabled;
  std::unique_lock lock(shared_mutex_);
  std::optional<LoginState> fresh;
  if (snap && snap->login_status) fresh = snap->login_status;
  if (fresh == shared_.login_state) {
    BASE_LOG_TRACE(kLog, "Login status unchanged");
  } else if (!fresh || fresh->kind == LoginState::Kind::Idle) {
    shared_.login_state.reset();
  } else {
    shared_.login_state = fresh;
    if (fresh->kind == LoginState::Kind::Failed) {
      proxy_(event::LoginNotice{"Login Failed", fresh->message});
    } else if (fresh->kind == LoginState::Kind::Succeeded) {
      proxy_(event::LoginNotice{"Login Successful",
                                fmt::format("Successfully logged in as {}",
                                            fresh->email.empty() ? "unknown" : fresh->email)});
    }
  }
  shared_.last_status = std::move(update);
  if (!menu_) return;
  update_tray_menu(*menu_, shared_);
  lock.unlock();
  if (auto r = desktop_.set_tray_image(tray_image(state.kind)); !r) {
    BASE_LOG_WARN(kLog, "Failed to update tray icon: {}", r.error());
  } else {
    BASE_LOG_TRACE(kLog, "Updated tray icon");
  }
}

void TrayApp::refresh_menu_locked() {
  if (!menu_) return;
  std::lock_guard lock(shared_mutex_);
  update_tray_menu(*menu_, shared_);
}

void TrayApp::copy_text(const std::string& text, std::string_view success_line,
                        std::string_view success_arg, std::string_view failure_line) {
  if (auto r = desktop_.write_clipboard(text); !r) {
    BASE_LOG_WARN(kLog, "{}", fmt::format(fmt::runtime(failure_line), r.error()));
    return;
  }
  BASE_LOG_TRACE(kLog, "{}", fmt::format(fmt::runtime(success_line), success_arg));
}

void TrayApp::dispatch_menu(const std::string& id) {
  BASE_LOG_TRACE(kLog, "Menu event: {}", id);
  if (id == "log_in") {
    BASE_LOG_TRACE(kLog, "Log in item clicked");
    tasks_.login();
  } else if (id == "dashboard") {
    BASE_LOG_TRACE(kLog, "Dashboard item clicked");
    if (auto r = desktop_.open_url(std::string(kDashboardUrl)); !r) {
      BASE_LOG_WARN(kLog, "Failed to open Dashboard URL: {}", r.error());
    }
  } else if (id == "log_out") {
    BASE_LOG_TRACE(kLog, "Log out item clicked");
    BASE_LOG_TRACE(kLog, "Logout requested - showing confirmation dialog");
    open_dialog(Dialog::LogOut, {});
  } else if (id == "public_key") {
    BASE_LOG_TRACE(kLog, "Public key item clicked");
    std::unique_lock lock(shared_mutex_);
    const AgentStatus* snap = snapshot_of(shared_.last_status);
    if (!snap) {
      lock.unlock();
      BASE_LOG_TRACE(kLog, "Public key is not yet available");
      show_notification(desktop_, notifications_enabled_, "Public Key",
                        "Public key not yet available");
      return;
    }
    std::string key = snap->opts.id.pk.to_string();
    if (auto r = desktop_.write_clipboard(key); !r) {
      lock.unlock();
      BASE_LOG_WARN(kLog, "Failed to copy public key to clipboard: {}", r.error());
      show_notification(desktop_, notifications_enabled_, "Failed to Copy Public Key", r.error());
      return;
    }
    lock.unlock();
    BASE_LOG_TRACE(kLog, "Copied public key to clipboard: {}", key);
    show_notification(desktop_, notifications_enabled_, "Public Key",
                      "Public key copied to clipboard");
  } else if (id == "status") {
    BASE_LOG_TRACE(kLog, "Status item clicked");
  } else if (id == "start_agent") {
    BASE_LOG_TRACE(kLog, "Start agent item clicked");
    tasks_.start_agent();
  } else if (id == "add_network") {
    BASE_LOG_TRACE(kLog, "Add network item clicked");
    open_dialog(Dialog::AddNetwork, {});
  } else if (id == "start_on_login") {
    BASE_LOG_TRACE(kLog, "Start on login item clicked");
    bool current;
    {
      std::lock_guard lock(shared_mutex_);
      current = shared_.start_on_login;
    }
    if (!desktop_.set_autostart(!current)) BASE_LOG_WARN(kLog, "Failed to toggle start on login");
    bool now = desktop_.autostart_enabled();
    {
      std::lock_guard lock(shared_mutex_);
      shared_.start_on_login = now;
    }
    refresh_menu_locked();
  } else if (id == "notifications") {
    BASE_LOG_TRACE(kLog, "Notifications toggle clicked");
    notifications_enabled_ = !notifications_enabled_;
    {
      std::lock_guard lock(shared_mutex_);
      if (shared_.last_status) {
        if (auto* snap = std::get_if<AgentStatus>(&*shared_.last_status)) {
          snap->ui_notifications_enabled = notifications_enabled_;
        }
      }
    }
    refresh_menu_locked();
    tasks_.set_ui_settings(notifications_enabled_);
  } else if (id == "quit") {
    BASE_LOG_TRACE(kLog, "Quit item clicked");
    desktop_.quit();
  } else if (starts_with(id, "remove_network ")) {
    std::string url = id.substr(15);
    BASE_LOG_TRACE(kLog, "Remove network confirmation dialog for URL: {}", url);
    open_dialog(Dialog::RemoveNetwork, url);
  } else if (starts_with(id, "network_enabled ")) {
    network_command("network_enabled ", std::string_view(id).substr(16));
  } else if (starts_with(id, "copy_network ")) {
    network_command("copy_network ", std::string_view(id).substr(13));
  } else if (starts_with(id, "network_status ")) {
    network_command("network_status ", std::string_view(id).substr(15));
  } else if (starts_with(id, "network_ip ")) {
    network_command("network_ip ", std::string_view(id).substr(11));
  } else if (starts_with(id, "network_hostname ")) {
    network_command("network_hostname ", std::string_view(id).substr(17));
  } else if (starts_with(id, "network_other_node ")) {
    other_node_command(id);
  } else if (id == "copy_agent_status") {
    BASE_LOG_TRACE(kLog, "Copy Agent Status item clicked");
    std::lock_guard lock(shared_mutex_);
    const AgentStatus* snap = snapshot_of(shared_.last_status);
    if (!snap) {
      BASE_LOG_TRACE(kLog, "No status available to copy");
      return;
    }
    // Without secrets: the secret key shows as "****".
    copy_text(report::render_verbose_status(*snap, false), "Copied agent status to clipboard{}", "",
              "Failed to copy agent status to clipboard: {}");
  } else if (id == "check_for_updates") {
    BASE_LOG_TRACE(kLog, "Check for updates item clicked");
    tasks_.check_update();
  } else if (id == "download_latest_version") {
    BASE_LOG_TRACE(kLog, "Download latest version item clicked");
    bool offered = false;
    bool in_progress = false;
    {
      std::lock_guard lock(shared_mutex_);
      if (const AgentStatus* snap = snapshot_of(shared_.last_status)) {
        offered = snap->update_version.has_value();
        in_progress = snap->update_status.has_value();
      }
    }
    if (!offered) {
      BASE_LOG_WARN(kLog, "Update item clicked while no update is offered");
    } else if (in_progress) {
      BASE_LOG_TRACE(kLog, "Update already in progress, ignoring click");
    } else {
      tasks_.start_update();
    }
  } else if (id == "website") {
    BASE_LOG_TRACE(kLog, "Website item clicked");
    if (auto r = desktop_.open_url(std::string(kWebsiteUrl)); !r) {
      BASE_LOG_WARN(kLog, "Failed to open Website: {}", r.error());
    }
  } else if (id == "version_ui") {
    const std::string& text = ui_version_text();
    BASE_LOG_TRACE(kLog, "Copy UI version: {}", text);
    copy_text(text, "Copied UI version to clipboard: {}", text,
              "Failed to copy UI version to clipboard: {}");
  } else if (id == "version_agent") {
    std::string text = "None";
    {
      std::lock_guard lock(shared_mutex_);
      if (const AgentStatus* snap = snapshot_of(shared_.last_status)) {
        text = fmt::format("{} ({})", snap->version_info.version, snap->version_info.commit_text());
      }
    }
    BASE_LOG_TRACE(kLog, "Copy agent version: {}", text);
    copy_text(text, "Copied agent version to clipboard: {}", text,
              "Failed to copy agent version to clipboard: {}");
  }
}

void TrayApp::network_command(std::string_view prefix, std::string_view url) {
  std::string u(url);
  if (prefix == "copy_network ") {
    BASE_LOG_TRACE(kLog, "Copy network URL: {}", u);
    std::string text = u;
    {
      std::lock_guard lock(shared_mutex_);
      if (const AgentStatus* snap = snapshot_of(shared_.last_status)) {
        if (const NetworkInfo* n = find_network(*snap, u)) {
          if (n->config_url_with_credentials) text = *n->config_url_with_credentials;
        }
      }
    }
    copy_text(text, "Copied network URL to clipboard: {}", u,
              "Failed to copy network URL to clipboard: {}");
    return;
  }
  if (prefix == "network_enabled ") {
    BASE_LOG_TRACE(kLog, "Enable/Disable network with URL: {}", u);
  } else if (prefix == "network_status ") {
    BASE_LOG_TRACE(kLog, "Copy network status for network: {}", u);
  } else if (prefix == "network_ip ") {
    BASE_LOG_TRACE(kLog, "Copy network IP for network: {}", u);
  } else {
    BASE_LOG_TRACE(kLog, "Copy network hostname for network: {}", u);
  }
  std::lock_guard lock(shared_mutex_);
  const NetworkInfo* n = network_in_last_status(shared_, u);
  if (!n) return;
  if (prefix == "network_enabled ") {
    std::string name = network_display_name(u, *n);
    if (n->disabled) {
      tasks_.enable_network(u, std::move(name));
    } else {
      tasks_.disable_network(u, std::move(name));
    }
  } else if (prefix == "network_status ") {
    copy_text(report::render_network_status(*n), "Copied network status to clipboard: {}", u,
              "Failed to copy network status to clipboard: {}");
  } else if (prefix == "network_ip ") {
    std::string ip = n->current_state.ip.applied ? n->current_state.ip.applied->addr.to_string()
                                                 : std::string("None");
    copy_text(ip, "Copied network IP to clipboard: {}", u,
              "Failed to copy network IP to clipboard: {}");
  } else {
    copy_text(report::own_hostname_in_network(*n).value_or("None"),
              "Copied network hostname to clipboard: {}", u,
              "Failed to copy network hostname to clipboard: {}");
  }
}

void TrayApp::other_node_command(const std::string& id) {
  std::size_t first = id.find(' ');
  std::size_t last = id.rfind(' ');
  if (first == last) {
    BASE_LOG_TRACE(kLog, "Invalid menu ID format: {}", id);
    return;
  }
  std::string u = id.substr(first + 1, last - first - 1);
  std::string addr_text = id.substr(last + 1);
  BASE_LOG_TRACE(kLog, "Copy other node hostname for network: {}, IP: {}", u, addr_text);
  std::lock_guard lock(shared_mutex_);
  const NetworkInfo* n = network_in_last_status(shared_, u);
  if (!n) return;
  auto addr = parse_ipv4(addr_text);
  if (!addr) {
    BASE_LOG_TRACE(kLog, "Invalid IP address: {}", addr_text);
    return;
  }
  const auto* table = report::hostname_table(*n);
  if (!table) {
    BASE_LOG_TRACE(kLog, "Hostname list not available");
    return;
  }
  auto it = table->find(*addr);
  if (it == table->end()) {
    BASE_LOG_TRACE(kLog, "Hostname not found for IP: {}", addr_text);
    return;
  }
  std::string text = fmt::format("{}.{}", it->second.hostname,
                                 n->domain ? *n->domain : std::string(report::kNodeDomain));
  copy_text(text, "Copied other node hostname to clipboard: {}", text,
            "Failed to copy other node hostname to clipboard: {}");
}

// ---- dialogs ------------------------------------------------------------------------------

void TrayApp::open_dialog(Dialog which, const std::string& remove_url) {
  add_network_url_.clear();
  remove_network_url_.reset();
  logout_dialog_open_ = which == Dialog::LogOut;
  if (which == Dialog::RemoveNetwork) remove_network_url_ = remove_url;
  if (which == Dialog::LogOut && desktop_.dialog_window_open()) {
    desktop_.raise_dialog_window();
    return;
  }
  if (desktop_.dialog_window_open()) desktop_.close_dialog_window();
  switch (which) {
    case Dialog::LogOut:
      desktop_.open_dialog_window("Log Out", 400, 80);
      break;
    case Dialog::RemoveNetwork:
      desktop_.open_dialog_window("Remove Manually Managed Network", 400, 80);
      break;
    case Dialog::AddNetwork:
      desktop_.open_dialog_window("Add Manually Managed Network", 500, 100);
      break;
  }
}

TrayApp::Dialog TrayApp::dialog() const {
  if (logout_dialog_open_) return Dialog::LogOut;
  if (remove_network_url_) return Dialog::RemoveNetwork;
  return Dialog::AddNetwork;
}

std::string TrayApp::dialog_text() const {
  switch (dialog()) {
    case Dialog::LogOut: {
      std::string account;
      std::lock_guard lock(shared_mutex_);
      if (const AgentStatus* snap = snapshot_of(shared_.last_status)) {
        if (snap->controller.display_login_email) {
          account = fmt::format(" ({})", *snap->controller.display_login_email);
        }
      }
      return fmt::format(
          "Are you sure you want to log out{}? This device will be removed from all networks.",
          account);
    }
    case Dialog::RemoveNetwork: {
      std::string name = *remove_network_url_;
      std::lock_guard lock(shared_mutex_);
      if (const AgentStatus* snap = snapshot_of(shared_.last_status)) {
        if (const NetworkInfo* n = find_network(*snap, *remove_network_url_)) {
          name = network_display_name(*remove_network_url_, *n);
        }
      }
      return fmt::format("Are you sure you want to remove the network \u00bb{}\u00ab?", name);
    }
    case Dialog::AddNetwork:
      return "Network configuration URL (https:// or file://):";
  }
  return {};
}

bool TrayApp::dialog_confirm() {
  switch (dialog()) {
    case Dialog::LogOut:
      BASE_LOG_TRACE(kLog, "Confirmed logout");
      tasks_.logout();
      return true;
    case Dialog::RemoveNetwork:
      BASE_LOG_TRACE(kLog, "Confirmed removing network with URL: {}", *remove_network_url_);
      tasks_.remove_network(*remove_network_url_);
      return true;
    case Dialog::AddNetwork: {
      std::string_view t = trim_unicode_space(add_network_url_);
      if (!base::Url::parse(t)) return false;
      proxy_(event::AddNetwork{std::string(t)});
      return true;
    }
  }
  return false;
}

bool TrayApp::dialog_cancel() {
  switch (dialog()) {
    case Dialog::LogOut:
      BASE_LOG_TRACE(kLog, "Cancel logout action triggered");
      break;
    case Dialog::RemoveNetwork:
      BASE_LOG_TRACE(kLog, "Cancel remove action triggered");
      break;
    case Dialog::AddNetwork:
      BASE_LOG_TRACE(kLog, "Cancel action triggered");
      break;
  }
  return true;
}

void TrayApp::dialog_teardown() {
  add_network_url_.clear();
  remove_network_url_.reset();
  logout_dialog_open_ = false;
  if (desktop_.dialog_window_open()) desktop_.close_dialog_window();
}

}  // namespace tavrine_ui
