/*
 * Connects the tray application to the desktop from GLib's main loop. Events posted to the queue
 * are drained there by an idle source and passed to the handler. The tray item is made by
 * make_indicator(), and a matching critical message from GLib makes IndicatorCallbacks replace it
 * with a new one. An open dialog is driven by a timer: on_tick() polls the window, draws a frame,
 * and passes clicks and keys to TrayApp, whose answers decide whether the dialog closes. The
 * remaining methods wrap the clipboard, the browser, notifications and autostart.
 */
#include "tavrine-ui/gtk_desktop.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cfloat>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "base/log/log.hpp"
#include "tavrine-ui/autostart.hpp"
#include "tavrine-ui/icons.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::app";
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// Takes ownership of the error and frees it, so the caller must not use it afterwards. The
// fallback is used when GLib set none.
std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// ---- the event queue --------------------------------------------------------------------

void EventQueue::post(UiEvent event) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(event));
  // Three events posted before the loop gets its turn add one idle source, which handles all three
  // in the order they were posted.
  if (scheduled_) return;
  scheduled_ = true;
  // One pending wake-up drains everything queued by then; the reference keeps the queue alive.
  auto* self = new std::shared_ptr<EventQueue>(shared_from_this());
  // The destroy notification deletes the heap-allocated reference once the source is removed, so
  // drain() itself must not delete it.
  g_idle_add_full(G_PRIORITY_DEFAULT, &EventQueue::drain, self,
                  [](gpointer p) { delete static_cast<std::shared_ptr<EventQueue>*>(p); });
}

int EventQueue::drain(void* p) {
  auto& self = **static_cast<std::shared_ptr<EventQueue>*>(p);
  for (;;) {
    UiEvent event;
    {
      std::lock_guard lock(self.mutex_);
      if (self.queue_.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise a post() in between
        // would still see a wake-up pending, add none, and leave its event lying in the queue.
        self.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      event = std::move(self.queue_.front());
      self.queue_.pop_front();
    }
    // Called without the lock, so the handler may post again; such an event is handled by this
    // same loop.
    if (self.handler_) self.handler_(std::move(event));
  }
}

// ---- the desktop ------------------------------------------------------------------------

GtkDesktop::GtkDesktop(std::filesystem::path icon_dir,
                       std::function<void(const std::string&)> activated)
    : icon_dir_(std::move(icon_dir)), mirror_(std::move(activated)) {
  notify_init("Tavrine UI");
}

GtkDesktop::~GtkDesktop() {
  // The timer's callback holds a raw pointer to this object.
  if (tick_source_) g_source_remove(tick_source_);
  if (indicator_) g_object_unref(indicator_);
  for (auto* i : abandoned_) g_object_unref(i);
}

struct IndicatorCallbacks {
  static void critical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                       gpointer p) {
    auto* self = static_cast<GtkDesktop*>(p);
    constexpr int kMaxIndicatorAttempts = 5;
    const std::string_view text = message ? message : "";
    // Only an item that has not connected yet is replaced, and only one replacement is queued at a
    // time. Counting from 0, attempt 3 may still queue a retry (3 + 1 < 5) but attempt 4 may not,
    // which makes five items at most.
    if (self->indicator_ && !self->indicator_connected_ && !self->indicator_retry_queued_ &&
        self->indicator_attempts_ + 1 < kMaxIndicatorAttempts &&
        text.find("g_dbus_proxy_new") != std::string_view::npos &&
        text.find("G_IS_DBUS_CONNECTION") != std::string_view::npos) {
      self->indicator_retry_queued_ = true;
      // The message is emitted from within a running call, so the replacement waits until the main
      // loop is reached again.
      g_idle_add(&IndicatorCallbacks::retry, self);
    }
    g_log_default_handler(domain, level, message, nullptr);
  }

  static gboolean retry(gpointer p) {
    auto* self = static_cast<GtkDesktop*>(p);
    self->indicator_retry_queued_ = false;
    BASE_LOG_WARN(kLog, "The tray item did not reach the session bus; creating it again");
    app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_PASSIVE);
    // The old item is hidden but keeps its reference until the destructor.
    self->abandoned_.push_back(self->indicator_);
    // Must come before make_indicator(), which derives the new item's id from the count.
    ++self->indicator_attempts_;
    self->make_indicator();
    return G_SOURCE_REMOVE;
  }
};

void GtkDesktop::create_indicator() {
  // The indicator library names icons by theme name; ours live in a folder of their own.
  for (TrayImage image : {TrayImage::Normal, TrayImage::Attention, TrayImage::Update}) {
    auto bytes = icon_png(image);
    std::ofstream out(icon_dir_ / (std::string(icon_name(image)) + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Kept in a member so that an item made by a retry shows the image chosen last.
  icon_ = std::string(icon_name(TrayImage::Normal));
  // The indicator library asks for the session bus and for the watcher's name at once; when the
  // name's answer comes first (a busy host), it builds its watcher proxy without a connection,
  // says so in a critical message, and the item never registers. A new item then tries again.
  g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &IndicatorCallbacks::critical, this);
  make_indicator();
}

void GtkDesktop::make_indicator() {
  // Attempt 0 gives "tavrine-ui" and attempt 2 gives "tavrine-ui-2", so a new item does not share
  // its id with an abandoned one that still exists.
  const std::string id =
      indicator_attempts_ == 0 ? "tavrine-ui" : "tavrine-ui-" + std::to_string(indicator_attempts_);
  indicator_connected_ = false;
  indicator_ =
      app_indicator_new(id.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     // A later disconnect does not clear the flag: once an item has connected,
                     // critical messages no longer cause a replacement.
                     if (connected) static_cast<GtkDesktop*>(self)->indicator_connected_ = true;
                   }),
                   this);
  app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
  app_indicator_set_title(indicator_, "Tavrine");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(mirror_.root()));
}

std::expected<void, std::string> GtkDesktop::write_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("no clipboard on this display"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, where one runs, so that it outlives the tray.
  gtk_clipboard_store(clipboard);
  return {};
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  const char* argv[] = {kXdgOpen, url.c_str(), nullptr};
  GError* error = nullptr;
  // The arguments go straight to the program without a shell, so characters such as & or ; in the
  // URL have no special meaning. Success means that xdg-open was started, not that a page was
  // opened.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                     nullptr, &error)) {
    return std::unexpected(error_text(error, "xdg-open could not be started"));
  }
  return {};
}

std::expected<void, std::string> GtkDesktop::open_url(const std::string& url) {
  return open_in_browser(url);
}

std::expected<void, std::string> GtkDesktop::notify(const std::string& title,
                                                    const std::string& body) {
  // A server with body markup reads the body as markup; it carries texts of the agent, the
  // network's definition and the login provider, which must show as they are, never as a link.
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next) {
    markup = markup || std::string_view(static_cast<const char*>(c->data)) == "body-markup";
  }
  g_list_free_full(caps, g_free);
  // Escaping depends on the server, because one without markup support would show the entities
  // literally. Both branches return a new string, which is freed once the notification has its own
  // copy.
  gchar* text = markup ? g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()))
                       : g_strdup(body.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), text, nullptr);
  g_free(text);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) return std::unexpected(error_text(error, "the notification was not shown"));
  return {};
}

bool GtkDesktop::autostart_enabled() {
  return is_start_on_login_enabled(autostart_entry_path());
}

bool GtkDesktop::set_autostart(bool enable) {
  std::error_code ec;
  // The link names the running executable whatever the working folder or the command line was. If
  // it cannot be read, the autostart entry is left untouched.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    BASE_LOG_WARN(kLog, "Failed to get current executable path: {}", ec.message());
    return false;
  }
  return set_start_on_login(autostart_entry_path(), enable, program);
}

std::expected<void, std::string> GtkDesktop::set_tray_image(TrayImage image) {
  if (!indicator_) return std::unexpected(std::string("no tray item yet"));
  // Stored before the call so that the name outlives it and a retry can reuse it.
  icon_ = std::string(icon_name(image));
  app_indicator_set_icon_full(indicator_, icon_.c_str(), "Tavrine");
  return {};
}

void GtkDesktop::open_dialog_window(const std::string& title, int width, int height) {
  auto window = DialogWindow::open(title, width, height);
  if (!window) {
    BASE_LOG_WARN("tavrine_ui::glow_tools", "The dialog cannot be shown: {}", window.error());
    return;
  }
  dialog_ = std::move(*window);
  // 16 ms gives about 60 ticks a second. A timer that is already running is kept, so there are
  // never two.
  if (!tick_source_) tick_source_ = g_timeout_add(16, &GtkDesktop::on_tick, this);
}

void GtkDesktop::raise_dialog_window() {
  if (dialog_) dialog_->raise();
}

void GtkDesktop::close_dialog_window() {
  dialog_.reset();
  if (tick_source_) {
    g_source_remove(tick_source_);
    // Zero means that no timer exists; a stale id would be removed a second time and keep the next
    // dialog from getting a timer.
    tick_source_ = 0;
  }
}

void GtkDesktop::quit() {
  // At once, without running the static destructors while the watcher and tasks still run. The
  // icon files go first: nothing else removes them.
  std::error_code ec;
  // The error_code overload does not throw, so a failed removal cannot stop the exit.
  std::filesystem::remove_all(icon_dir_, ec);
  // _exit() does not flush the stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

int GtkDesktop::on_tick(void* p) {
  auto* self = static_cast<GtkDesktop*>(p);
  if (!self->dialog_ || !self->app_) return G_SOURCE_CONTINUE;
  // Polling comes first so that keys pressed since the last tick are already visible in this
  // frame.
  bool close = self->dialog_->poll_close_request();
  if (!close) self->dialog_->frame([&] { self->draw_dialog(close); });
  if (close) {
    // Cleared before the teardown, so that a close_dialog_window() reached from there does not
    // remove the source being dispatched. The teardown itself waits until frame() has returned, as
    // the window must not be destroyed while it is drawing.
    self->tick_source_ = 0;  // removed by returning REMOVE below
    self->app_->dialog_teardown();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void GtkDesktop::draw_dialog(bool& close) {
  TrayApp& app = *app_;
  bool escape = dialog_->pressed(GLFW_KEY_ESCAPE);
  auto button_row = [&](const char* confirm, bool leading_space) {
    if (leading_space) {
      // Shifts the buttons towards the middle: 300 free pixels give an indent of 300 / 2 - 60 =
      // 90, while 100 would give -10 and is clamped to 0.
      ImGui::Dummy(ImVec2(std::max(0.0f, ImGui::GetContentRegionAvail().x / 2 - 60), 0));
      ImGui::SameLine();
    }
    // Or-ing keeps a close already asked for in this frame; an answer of false leaves the dialog
    // open.
    if (ImGui::Button(confirm)) close |= app.dialog_confirm();
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) close |= app.dialog_cancel();
  };
  switch (app.dialog()) {
    case TrayApp::Dialog::LogOut:
    case TrayApp::Dialog::RemoveNetwork: {
      // The text goes through "%s" so that a percent sign in it is not read as a format.
      ImGui::TextWrapped("%s", app.dialog_text().c_str());
      ImGui::Dummy(ImVec2(0, 10));
      if (escape) close |= app.dialog_cancel();
      button_row(app.dialog() == TrayApp::Dialog::LogOut ? "Log Out" : "Remove", true);
      break;
    }
    case TrayApp::Dialog::AddNetwork: {
      ImGui::TextUnformatted(app.dialog_text().c_str());
      ImGui::SetNextItemWidth(-FLT_MIN);
      // Requested in every frame, so the keyboard stays with the URL field.
      ImGui::SetKeyboardFocusHere();
      ImGui::InputTextWithHint("##url", std::string(kAddNetworkHint).c_str(),
                               &app.add_network_url());
      // Checked after the field has been drawn, so characters typed in this frame are already in
      // the URL when it is confirmed.
      bool enter = dialog_->pressed(GLFW_KEY_ENTER) || dialog_->pressed(GLFW_KEY_KP_ENTER);
      if (enter) close |= app.dialog_confirm();
      if (escape) close |= app.dialog_cancel();
      ImGui::Dummy(ImVec2(0, 10));
      button_row("Add", false);
      break;
    }
  }
}

}  // namespace tavrine_ui
