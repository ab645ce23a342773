// Starting the tray at log-on: an XDG autostart entry, "tavrine-ui.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), whose Exec line names
// the running program by its full path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrine_ui {

// The entry's path; nothing when neither XDG_CONFIG_HOME nor HOME says where it goes.
std::optional<std::filesystem::path> autostart_entry_path();

// True when the entry exists and holds an Exec line. Whatever program it names.
bool is_start_on_login_enabled(const std::optional<std::filesystem::path>& entry);

// Writes (atomically: a temporary file renamed over it) or deletes the entry. `program` is the
// path to start; one that is not valid UTF-8 or holds a control character cannot be written into
// a desktop entry as it is, and is refused rather than written altered. False on any failure,
// with a warning.
bool set_start_on_login(const std::optional<std::filesystem::path>& entry, bool enable,
                        const std::filesystem::path& program);

// The Exec value for `program` under the desktop entry rules: quoted, with `"`, `` ` ``, `$`
// and `\` escaped and `%` doubled, then `\` escaped again for the string value. Nothing when the
// path cannot be represented.
std::optional<std::string> exec_value(const std::filesystem::path& program);

}  // namespace tavrine_ui
