/*
 * Answers questions about processes, mostly from /proc: state, name, environment, children and
 * group members. The readers load a whole file before parsing it, and one that cannot be read or
 * parsed gives nothing, or an empty string for a name, instead of partial data. The group scan
 * runs the stat reader on each numeric entry of /proc, while the liveness check asks the kernel
 * through kill and waitid.
 */
#include "zelk/process/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace zelk_process {
namespace {

// A whole small /proc file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12a", an empty text and a value too large for the type
  // all give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<pid_t>> parse_pid_list(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const std::size_t space = text.find_first_of(" \n");
    // A separator at position 0 is only skipped, so a double space or the trailing " \n" adds no
    // entry: "12  34 \n" gives 12 and 34.
    if (space != 0) {
      const auto pid = parse_number<pid_t>(text.substr(0, space));
      if (!pid || *pid <= 0) return std::nullopt;
      pids.push_back(*pid);
    }
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  return pids;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "PID (COMM) S PPID PGRP ...": the name may hold spaces and parentheses,
  // so the fields start after the last ')'. Field 3 is the state, field 22
  // the start time.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;  // from field 3 on
  // Twenty fields are enough: index 0 is field 3, so field 22 is index 19.
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto parent = parse_number<pid_t>(fields[1]);
  const auto group = parse_number<pid_t>(fields[2]);
  const auto started = parse_number<std::uint64_t>(fields[19]);
  if (!parent || !group || !started) return std::nullopt;
  return ProcessStat{
      .pid = pid, .state = fields[0][0], .parent = *parent, .process_group = *group, .start_time = *started};
}

std::string process_name(pid_t pid) {
  std::string name = read_small_file(fmt::format("/proc/{}/comm", pid)).value_or("");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// The kernel shows the environment as it was laid out at exec, so a variable the process sets
// later is generally not found.
std::optional<std::string> process_variable(pid_t pid, std::string_view name) {
  const auto environment = read_small_file(fmt::format("/proc/{}/environ", pid));
  if (!environment) return std::nullopt;
  std::string_view rest = *environment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // The '=' must follow the name directly, so that looking up PATH does not match PATHS=x; the
    // size test keeps that index in range.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

// The path goes through /proc/self, so the thread must be one of this process. An empty file gives
// an empty list, which is different from nothing.
std::optional<std::vector<pid_t>> children_of_thread(pid_t thread) {
  const auto listed = read_small_file(fmt::format("/proc/self/task/{}/children", thread));
  if (!listed) return std::nullopt;
  return parse_pid_list(*listed);
}

std::optional<std::vector<pid_t>> live_members_of_group(pid_t process_group) {
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<pid_t> members;
  bool complete = true;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be zero beforehand.
  errno = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid) continue;
    const auto status = read_process_stat(*pid);
    if (!status) {
      // Gone since the listing, or unreadable: only a process that still
      // exists makes the scan incomplete.
      if (::kill(*pid, 0) == 0 || errno == EPERM) complete = false;
      // The failed lookup leaves errno set, which would make the end of the listing look like a
      // failed readdir.
      errno = 0;
      continue;
    }
    // A zombie keeps its group until it is reaped, so it is left out by its state.
    if (status->process_group == process_group && status->state != 'Z') members.push_back(*pid);
  }
  const bool listed = errno == 0;
  ::closedir(proc);
  if (!listed || !complete) return std::nullopt;
  return members;
}

bool is_alive(pid_t pid) {
  // Only ESRCH means gone; EPERM comes from a process that exists but may not be signalled.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A child of this process that has ended waits as a zombie: ended.
  siginfo_t info{};
  // WNOWAIT leaves the status for a later waitpid to collect. A child still running also makes
  // waitid return 0, but with si_pid at 0, hence the comparison. For a process that is not a child
  // waitid fails, so its zombie counts as alive.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
    return false;
  }
  return true;
}

}  // namespace zelk_process
