// Where this process's cgroups are: its cgroup v2 and its v1 freezer cgroup
// as folders of the mounted hierarchies, from /proc/self/cgroup and
// /proc/self/mountinfo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk_process {

enum class CgroupHierarchy { Unified, Freezer };

// The folder of this process's cgroup in `hierarchy`, or nothing when that
// hierarchy is not mounted here or this process is not in it.
std::optional<std::string> own_cgroup_folder(CgroupHierarchy hierarchy);

// For tests: the same from the two files' texts.
std::optional<std::string> cgroup_folder_from(CgroupHierarchy hierarchy, std::string_view proc_self_cgroup,
                                              std::string_view mountinfo);

}  // namespace zelk_process
