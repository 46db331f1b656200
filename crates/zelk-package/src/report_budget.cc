#include "report_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_package {
namespace {

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// The first bytes of a small file (under /proc or /sys), or nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text(4096, '\0');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      if (filled < text.size()) continue;
    } else if (got < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

// A limit file's number; "max" and anything unreadable mean no limit.
std::uint64_t limit_in(const std::string& path) {
  const auto text = read_small_file(path);
  std::uint64_t value = UNLIMITED;
  if (text) {
    const auto parsed = std::from_chars(text->data(), text->data() + text->size(), value);
    if (parsed.ec != std::errc{}) {
      value = UNLIMITED;
    }
  }
  return value;
}

// The least memory limit of the cgroup at `path` below `root` and of every
// cgroup above it.
std::uint64_t cgroup_chain_limit(const std::string& root, std::string path, const std::string& file) {
  std::uint64_t least = UNLIMITED;
  for (;;) {
    least = std::min(least, limit_in(root + path + "/" + file));
    if (path.empty() || path == "/") {
      return least;
    }
    path.resize(path.rfind('/'));
  }
}

// True when a comma-separated list of cgroup v1 controllers has "memory".
bool names_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::string_view name = controllers.substr(0, controllers.find(','));
    if (name == "memory") {
      return true;
    }
    controllers.remove_prefix(std::min(controllers.size(), name.size() + 1));
  }
  return false;
}

// cgroup v2 ("0::/path") and v1 ("N:memory:/path" or "N:...,memory,...:/path").
std::uint64_t cgroup_limit() {
  const auto lines = read_small_file("/proc/self/cgroup");
  if (!lines) {
    return UNLIMITED;
  }
  std::uint64_t least = UNLIMITED;
  std::string_view rest = *lines;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      least = std::min(least, cgroup_chain_limit("/sys/fs/cgroup", path, "memory.max"));
    } else if (names_memory(controllers)) {
      least = std::min(least, cgroup_chain_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
  }
  return least;
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return UNLIMITED;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UNLIMITED;
  }
  return limit.rlim_cur;
}

}  // namespace

ReportMemoryBudget ReportMemoryBudget::for_message(std::uint64_t message_bytes, std::uint64_t system_limit) {
  const std::uint64_t amplified = message_bytes > (UNLIMITED - AMPLIFICATION_ALLOWANCE) / AMPLIFICATION
                                      ? UNLIMITED
                                      : AMPLIFICATION * message_bytes + AMPLIFICATION_ALLOWANCE;
  return ReportMemoryBudget(std::min(amplified, system_limit));
}

std::uint64_t system_memory_limit() {
  // Looked up once: a machine's memory and a cgroup's limit do not change
  // between the reads of one process often enough to pay for reading /proc and
  // /sys on every one.
  static const std::uint64_t machine = std::min(physical_memory(), cgroup_limit());
  return std::min(machine, address_space_limit());
}

}  // namespace zelk_package
