/*
 * Finds the folder of this process's cgroup by joining two texts: /proc/self/cgroup gives its path
 * within a hierarchy, and mountinfo tells where that hierarchy is mounted and which part of it the
 * mount shows. own_cgroup_folder reads both and hands them to cgroup_folder_from, which opens no
 * file itself. That one first picks the process's own path, then takes the first mount of the
 * right kind whose root contains it. Nothing is cached between calls.
 */
#include "cgroup_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelk_process {
namespace {

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Keeps empty parts, so "0::/a" split at ':' gives "0", "" and "/a", and an empty text gives one
// empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// mountinfo writes space, tab, line feed and backslash as \NNN in octal.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A
    // backslash without three octal digits is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

bool lists(std::string_view comma_list, std::string_view item) {
  for (const std::string_view part : split(comma_list, ',')) {
    if (part == item) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> cgroup_folder_from(CgroupHierarchy hierarchy, std::string_view proc_self_cgroup,
                                              std::string_view mountinfo) {
  // "0::/path" for the unified hierarchy, "4:freezer:/path" for a v1 one.
  std::optional<std::string_view> own;
  for (const std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    // Cut from the line rather than taken from fields[2], because the path may itself contain
    // colons: for "4:freezer:/a:b" the offset is 1 + 7 + 2 = 10, which leaves "/a:b".
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (hierarchy == CgroupHierarchy::Unified ? fields[0] == "0" && fields[1].empty() : lists(fields[1], "freezer")) {
      own = path;
      break;
    }
  }
  if (!own || !own->starts_with('/')) return std::nullopt;

  // "36 25 0:31 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw"
  for (const std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields before the dash varies, so what follows is counted from the
    // dash and not from the start of the line.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const bool matches = hierarchy == CgroupHierarchy::Unified ? after[0] == "cgroup2"
                                                               : after[0] == "cgroup" && lists(after[2], "freezer");
    if (!matches) continue;
    // The mount shows the hierarchy from `root` down: the own cgroup must
    // lie below it.
    const std::string root = unescaped(before[3]);
    std::string relative(*own);
    if (root != "/") {
      // A root "/a" must not match an own path "/ab", hence the check for '/' after the prefix.
      // With root "/a", own path "/a/b" and mount point "/mnt", the result is "/mnt/b"; an own
      // path equal to the root leaves nothing to append.
      if (!relative.starts_with(root) || (relative.size() > root.size() && relative[root.size()] != '/')) continue;
      relative.erase(0, root.size());
    }
    std::string folder = unescaped(before[4]);
    if (relative != "/") folder += relative;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return std::nullopt;
}

std::optional<std::string> own_cgroup_folder(CgroupHierarchy hierarchy) {
  const auto cgroup = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  return cgroup_folder_from(hierarchy, *cgroup, *mountinfo);
}

}  // namespace zelk_process
