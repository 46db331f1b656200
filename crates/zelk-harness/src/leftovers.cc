#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "case_record.h"
#include "output.h"
#include "supervising_thread.h"
#include "zelk/text/seconds_text.h"

namespace zelk_harness {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Set once this process adopts orphans; before that, its other children (a
// test's own helpers, say) are none of the runners' business.
std::atomic<bool> g_adopting{false};

// A whole small /proc file, or nothing when it cannot be read (the process
// has gone).
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string command_name(pid_t pid) {
  std::string name = read_small_file(fmt::format("/proc/{}/comm", pid)).value_or("");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

int open_pidfd(pid_t pid) {
  // A pidfd is close-on-exec by nature; it polls readable once the process has ended.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool has_ended(pid_t pid) {
  const auto status = process_status(pid);
  return !status || status->state == 'Z';
}

struct Outstanding {
  LeftoverProcess process;
  int pidfd = -1;  // -1 when none could be had: then /proc tells
  std::string scenario;
  // The card it is on, with a card list; nothing when it cannot be told,
  // and then it keeps every card busy.
  std::optional<std::uint32_t> card;
};

// The card a process was started for, as its environment says
// (ZELK_CARD_ID, which a runner's children inherit); nothing when it does not.
std::optional<std::uint32_t> card_of(pid_t pid) {
  const auto environment = read_small_file(fmt::format("/proc/{}/environ", pid));
  if (!environment) return std::nullopt;
  constexpr std::string_view NAME = "ZELK_CARD_ID=";
  std::string_view rest = *environment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(NAME)) {
      const std::string_view value = entry.substr(NAME.size());
      std::uint32_t card = 0;
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), card);
      if (error == std::errc() && stop == value.data() + value.size() && !value.empty()) return card;
      return std::nullopt;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

class LeftoverRegistry {
 public:
  static LeftoverRegistry& instance() {
    // Never destroyed: the supervising thread may reach it at exit.
    static LeftoverRegistry* const registry = new LeftoverRegistry;
    return *registry;
  }

  // `card`: the card the group's runner ran on, with a card list.
  std::vector<LeftoverProcess> note(pid_t process_group, std::string_view scenario, std::optional<std::uint32_t> card) {
    std::vector<std::pair<pid_t, std::optional<std::uint32_t>>> found;
    // One system call when the group is empty, as it nearly always is.
    if (::kill(-process_group, 0) == 0 || errno == EPERM) {
      for (const pid_t pid : live_members_of(process_group)) found.emplace_back(pid, card);
    }
    if (g_adopting.load()) {
      // Orphans of several cards' runners meet here: each is on the card its
      // environment names.
      for (const pid_t pid : live_adopted_children()) {
        if (std::ranges::none_of(found, [pid](const auto& known) { return known.first == pid; })) {
          found.emplace_back(pid, card ? card_of(pid) : std::nullopt);
        }
      }
    }
    std::ranges::sort(found);

    std::vector<LeftoverProcess> noted;
    std::lock_guard lock(mutex_);
    for (const auto& [pid, on_card] : found) {
      if (known(pid)) continue;
      Outstanding leftover{.process = {.pid = pid, .name = command_name(pid)},
                           .pidfd = open_pidfd(pid),
                           .scenario = std::string(scenario),
                           .card = on_card};
      noted.push_back(leftover.process);
      outstanding_.push_back(std::move(leftover));
    }
    return noted;
  }

  // Waits for the leftovers on `card` and those whose card is unknown; with
  // no card (no card list), for every one.
  void wait(std::chrono::milliseconds notice_after, std::optional<std::uint32_t> card) {
    const Clock::time_point started = Clock::now();
    const auto blocks = [card](const Outstanding& leftover) {
      return !card || !leftover.card || leftover.card == card;
    };
    // However it ends, the time was spent waiting for the card.
    struct NoteWait {
      Clock::time_point since;
      ~NoteWait() { note_card_wait(Clock::now() - since); }
    } note_wait{started};
    const std::optional<std::chrono::milliseconds> limit = card_wait_limit();
    bool noticed = false;
    for (;;) {
      std::vector<pollfd> watched;
      std::string waited_for;
      std::size_t blocking = 0;
      {
        std::lock_guard lock(mutex_);
        refresh();
        blocking = static_cast<std::size_t>(std::ranges::count_if(outstanding_, blocks));
        if (blocking == 0) return;
        for (const Outstanding& leftover : outstanding_) {
          if (leftover.pidfd >= 0 && blocks(leftover)) {
            watched.push_back({.fd = leftover.pidfd, .events = POLLIN, .revents = 0});
          }
        }
        if (limit && Clock::now() - started >= *limit) {
          throw CaseFailure(fmt::format("processes left running by earlier runners did not end within {} s: {}",
                                        zelk_text::seconds_text(*limit), waited_for_text()),
                            FailureCause::Infrastructure);
        }
        if (!noticed && Clock::now() - started > notice_after) waited_for = waiting_line();
      }
      if (!waited_for.empty()) {
        write_and_flush(stderr, waited_for);
        noticed = true;
      }
      throw_if_interrupted();
      // A leftover without a pidfd is looked at again now and then; the
      // notice is due at its time.
      auto timeout = watched.size() < blocking ? 100ms : 60'000ms;
      if (const int interrupted = interrupted_fd(); interrupted >= 0) {
        watched.push_back({.fd = interrupted, .events = POLLIN, .revents = 0});
      }
      if (!noticed) {
        timeout = std::min(timeout,
                           std::chrono::ceil<std::chrono::milliseconds>(started + notice_after - Clock::now()) + 1ms);
      }
      ::poll(watched.data(), watched.size(),
             static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    }
  }

  void kill_all(int signal) {
    std::lock_guard lock(mutex_);
    refresh();
    for (const Outstanding& leftover : outstanding_) ::kill(leftover.process.pid, signal);
  }

  bool any_alive() {
    std::lock_guard lock(mutex_);
    refresh();
    return !outstanding_.empty();
  }

  // Waits until none is alive, up to `limit`; true when none is. With
  // `interrupts`, returns early, false, when the interrupt count moves from it.
  bool wait_until_gone(std::chrono::milliseconds limit, std::optional<unsigned> interrupts) {
    const Clock::time_point until = Clock::now() + limit;
    while (any_alive()) {
      if (Clock::now() >= until || (interrupts && interrupt_count() != *interrupts)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Reaps the adopted children that have ended.
  void reap() {
    if (!g_adopting.load()) return;
    const auto children =
        read_small_file(fmt::format("/proc/{0}/task/{0}/children", ::getpid())).value_or(std::string());
    std::string_view rest = children;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      if (const auto pid = parse_pid(rest.substr(0, space))) {
        int status = 0;
        ::waitpid(*pid, &status, WNOHANG);
      }
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
  }

 private:
  // Under mutex_.
  bool known(pid_t pid) const {
    return std::ranges::any_of(outstanding_,
                               [pid](const Outstanding& leftover) { return leftover.process.pid == pid; });
  }

  // Under mutex_. Drops the leftovers that have ended, and adds what they in
  // turn left to this process (an orphan adopted when its parent ended).
  void refresh() {
    std::erase_if(outstanding_, [](Outstanding& leftover) {
      const bool ended = has_ended(leftover.process.pid);
      if (ended && leftover.pidfd >= 0) ::close(leftover.pidfd);
      return ended;
    });
    if (!g_adopting.load()) return;
    for (const pid_t pid : live_adopted_children()) {
      if (known(pid)) continue;
      outstanding_.push_back({.process = {.pid = pid, .name = command_name(pid)},
                              .pidfd = open_pidfd(pid),
                              .scenario = {},
                              .card = card_of(pid)});
    }
  }

  // Under mutex_. "pid 1234 (sleep) of scenario NAME, ..."
  std::string waited_for_text() const {
    std::string text;
    for (std::size_t i = 0; i < outstanding_.size(); ++i) {
      const Outstanding& leftover = outstanding_[i];
      if (i > 0) text += ", ";
      text += process_list_text(std::span(&leftover.process, 1));
      if (!leftover.scenario.empty()) text += fmt::format(" of scenario {}", leftover.scenario);
    }
    return text;
  }

  // Under mutex_.
  std::string waiting_line() const { return "waiting for processes left running: " + waited_for_text() + "\n"; }

  std::mutex mutex_;
  std::vector<Outstanding> outstanding_;
};

}  // namespace

std::optional<ProcessStatus> process_status(pid_t pid) {
  const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "PID (COMM) S PPID PGRP ...": the name may hold spaces and parentheses,
  // so the fields start after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view fields = std::string_view(*stat).substr(close + 2);
  ProcessStatus status{.pid = pid, .state = fields.front()};
  fields.remove_prefix(std::min<std::size_t>(2, fields.size()));
  const std::size_t parent_end = fields.find(' ');
  if (parent_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = fields.substr(parent_end + 1);
  const auto parent = std::string_view(fields.substr(0, parent_end));
  const auto group = rest.substr(0, rest.find(' '));
  std::from_chars(parent.data(), parent.data() + parent.size(), status.parent);
  std::from_chars(group.data(), group.data() + group.size(), status.process_group);
  return status;
}

std::vector<pid_t> live_members_of(pid_t process_group) {
  std::vector<pid_t> members;
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const auto status = process_status(*pid);
    if (status && status->process_group == process_group && status->state != 'Z') members.push_back(*pid);
  }
  ::closedir(proc);
  return members;
}

std::vector<pid_t> live_adopted_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  const auto listed = read_small_file(fmt::format("/proc/{0}/task/{0}/children", self));
  if (listed) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      if (const auto pid = parse_pid(rest.substr(0, space)); pid && !has_ended(*pid)) children.push_back(*pid);
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
  }
  // Without the kernel's per-thread list (CONFIG_PROC_CHILDREN), an orphan
  // cannot be told from a runner of another worker thread: /proc gives both
  // this process as parent. Only process groups are searched then.
  return children;
}

std::vector<LeftoverProcess> note_leftovers(pid_t process_group) {
  CaseRecord* const record = current_case();
  std::vector<LeftoverProcess> noted = LeftoverRegistry::instance().note(
      process_group, current_scenario_name(), record != nullptr ? record->card : std::nullopt);
  if (record != nullptr) record->leftovers.insert(record->leftovers.end(), noted.begin(), noted.end());
  return noted;
}

void wait_for_leftovers(std::chrono::milliseconds notice_after) {
  const CaseRecord* const record = current_case();
  LeftoverRegistry::instance().wait(notice_after, record != nullptr ? record->card : std::nullopt);
}

void kill_leftovers_now() { LeftoverRegistry::instance().kill_all(SIGKILL); }

std::error_code become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return std::error_code(errno, std::system_category());
  g_adopting.store(true);
  return {};
}

void end_leftovers(std::chrono::milliseconds grace) {
  LeftoverRegistry& registry = LeftoverRegistry::instance();
  unsigned interrupts = interrupt_count();
  // Each step ends early when another interrupt comes: the first is passed
  // on at once, a second kills.
  const auto signal_for = [](unsigned count) {
    return count >= 2 ? SIGKILL : count == 1 ? interrupting_signal() : SIGTERM;
  };
  if (registry.any_alive()) {
    if (interrupts == 0 && !registry.wait_until_gone(grace, interrupts)) interrupts = interrupt_count();
    if (registry.any_alive()) {
      registry.kill_all(signal_for(interrupts));
      if (interrupts < 2 && !registry.wait_until_gone(grace, interrupts)) {
        registry.kill_all(SIGKILL);
      }
      registry.wait_until_gone(5s, std::nullopt);
    }
  }
  registry.reap();
}

}  // namespace zelk_harness
