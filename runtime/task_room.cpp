/*
 * Works out how many more tasks fit under the `pids.max` limits that apply to a process.
 * `cgroup_task_room` parses the cgroup list line by line and picks the hierarchy to look in;
 * `room_along` then walks from that group up to the root. The smallest room found wins, and no
 * value means no readable numeric limit was found.
 */
#include "runtime/task_room.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace runtime::detail {
namespace {

namespace fs = std::filesystem;

// A missing or empty file gives none, as does a word that is not entirely digits or does not fit
// `size_t`.
std::optional<std::size_t> read_count(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;  // "max"
  return n;
}

// The room at `dir` and every level above it up to `root`.
std::optional<std::size_t> room_along(const fs::path& root, std::string_view path) {
  std::optional<std::size_t> room;
  // The listed path starts with a slash, and joining an absolute path would discard `root`, so the
  // slash is stripped first.
  fs::path rel = fs::path(path).relative_path();
  for (;;) {
    const fs::path dir = root / rel;
    if (auto max = read_count(dir / "pids.max")) {
      // Without a readable `pids.current` the usage counts as zero, and the room is the full
      // limit.
      const std::size_t current = read_count(dir / "pids.current").value_or(0);
      // Usage can exceed the limit; with 10 allowed and 14 running, the unsigned subtraction would
      // wrap to a huge number instead of giving 0.
      const std::size_t here = *max > current ? *max - current : 0;
      room = room ? std::min(*room, here) : here;
    }
    // Checked after reading, so the root directory itself is also examined.
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return room;
}

}  // namespace

std::optional<std::size_t> cgroup_task_room(std::string_view cgroup_list, const fs::path& v1_root,
                                            const fs::path& v2_root) {
  std::istringstream lines{std::string(cgroup_list)};
  std::optional<std::size_t> room;
  for (std::string line; std::getline(lines, line);) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy is "0::PATH".
    const auto first = line.find(':');
    // Searching on from `npos + 1` would wrap to position 0, so the second search is skipped when
    // the first found nothing.
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    std::optional<std::size_t> here;
    if (controllers.empty()) {
      here = room_along(v2_root, path);
    } else {
      bool pids = false;
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');) pids = pids || name == "pids";
      // The directory carries the line's whole controller list as its name.
      if (pids) here = room_along(v1_root / controllers, path);
    }
    if (here) room = room ? std::min(*room, *here) : *here;
  }
  return room;
}

std::optional<std::size_t> cgroup_task_room() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return cgroup_task_room(text.str(), "/sys/fs/cgroup", "/sys/fs/cgroup");
}

}  // namespace runtime::detail
