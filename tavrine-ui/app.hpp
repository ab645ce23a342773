// The tray application's state on the UI thread and its handling of every UiEvent: a status is
// remembered (announcing a changed login state), the menu and the icon are brought in line with
// it; a menu activation becomes a command (a copy, a browser page, a toggle, a dialog, an agent
// call or the end of the program); the dialogs' buttons end here too.
//
// The desktop (clipboard, browser, notifications, autostart, tray image, dialog window, process
// end) and the agent-call tasks are behind the two interfaces below, so that all of it runs
// without a display. UI thread only, except `shared`, which is also read under its lock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavrine-ui/events.hpp"
#include "tavrine-ui/menu_model.hpp"
#include "tavrine-ui/menus.hpp"
#include "tavrine-ui/tray_state.hpp"

namespace tavrine_ui {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Errors are the facility's own texts.
  virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  virtual std::expected<void, std::string> notify(const std::string& title,
                                                  const std::string& body) = 0;
  virtual bool autostart_enabled() = 0;
  virtual bool set_autostart(bool enable) = 0;
  virtual std::expected<void, std::string> set_tray_image(TrayImage image) = 0;
  // The one dialog window: open makes it (title, logical size), shown and focused.
  virtual bool dialog_window_open() const = 0;
  virtual void open_dialog_window(const std::string& title, int width, int height) = 0;
  virtual void raise_dialog_window() = 0;
  virtual void close_dialog_window() = 0;
  virtual void request_redraw() = 0;
  // Flushes the log and ends the process with status 0 at once.
  virtual void quit() = 0;
};

// Spawns the agent-call tasks; none is waited for.
class AgentTasks {
 public:
  virtual ~AgentTasks() = default;
  virtual void login() = 0;
  virtual void logout() = 0;
  virtual void start_agent() = 0;
  virtual void set_ui_settings(bool notifications_enabled) = 0;
  virtual void enable_network(std::string url, std::string display_name) = 0;
  virtual void disable_network(std::string url, std::string display_name) = 0;
  virtual void add_network(std::string text, std::string display_form) = 0;
  virtual void remove_network(std::string url) = 0;
  virtual void check_update() = 0;
  virtual void start_update() = 0;
};

// Shows one notification unless `enabled` is false.
void show_notification(Desktop& desktop, bool enabled, const std::string& title,
                       const std::string& body);

class TrayApp {
 public:
  enum class Dialog { LogOut, RemoveNetwork, AddNetwork };

  // Reads the autostart state into `start_on_login`.
  TrayApp(Poster proxy, Desktop& desktop, AgentTasks& tasks);

  // The tray icon's menu is created once, on the loop's first pass: `observer` mirrors it.
  void create_tray(MenuObserver* observer = nullptr, MenuCounters* counters = nullptr);

  void handle_user_event(UiEvent event);

  const MenuItem* menu() const { return menu_.get(); }
  MenuItem* menu() { return menu_.get(); }
  bool notifications_enabled() const { return notifications_enabled_; }

  // The shared status memory; lock `shared_mutex` to read it.
  std::mutex& shared_mutex() { return shared_mutex_; }
  const UiShared& shared() const { return shared_; }

  // ---- the open dialog (one window at a time) ----
  Dialog dialog() const;
  // The question or label the dialog shows.
  std::string dialog_text() const;
  std::string& add_network_url() { return add_network_url_; }
  // The buttons and keys. Each returns whether the dialog asks to close.
  bool dialog_confirm();  // "Log Out", "Remove", "Add" and Enter in the add-network dialog
  bool dialog_cancel();   // "Cancel" and Escape
  // The window's own close button, or a dialog that asked to close: empties the fields.
  void dialog_teardown();

 private:
  void handle_status(StatusUpdate update);
  void dispatch_menu(const std::string& id);
  void refresh_menu_locked();
  void copy_text(const std::string& text, std::string_view success_line,
                 std::string_view success_arg, std::string_view failure_line);
  void open_dialog(Dialog which, const std::string& remove_url);
  void network_command(std::string_view prefix, std::string_view url);
  void other_node_command(const std::string& id);

  Poster proxy_;
  Desktop& desktop_;
  AgentTasks& tasks_;
  MenuItemPtr menu_;
  bool tray_created_ = false;
  bool notifications_enabled_ = true;
  mutable std::mutex shared_mutex_;
  UiShared shared_;
  std::string add_network_url_;
  std::optional<std::string> remove_network_url_;
  bool logout_dialog_open_ = false;
};

}  // namespace tavrine_ui
