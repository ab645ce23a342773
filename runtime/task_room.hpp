// How many more threads this process may start under the task limits of its control groups.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace runtime::detail {

// The room under the tightest `pids.max` of the process's control groups, from its own up to the
// root (a container's limit, a service's TasksMax); none when no level sets one. `cgroup_list`
// is the text of /proc/self/cgroup; `v1_root` holds the controllers' own hierarchies (pids in
// "pids"), `v2_root` the unified one.
std::optional<std::size_t> cgroup_task_room(std::string_view cgroup_list,
                                            const std::filesystem::path& v1_root,
                                            const std::filesystem::path& v2_root);

// This process's, under /sys/fs/cgroup.
std::optional<std::size_t> cgroup_task_room();

}  // namespace runtime::detail
