/*
 * Turns start-on-login on and off by writing or deleting one desktop entry file, and reads the
 * state back from that file, so no copy of the setting is held in memory. The caller obtains the
 * entry path first and hands it to the check and the setter; both log a warning and return false
 * when it is absent. Enabling quotes the program path before the disk is touched, then writes a
 * temporary file and renames it into place.
 */
#include "tavrine-ui/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::app";

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value counts: an empty or relative XDG_CONFIG_HOME falls through to HOME.
  if (config && *config == '/')
    return std::filesystem::path(config) / "autostart" / "tavrine-ui.desktop";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') {
    return std::filesystem::path(home) / ".config" / "autostart" / "tavrine-ui.desktop";
  }
  return std::nullopt;
}

std::optional<std::string> exec_value(const std::filesystem::path& program) {
  const std::string& text = program.native();
  if (!base::is_utf8(text)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : text) {
    // Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and be refused
    // as control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Second pass, over the backslashes the first one added: `$` became `\$` and now `\\$`, while
  // one `\` in the path ends as four.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool is_start_on_login_enabled(const std::optional<std::filesystem::path>& entry) {
  if (!entry) {
    BASE_LOG_WARN(kLog, "Failed to check the autostart entry: no HOME or XDG_CONFIG_HOME");
    return false;
  }
  std::ifstream in(*entry);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0 && line.size() > 5) return true;
  }
  return false;
}

bool set_start_on_login(const std::optional<std::filesystem::path>& entry, bool enable,
                        const std::filesystem::path& program) {
  if (!entry) {
    BASE_LOG_WARN(kLog, "Failed to open the autostart folder: no HOME or XDG_CONFIG_HOME");
    return false;
  }
  if (!enable) {
    // An entry that is already gone counts as a failure too.
    if (::unlink(entry->c_str()) != 0) {
      BASE_LOG_WARN(kLog, "Failed to remove the autostart entry {}: {}", entry->string(),
                    std::strerror(errno));
      return false;
    }
    BASE_LOG_TRACE(kLog, "Removed the autostart entry {}", entry->string());
    return true;
  }
  auto exec = exec_value(program);
  if (!exec) {
    BASE_LOG_WARN(kLog,
                  "Failed to set the autostart entry: the program's path cannot be written into "
                  "it as it is (not UTF-8, or a control character)");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(entry->parent_path(), ec);
  if (ec) {
    BASE_LOG_WARN(kLog, "Failed to set the autostart entry {}: {}", entry->string(), ec.message());
    return false;
  }
  std::string body = "[Desktop Entry]\nType=Application\nName=Tavrine UI\nExec=" + *exec +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // The same folder as the entry keeps the rename within one filesystem; the process id keeps two
  // processes off each other's temporary file.
  std::filesystem::path tmp = *entry;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  std::size_t off = 0;
  // A write may take only part of the body, so `off` advances by what was taken; an interrupted
  // write is retried.
  while (ok && off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  // Saved now because the close, rename and unlink below can change errno.
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(tmp.c_str(), entry->c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    BASE_LOG_WARN(kLog, "Failed to set the autostart entry {}: {}", entry->string(),
                  std::strerror(err));
    return false;
  }
  BASE_LOG_TRACE(kLog, "Added the autostart entry {}", entry->string());
  return true;
}

}  // namespace tavrine_ui
