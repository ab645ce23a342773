#include "tavrine-ui/app.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "tavrine-ui/fixtures.hpp"

namespace tavrine_ui {
namespace {

namespace st = tavrine_agent::agent::status;
using namespace fixtures;

struct FakeDesktop final : Desktop {
  std::vector<std::string> clipboard;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<TrayImage> images;
  std::vector<std::string> windows;  // "open Title WxH", "raise", "close"
  bool window = false;
  bool autostart = false;
  bool autostart_fails = false;
  bool clipboard_fails = false;
  bool quitted = false;
  int redraws = 0;

  std::expected<void, std::string> write_clipboard(const std::string& text) override {
    if (clipboard_fails) return std::unexpected(std::string("no clipboard owner"));
    clipboard.push_back(text);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::expected<void, std::string> notify(const std::string& t, const std::string& b) override {
    notes.emplace_back(t, b);
    return {};
  }
  bool autostart_enabled() override { return autostart; }
  bool set_autostart(bool enable) override {
    if (autostart_fails) return false;
    autostart = enable;
    return true;
  }
  std::expected<void, std::string> set_tray_image(TrayImage image) override {
    images.push_back(image);
    return {};
  }
  bool dialog_window_open() const override { return window; }
  void open_dialog_window(const std::string& title, int w, int h) override {
    windows.push_back("open " + title + " " + std::to_string(w) + "x" + std::to_string(h));
    window = true;
  }
  void raise_dialog_window() override { windows.push_back("raise"); }
  void close_dialog_window() override {
    windows.push_back("close");
    window = false;
  }
  void request_redraw() override { ++redraws; }
  void quit() override { quitted = true; }
};

struct FakeTasks final : AgentTasks {
  std::vector<std::string> spawned;
  void login() override { spawned.push_back("login"); }
  void logout() override { spawned.push_back("logout"); }
  void start_agent() override { spawned.push_back("start_agent"); }
  void set_ui_settings(bool on) override {
    spawned.push_back(on ? "ui_settings on" : "ui_settings off");
  }
  void enable_network(std::string u, std::string n) override {
    spawned.push_back("enable " + u + " " + n);
  }
  void disable_network(std::string u, std::string n) override {
    spawned.push_back("disable " + u + " " + n);
  }
  void add_network(std::string t, std::string d) override {
    spawned.push_back("add " + t + " | " + d);
  }
  void remove_network(std::string u) override { spawned.push_back("remove " + u); }
  void check_update() override { spawned.push_back("check_update"); }
  void start_update() override { spawned.push_back("start_update"); }
};

class Lines final : public base::log::Writer {
 public:
  void write(std::string_view line) noexcept override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // The message texts, without time stamp, level and target.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto l : lines) {
      auto at = l.find(": ");
      out.push_back(l.substr(at + 2, l.size() - at - 3));
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class App : public ::testing::Test {
 protected:
  App() {
    auto cell = std::make_shared<base::log::FilterCell>(
        *base::log::Filter::parse_strict("tavrine_ui=trace"));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, lines_}}));
    app.create_tray();
  }
  ~App() override { base::log::swap_dispatcher_for_testing(previous_); }

  void status(StatusUpdate u) { app.handle_user_event(event::Status{std::move(u)}); }
  // The log lines of one menu activation.
  std::vector<std::string> click(const std::string& id) {
    lines_->lines.clear();
    app.handle_user_event(event::Menu{id});
    return lines_->messages();
  }

  std::vector<UiEvent> posted;
  FakeDesktop desktop;
  FakeTasks tasks;
  TrayApp app{[this](UiEvent e) { posted.push_back(std::move(e)); }, desktop, tasks};
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<base::log::Dispatcher> previous_;
};

using V = std::vector<std::string>;

TEST_F(App, CommandsLogCopyAndSpawnAsTheirIdsSay) {
  const std::string url = "https://u:pw@n.example.com/n.toml";
  const std::string key = "https://u:pw@n.example.com/n.toml";
  auto s = connected();
  auto n = network("Office", "10.0.0.1", {{"10.0.0.1", "me"}, {"10.0.0.7", "seven"}});
  n.config_url_with_credentials = url;
  s.networks[key] = n;
  auto bare = network(std::nullopt, "", {});
  bare.node_hostnames = st::HostnameMap{};  // present, empty
  bare.current_state.hostnames.applied = st::HostnameMap{{ip("10.0.0.7"), {"seven", {}}}};
  bare.current_state.ip.applied = st::Ipv4Net{ip("10.0.0.1"), 24};
  s.networks["file:///n%20b.toml"] = bare;
  status(s);

  struct Case {
    std::string id;
    V log;
    std::optional<std::string> copied;
    std::optional<std::string> spawned;
  };
  const std::string other = "network_other_node " + key + " 10.0.0.7";
  Case cases[] = {
      {"status", {"Menu event: status", "Status item clicked"}, {}, {}},
      {"network " + key, {"Menu event: network " + key}, {}, {}},
      {"public_key",
       {"Menu event: public_key", "Public key item clicked",
        "Copied public key to clipboard: " + s.opts.id.pk.to_string(),
        "Notification shown successfully"},
       s.opts.id.pk.to_string(),
       {}},
      {"network_ip " + key,
       {"Menu event: network_ip " + key, "Copy network IP for network: " + key,
        "Copied network IP to clipboard: " + key},
       "10.0.0.1",
       {}},
      {"network_hostname " + key,
       {"Menu event: network_hostname " + key, "Copy network hostname for network: " + key,
        "Copied network hostname to clipboard: " + key},
       "me.tavrine.internal",
       {}},
      {other,
       {"Menu event: " + other, "Copy other node hostname for network: " + key + ", IP: 10.0.0.7",
        "Copied other node hostname to clipboard: seven.tavrine.internal"},
       "seven.tavrine.internal",
       {}},
      // node_hostnames is present but empty: it is the table, although the current state's
      // names hold the address.
      {"network_other_node file:///n%20b.toml 10.0.0.7",
       {"Menu event: network_other_node file:///n%20b.toml 10.0.0.7",
        "Copy other node hostname for network: file:///n%20b.toml, IP: 10.0.0.7",
        "Hostname not found for IP: 10.0.0.7"},
       {},
       {}},
      {"network_other_node 10.0.0.7",
       {"Menu event: network_other_node 10.0.0.7",
        "Invalid menu ID format: network_other_node 10.0.0.7"},
       {},
       {}},
      {"network_other_node " + key + " 10.0.0",
       {"Menu event: network_other_node " + key + " 10.0.0",
        "Copy other node hostname for network: " + key + ", IP: 10.0.0",
        "Invalid IP address: 10.0.0"},
       {},
       {}},
      {"copy_network " + key,
       {"Menu event: copy_network " + key, "Copy network URL: " + key,
        "Copied network URL to clipboard: " + key},
       url,
       {}},
      {"network_status https://gone.example.com/",
       {"Menu event: network_status https://gone.example.com/",
        "Copy network status for network: https://gone.example.com/",
        "Network not found in status"},
       {},
       {}},
      {"network_enabled " + key,
       {"Menu event: network_enabled " + key, "Enable/Disable network with URL: " + key},
       {},
       "disable " + key + " Office"},
      {"version_agent",
       {"Menu event: version_agent", "Copy agent version: 0.1.0 (abcdef123456)",
        "Copied agent version to clipboard: 0.1.0 (abcdef123456)"},
       "0.1.0 (abcdef123456)",
       {}},
      {"check_for_updates",
       {"Menu event: check_for_updates", "Check for updates item clicked"},
       {},
       "check_update"},
      {"download_latest_version",
       {"Menu event: download_latest_version", "Download latest version item clicked",
        "Update item clicked while no update is offered"},
       {},
       {}},
      {"start_agent", {"Menu event: start_agent", "Start agent item clicked"}, {}, "start_agent"},
      {"log_in", {"Menu event: log_in", "Log in item clicked"}, {}, "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    desktop.clipboard.clear();
    tasks.spawned.clear();
    EXPECT_EQ(click(c.id), c.log);
    EXPECT_EQ(desktop.clipboard, c.copied ? V{*c.copied} : V{});
    EXPECT_EQ(tasks.spawned, c.spawned ? V{*c.spawned} : V{});
  }

  // The debug information never carries the secret key.
  desktop.clipboard.clear();
  click("copy_agent_status");
  ASSERT_EQ(desktop.clipboard.size(), 1u);
  EXPECT_EQ(desktop.clipboard[0].find(s.opts.id.sk.to_hex()), std::string::npos);
  EXPECT_NE(desktop.clipboard[0].find("****"), std::string::npos);

  // Unreachable: the URL is still copied; the public key is not, and says so.
  status(unreachable());
  desktop.clipboard.clear();
  desktop.notes.clear();
  click("copy_network " + key);
  EXPECT_EQ(desktop.clipboard, V{key});
  EXPECT_EQ(click("public_key"),
            (V{"Menu event: public_key", "Public key item clicked",
               "Public key is not yet available", "Notification shown successfully"}));
  EXPECT_EQ(desktop.notes.back(),
            std::make_pair(std::string("Public Key"), std::string("Public key not yet available")));

  // A clipboard that fails: the warning, and only the public key notifies.
  status(s);
  desktop.clipboard_fails = true;
  EXPECT_EQ(click("network_ip " + key).back(),
            "Failed to copy network IP to clipboard: no clipboard owner");
  click("public_key");
  EXPECT_EQ(desktop.notes.back(), std::make_pair(std::string("Failed to Copy Public Key"),
                                                 std::string("no clipboard owner")));
}

TEST_F(App, UpdatesStartOnlyWhenOfferedAndNotInProgress) {
  auto s = connected();
  s.update_version = "2.0.0";
  s.update_status = st::UpdateState::Downloading;
  status(s);
  EXPECT_EQ(click("download_latest_version").back(), "Update already in progress, ignoring click");
  EXPECT_TRUE(tasks.spawned.empty());
  s.update_status.reset();
  status(s);
  click("download_latest_version");
  EXPECT_EQ(tasks.spawned, V{"start_update"});
}

TEST_F(App, StatusesAnnounceLoginChangesOnce) {
  auto notices = [&] {
    V out;
    for (auto& e : posted) {
      if (auto* n = std::get_if<event::LoginNotice>(&e)) out.push_back(n->title + ": " + n->body);
    }
    posted.clear();
    return out;
  };
  auto failed = connected();
  failed.login_status = st::LoginState{st::LoginState::Kind::Failed, {}, {}, {}, "denied", {}, {}};
  status(failed);
  status(failed);
  EXPECT_EQ(notices(), V{"Login Failed: denied"});
  failed.login_status->message = "expired";
  status(failed);
  EXPECT_EQ(notices(), V{"Login Failed: expired"});

  auto pending = connected();
  pending.login_status =
      st::LoginState{st::LoginState::Kind::Pending, "C", "https://x/", {}, {}, {}, {}};
  status(pending);
  status(unreachable());
  EXPECT_FALSE(app.shared().login_state.has_value());
  status(pending);
  EXPECT_TRUE(notices().empty());

  auto ok = connected();
  ok.login_status = st::LoginState{st::LoginState::Kind::Succeeded, {}, {}, {}, {}, {}, "tok"};
  status(ok);
  EXPECT_EQ(notices(), V{"Login Successful: Successfully logged in as unknown"});

  // Every status sets the icon again, even a repeated one.
  desktop.images.clear();
  status(ok);
  status(unreachable());
  EXPECT_EQ(desktop.images, (std::vector<TrayImage>{TrayImage::Normal, TrayImage::Attention}));
}

TEST_F(App, TogglesFollowTheSystemAndTheAgent) {
  auto s = connected();
  status(s);
  auto settings = [&]() -> const MenuItem* {
    for (const auto& item : app.menu()->items()) {
      if (item->id() == "settings") return item.get();
    }
    return nullptr;
  };
  click("start_on_login");
  EXPECT_TRUE(desktop.autostart);
  EXPECT_TRUE(settings()->at(2)->checked());
  desktop.autostart_fails = true;
  EXPECT_EQ(click("start_on_login").back(), "Failed to toggle start on login");
  EXPECT_TRUE(settings()->at(2)->checked());  // re-read: still on

  click("notifications");
  EXPECT_FALSE(app.notifications_enabled());
  EXPECT_FALSE(settings()->at(3)->checked());
  EXPECT_EQ(tasks.spawned, V{"ui_settings off"});
  app.handle_user_event(event::ShowNotification{"T", "B"});
  EXPECT_TRUE(desktop.notes.empty());
  // The agent's stored setting comes back with the next status.
  status(s);
  EXPECT_TRUE(app.notifications_enabled());
  app.handle_user_event(event::ShowNotification{"T", "B"});
  EXPECT_EQ(desktop.notes.size(), 1u);
}

TEST_F(App, DialogsOpenConfirmAndCancel) {
  auto s = connected();
  s.networks["https://n.example.com/n.toml"] = network("Lab", "10.0.0.1");
  status(s);

  click("add_network");
  click("add_network");
  EXPECT_EQ(desktop.windows, (V{"open Add Manually Managed Network 500x100", "close",
                                "open Add Manually Managed Network 500x100"}));
  // Log out while a window is open keeps the window and switches what it asks.
  click("log_out");
  EXPECT_EQ(desktop.windows.back(), "raise");
  EXPECT_EQ(app.dialog(), TrayApp::Dialog::LogOut);
  EXPECT_EQ(
      app.dialog_text(),
      "Are you sure you want to log out (a@example.com)? This device will be removed from all "
      "networks.");
  EXPECT_TRUE(app.dialog_confirm());
  EXPECT_EQ(tasks.spawned, V{"logout"});
  app.dialog_teardown();

  click("remove_network https://n.example.com/n.toml");
  EXPECT_EQ(desktop.windows.back(), "open Remove Manually Managed Network 400x80");
  EXPECT_EQ(app.dialog_text(), "Are you sure you want to remove the network \u00bbLab\u00ab?");
  status(unreachable());
  EXPECT_EQ(
      app.dialog_text(),
      "Are you sure you want to remove the network \u00bbhttps://n.example.com/n.toml\u00ab?");
  EXPECT_EQ(app.dialog_text().find("(a@"), std::string::npos);
  lines_->lines.clear();
  EXPECT_TRUE(app.dialog_cancel());
  EXPECT_EQ(lines_->messages(), V{"Cancel remove action triggered"});
  app.dialog_teardown();

  // The add-network field: trimmed, any absolute URL, nothing for a word.
  struct Case {
    std::string typed;
    std::optional<std::string> posted;
  };
  Case cases[] = {
      {"  https://h.example.com/n.toml\u00a0\t", "https://h.example.com/n.toml"},
      {"ftp://h/x", "ftp://h/x"},
      {"", std::nullopt},
      {"network", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    click("add_network");
    posted.clear();
    app.add_network_url() = c.typed;
    EXPECT_EQ(app.dialog_confirm(), c.posted.has_value());
    if (c.posted) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(std::get<event::AddNetwork>(posted[0]).url, *c.posted);
    } else {
      EXPECT_TRUE(posted.empty());
      EXPECT_EQ(app.add_network_url(), c.typed);
    }
    app.dialog_teardown();
  }

  // The event masks the credentials in what it shows, never in what it sends.
  app.handle_user_event(event::AddNetwork{"https://u:pw@h.example.com/n"});
  EXPECT_EQ(tasks.spawned.back(),
            "add https://u:pw@h.example.com/n | https://****:****@h.example.com/n");
}

TEST_F(App, QuitEndsTheProgram) {
  click("quit");
  EXPECT_TRUE(desktop.quitted);
}

}  // namespace
}  // namespace tavrine_ui
