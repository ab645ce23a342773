// The desktop services of the tray on Linux: the tray item and its menu through the indicator
// library (StatusNotifierItem and dbusmenu on the session bus), notifications through libnotify,
// the clipboard through GTK, the browser through xdg-open, the autostart entry, and the dialogs'
// window. Events for the UI thread queue up and are handled in posting order from the GLib main
// loop.
//
// UI thread only, except `post`, which any thread may call.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrine-ui/app.hpp"
#include "tavrine-ui/dialog_window.hpp"
#include "tavrine-ui/gtk_menu.hpp"

struct _AppIndicator;

namespace tavrine_ui {

// Queues events for the GLib main loop, which handles them one at a time, in posting order.
// Posting never blocks; it wakes the loop.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  void set_handler(std::function<void(UiEvent)> handler) { handler_ = std::move(handler); }
  void post(UiEvent event);
  Poster poster() {
    return [self = shared_from_this()](UiEvent e) { self->post(std::move(e)); };
  }

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<UiEvent> queue_;
  bool scheduled_ = false;
  std::function<void(UiEvent)> handler_;  // UI thread
};

// Opens `url` in the user's browser through xdg-open; safe from any thread, since the login task
// opens its page from a worker.
std::expected<void, std::string> open_in_browser(const std::string& url);

class GtkDesktop final : public Desktop {
 public:
  // `icon_dir`: a private folder the three images are written into for the indicator.
  GtkDesktop(std::filesystem::path icon_dir, std::function<void(const std::string&)> activated);
  ~GtkDesktop() override;

  // The dialogs draw from the app; called once both exist.
  void bind(TrayApp& app) { app_ = &app; }
  GtkMenuMirror& mirror() { return mirror_; }
  // Creates the tray item with the Ready image and the (empty) root menu.
  void create_indicator();

  std::expected<void, std::string> write_clipboard(const std::string& text) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override;
  bool autostart_enabled() override;
  bool set_autostart(bool enable) override;
  std::expected<void, std::string> set_tray_image(TrayImage image) override;
  bool dialog_window_open() const override { return dialog_ != nullptr; }
  void open_dialog_window(const std::string& title, int width, int height) override;
  void raise_dialog_window() override;
  void close_dialog_window() override;
  void request_redraw() override {}
  [[noreturn]] void quit() override;

 private:
  static int on_tick(void* self);
  void draw_dialog(bool& close);
  friend struct IndicatorCallbacks;
  // A new tray item, under a name no earlier one of this process had.
  void make_indicator();

  std::filesystem::path icon_dir_;
  GtkMenuMirror mirror_;
  _AppIndicator* indicator_ = nullptr;
  // Items that lost the race for the session bus: kept (hidden), as their pending callbacks
  // still hold them.
  std::vector<_AppIndicator*> abandoned_;
  int indicator_attempts_ = 0;
  bool indicator_connected_ = false;
  bool indicator_retry_queued_ = false;
  std::string icon_;
  TrayApp* app_ = nullptr;
  std::unique_ptr<DialogWindow> dialog_;
  unsigned tick_source_ = 0;
};

}  // namespace tavrine_ui
