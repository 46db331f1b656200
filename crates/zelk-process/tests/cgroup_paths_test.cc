// Finding this process's cgroups from /proc/self/cgroup and mountinfo.
#include "cgroup_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk_process {
namespace {

// A host with both hierarchies, as systemd's hybrid layout mounts them.
constexpr std::string_view HYBRID_MOUNTS =
    "25 30 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n"
    "33 25 0:30 / /sys/fs/cgroup/freezer rw,relatime shared:13 - cgroup cgroup rw,freezer\n"
    "34 25 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:14 - cgroup cgroup rw,cpu,cpuacct\n";

// The inputs are plain text, so no mount or cgroup of the machine running the test matters. The
// folder is the mount point followed by the part of the cgroup's path below the mount's root,
// mountinfo's fourth field. With root /docker/abc mounted at /sys/fs/cgroup, /docker/abc/inner
// gives /sys/fs/cgroup/inner, while /elsewhere is not below that root and gives nothing.
TEST(CgroupPaths, TheOwnCgroupIsFoundBelowItsMountInEachLayout) {
  struct Case {
    std::string description;
    CgroupHierarchy hierarchy;
    // Lines of the form id:controllers:path. The unified hierarchy is the line with id 0 and no
    // controllers, so a text without a "0::" line has no unified cgroup.
    std::string cgroup;
    // Mount points come with octal escapes here, so \040 has to read back as a space in the
    // folder.
    std::string mountinfo;
    // Empty where no folder may be found.
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"unified only, in a session scope", CgroupHierarchy::Unified, "0::/user.slice/user-1000.slice/session-3.scope\n",
       "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope"},
      {"unified, at the root", CgroupHierarchy::Unified, "0::/\n",
       "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup"},
      {"hybrid: the unified part", CgroupHierarchy::Unified, "4:freezer:/lab\n0::/lab\n", std::string(HYBRID_MOUNTS),
       "/sys/fs/cgroup/unified/lab"},
      {"hybrid: the freezer", CgroupHierarchy::Freezer, "4:freezer:/lab\n3:cpu,cpuacct:/\n0::/lab\n",
       std::string(HYBRID_MOUNTS), "/sys/fs/cgroup/freezer/lab"},
      {"a container that sees its own cgroup as the mount's root", CgroupHierarchy::Unified, "0::/docker/abc/inner\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/inner"},
      {"a mount point with a space, escaped", CgroupHierarchy::Unified, "0::/x\n",
       "30 1 0:26 / /mnt/cg\\040v2 rw - cgroup2 cgroup2 rw\n", "/mnt/cg v2/x"},
      {"no freezer mounted", CgroupHierarchy::Freezer, "0::/\n", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       std::nullopt},
      {"not in the unified hierarchy", CgroupHierarchy::Unified, "4:freezer:/\n", std::string(HYBRID_MOUNTS),
       std::nullopt},
      {"the own cgroup outside what is mounted", CgroupHierarchy::Unified, "0::/elsewhere\n",
       "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after one fails.
    SCOPED_TRACE(c.description);
    EXPECT_EQ(cgroup_folder_from(c.hierarchy, c.cgroup, c.mountinfo), c.folder);
  }
}

}  // namespace
}  // namespace zelk_process
