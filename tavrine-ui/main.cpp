// tavrine_ui: the tray application. It shows the agent's state in the desktop's tray, turns the
// menu's choices into local API calls, and keeps nothing of its own but the autostart entry.
//
// The main thread runs the GLib main loop and alone touches the app, the menu and the dialog;
// the status watcher and the agent-call tasks run on threads of their own and reach it only
// through the event queue.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/log/writer.hpp"
#include "tavrine-agent/grpc/auth.hpp"
#include "tavrine-ui/app.hpp"
#include "tavrine-ui/gtk_desktop.hpp"
#include "tavrine-ui/icons.hpp"
#include "tavrine-ui/tasks.hpp"
#include "tavrine-ui/watcher.hpp"

namespace {

constexpr std::string_view kLog = "tavrine_ui";

// Standard output, the level word coloured unless NO_COLOR is set to a non-empty value.
class ConsoleWriter final : public base::log::Writer {
 public:
  explicit ConsoleWriter(bool colour) : out_(STDOUT_FILENO, false), colour_(colour) {}
  void write(std::string_view line) noexcept override {
    if (!colour_) return out_.write(line);
    static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
        {" ERROR ", "\x1b[31m"},
        {"  WARN ", "\x1b[33m"},
        {"  INFO ", "\x1b[32m"},
        {" DEBUG ", "\x1b[34m"},
        {" TRACE ", "\x1b[35m"}};
    for (auto [word, code] : kLevels) {
      if (auto at = line.find(word); at != std::string_view::npos) {
        std::string coloured(line.substr(0, at));
        coloured += code;
        coloured += word;
        coloured += "\x1b[0m";
        coloured += line.substr(at + word.size());
        return out_.write(coloured);
      }
    }
    out_.write(line);
  }

 private:
  base::log::FdWriter out_;
  bool colour_;
};

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* no_color = std::getenv("NO_COLOR");
  const char* filter_text = std::getenv("TAVRINE_LOG");
  auto cell = std::make_shared<base::log::FilterCell>(
      base::log::Filter::parse_lenient(filter_text ? filter_text : "warn"));
  auto writer = std::make_shared<ConsoleWriter>(!(no_color && *no_color));
  if (!base::log::install(std::make_shared<base::log::Dispatcher>(
          std::vector<base::log::Output>{{cell, writer}}))) {
    fatal("failed to set global default subscriber");
  }
  BASE_LOG_TRACE(kLog, "Starting tavrine-ui");

  if (!gtk_init_check(&argc, &argv)) fatal("Failed to create the event loop: no display");
  // The images are built in; one that does not decode is a defect of the build.
  for (auto state : {tavrine_ui::TrayState::Kind::Ready, tavrine_ui::TrayState::Kind::Error,
                     tavrine_ui::TrayState::Kind::UpdateAvailable}) {
    if (auto icon = tavrine_ui::load_tray_icon(state); !icon) {
      fatal("Failed to open icon bytes: " + icon.error());
    }
  }

  // The agent's own folder: the installed service's token unless PROGRAMDATA names another.
  auto client =
      tavrine_agent::grpc::GrpcClient::create(tavrine_agent::grpc::auth::default_token_path(),
                                              "tavrine-ui/" + tavrine_ui::ui_version_text());
  if (!client) fatal("Failed to create gRPC client");
  auto shared_client = std::make_shared<const tavrine_agent::grpc::GrpcClient>(std::move(*client));

  char icon_template[] = "/tmp/tavrine-ui-icons.XXXXXX";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::string icon_dir_template = runtime_dir && *runtime_dir
                                      ? std::string(runtime_dir) + "/tavrine-ui-icons.XXXXXX"
                                      : icon_template;
  if (!::mkdtemp(icon_dir_template.data())) fatal("Failed to create the icon folder");

  auto queue = std::make_shared<tavrine_ui::EventQueue>();
  tavrine_ui::Poster post = queue->poster();
  tavrine_ui::GtkDesktop desktop(
      icon_dir_template, [post](const std::string& id) { post(tavrine_ui::event::Menu{id}); });
  tavrine_ui::ThreadTasks tasks(shared_client, post, tavrine_ui::open_in_browser);
  tavrine_ui::TrayApp app(post, desktop, tasks);
  desktop.bind(app);
  queue->set_handler([&app](tavrine_ui::UiEvent e) { app.handle_user_event(std::move(e)); });

  std::thread([shared_client, post] {
    tavrine_ui::SteadyWatcherClock clock;
    tavrine_ui::run_status_watcher(*shared_client, post, clock);
  }).detach();

  // The tray comes up on the loop's first pass.
  struct FirstPass {
    tavrine_ui::TrayApp* app;
    tavrine_ui::GtkDesktop* desktop;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* parts = static_cast<FirstPass*>(p);
        parts->desktop->create_indicator();
        parts->app->create_tray(&parts->desktop->mirror());
        return G_SOURCE_REMOVE;
      },
      new FirstPass{&app, &desktop}, [](gpointer p) { delete static_cast<FirstPass*>(p); });
  gtk_main();
  return 0;
}
