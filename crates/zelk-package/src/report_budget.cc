#include "report_budget.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_package {
namespace {

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
// /proc/self/mountinfo of a container host runs to a few kilobytes; a limit
// file or memory.stat to less.
constexpr std::size_t SMALL_FILE_BYTES = 256 << 10;

constexpr std::string_view MEMORY_AVAILABLE = "the memory available";
constexpr std::string_view CGROUP_LIMIT = "the memory cgroup's limit";
constexpr std::string_view ADDRESS_SPACE_LIMIT = "RLIMIT_AS";

// A small file (under /proc or /sys) whole, or nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text(4096, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size() && text.size() < SMALL_FILE_BYTES) {
      text.resize(2 * text.size());
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      if (filled < text.size()) continue;
      if (text.size() < SMALL_FILE_BYTES) continue;
    } else if (got < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

std::optional<std::uint64_t> number_in(std::string_view text) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc{} || parsed.ptr == text.data()) return std::nullopt;
  return value;
}

// Each line of `text`, in order.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    visit(line);
  }
}

// The number after "KEY " (memory.stat) or "KEY:" (/proc/meminfo) on its own line.
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    if (found || !line.starts_with(key) || line.size() == key.size()) return;
    if (line[key.size()] != ' ' && line[key.size()] != ':') return;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    found = number_in(line);
  });
  return found;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// True when a comma-separated list (cgroup v1 controllers, mount options) has "memory".
bool names_memory(std::string_view list) {
  const std::vector<std::string_view> names = split(list, ',');
  return std::ranges::find(names, std::string_view("memory")) != names.end();
}

// Where a cgroup hierarchy is mounted, and which of its cgroups the mount shows at its top.
struct Hierarchy {
  std::string mount_point;
  std::string root;
};

// The cgroup v2 hierarchy (version 2) or the v1 hierarchy of the memory
// controller (version 1), from /proc/self/mountinfo: "ID PARENT DEV ROOT
// MOUNT_POINT OPTIONS ... - TYPE SOURCE SUPER_OPTIONS".
std::optional<Hierarchy> mounted_hierarchy(std::string_view mountinfo, int version) {
  std::optional<Hierarchy> found;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (found) return;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) return;
    const bool matches = version == 2 ? tail[0] == "cgroup2" : tail[0] == "cgroup" && names_memory(tail[2]);
    if (matches) found = Hierarchy{std::string(fields[4]), std::string(fields[3])};
  });
  return found;
}

// Limit less what cannot be reclaimed, for the cgroup at `directory`; nothing
// when it has no limit.
std::optional<std::uint64_t> cgroup_headroom(const std::string& directory, int version) {
  const auto limit_text = read_small_file(directory + (version == 2 ? "/memory.max" : "/memory.limit_in_bytes"));
  const auto limit = limit_text ? number_in(*limit_text) : std::nullopt;  // "max": none
  if (!limit) return std::nullopt;
  const auto usage_text = read_small_file(directory + (version == 2 ? "/memory.current" : "/memory.usage_in_bytes"));
  const std::uint64_t usage = usage_text ? number_in(*usage_text).value_or(0) : 0;
  const auto stat = read_small_file(directory + "/memory.stat");
  std::uint64_t reclaimable = 0;
  if (stat) {
    const std::string_view prefix = version == 2 ? "" : "total_";
    reclaimable = keyed_number(*stat, std::string(prefix) + "active_file").value_or(0) +
                  keyed_number(*stat, std::string(prefix) + "inactive_file").value_or(0);
  }
  const std::uint64_t held = usage - std::min(usage, reclaimable);
  return *limit - std::min(*limit, held);
}

// The least headroom of the process's cgroup and of every cgroup above it, in
// the hierarchy of `version`.
std::uint64_t cgroup_chain_headroom(std::string_view mountinfo, std::string_view own_cgroups, int version) {
  const auto hierarchy = mounted_hierarchy(mountinfo, version);
  if (!hierarchy) return UNLIMITED;
  std::optional<std::string> path;
  for_each_line(own_cgroups, [&](std::string_view line) {
    // v2: "0::/path"; v1: "N:CONTROLLERS:/path".
    const std::vector<std::string_view> fields = split(line, ':');
    if (path || fields.size() < 3) return;
    const bool matches = version == 2 ? fields[0] == "0" && fields[1].empty() : names_memory(fields[1]);
    if (matches) path = std::string(line.substr(fields[0].size() + fields[1].size() + 2));
  });
  if (!path) return UNLIMITED;
  // The mount shows the hierarchy from its root cgroup down (a container sees its own at the top).
  std::string relative = *path;
  if (hierarchy->root != "/" && relative.starts_with(hierarchy->root)) {
    relative.erase(0, hierarchy->root.size());
  }
  std::uint64_t least = UNLIMITED;
  for (;;) {
    if (const auto headroom = cgroup_headroom(hierarchy->mount_point + relative, version)) {
      least = std::min(least, *headroom);
    }
    if (relative.empty() || relative == "/") return least;
    relative.resize(relative.rfind('/'));
  }
}

std::uint64_t memory_available() {
  const auto meminfo = read_small_file("/proc/meminfo");
  const auto kib = meminfo ? keyed_number(*meminfo, "MemAvailable") : std::nullopt;
  return kib ? *kib * 1024 : UNLIMITED;
}

}  // namespace

std::uint64_t address_space_headroom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UNLIMITED;
  }
  // The first number of /proc/self/statm is the address space mapped, in
  // pages. Read into the stack: this is asked when memory may be all but gone.
  char statm[128];
  std::size_t filled = 0;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = 0;
    while (filled < sizeof statm &&
           ((got = ::read(fd, statm + filled, sizeof statm - filled)) > 0 || (got < 0 && errno == EINTR))) {
      if (got > 0) filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
  const auto pages = number_in(std::string_view(statm, filled));
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t mapped = pages && page_size > 0 ? *pages * static_cast<std::uint64_t>(page_size) : 0;
  return limit.rlim_cur - std::min<std::uint64_t>(limit.rlim_cur, mapped);
}

MemoryHeadroom memory_headroom() {
  MemoryHeadroom headroom;
  const auto least = [&](std::uint64_t bytes, std::string_view limit) {
    if (bytes < headroom.bytes) headroom = MemoryHeadroom{bytes, limit};
  };
  least(memory_available(), MEMORY_AVAILABLE);
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  const auto own_cgroups = read_small_file("/proc/self/cgroup");
  if (mountinfo && own_cgroups) {
    least(cgroup_chain_headroom(*mountinfo, *own_cgroups, 2), CGROUP_LIMIT);
    least(cgroup_chain_headroom(*mountinfo, *own_cgroups, 1), CGROUP_LIMIT);
  }
  least(address_space_headroom(), ADDRESS_SPACE_LIMIT);
  return headroom;
}

ReportMemoryBudget ReportMemoryBudget::for_walk(std::uint64_t message_bytes) {
  const std::uint64_t amplified = message_bytes > (UNLIMITED - AMPLIFICATION_ALLOWANCE) / AMPLIFICATION
                                      ? UNLIMITED
                                      : AMPLIFICATION * message_bytes + AMPLIFICATION_ALLOWANCE;
  return ReportMemoryBudget(amplified);
}

ReportMemoryBudget ReportMemoryBudget::for_report(std::uint64_t message_bytes, const MemoryHeadroom& headroom) {
  ReportMemoryBudget budget = for_walk(message_bytes);
  const std::uint64_t usable = headroom.bytes / 4 * 3;
  if (usable < budget.limit()) {
    budget = ReportMemoryBudget(usable);
    budget.by_headroom_ = true;
    budget.headroom_ = headroom;
  }
  return budget;
}

std::string ReportMemoryBudget::exhausted() const {
  if (!by_headroom_) {
    return fmt::format("the report would need more than {} bytes of memory", limit_);
  }
  return fmt::format("the report would need more than {} bytes of memory, 3/4 of the {} bytes left under {}", limit_,
                     headroom_.bytes, headroom_.limit);
}

}  // namespace zelk_package
