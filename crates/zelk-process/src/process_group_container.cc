// The container where no cgroup can be had: a runner's process group and the
// orphans this process adopts.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "containers.h"
#include "zelk/process/proc_files.h"

namespace zelk_process {

namespace {

// The kernel's list of this process's children can miss one that is handed
// to it, or one next to a child that ends, while the list is read (a process
// that hops from pid to pid does both every few milliseconds): it is read
// until two reads agree, and what any read listed counts.
std::optional<std::vector<pid_t>> children_listed() {
  constexpr int MOST_READS = 5;
  std::vector<pid_t> listed;
  std::optional<std::vector<pid_t>> last;
  for (int read = 0; read < MOST_READS; ++read) {
    auto now = children_of_thread(::getpid());
    if (!now) return std::nullopt;
    std::ranges::sort(*now);
    if (last && *now == *last) break;
    listed.insert(listed.end(), now->begin(), now->end());
    last = std::move(now);
  }
  std::ranges::sort(listed);
  listed.erase(std::ranges::unique(listed).begin(), listed.end());
  return listed;
}

}  // namespace

std::optional<std::vector<pid_t>> AdoptedOrphans::take_new() {
  if (!adopts_) return std::vector<pid_t>();
  const auto children = children_listed();
  if (!children) return std::nullopt;
  std::vector<pid_t> fresh;
  std::lock_guard lock(mutex_);
  for (const pid_t pid : *children) {
    if (!is_alive(pid)) {
      // Ended and never needed: reaped here, so that it leaves no zombie.
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
      continue;
    }
    if (given_.insert(pid).second) fresh.push_back(pid);
  }
  return fresh;
}

void AdoptedOrphans::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  given_.erase(pid);
}

std::vector<Leftover> named(std::vector<pid_t> pids) {
  std::ranges::sort(pids);
  std::vector<Leftover> leftovers;
  for (const pid_t pid : pids) leftovers.push_back({.pid = pid, .name = process_name(pid)});
  return leftovers;
}

namespace {

using namespace std::chrono_literals;

struct Tracked {
  pid_t pid;
  int pidfd;  // -1 when none could be had: kill(pid, 0) and waitid tell
};

class ProcessGroupContainer final : public Container {
 public:
  explicit ProcessGroupContainer(std::shared_ptr<AdoptedOrphans> orphans) : orphans_(std::move(orphans)) {}

  ~ProcessGroupContainer() override {
    for (const Tracked& tracked : tracked_) drop(tracked);
  }

  void started(pid_t leader, bool) override { group_ = leader; }

  std::vector<Leftover> leftovers() override {
    std::vector<pid_t> found;
    // One system call when the group is empty, as it nearly always is.
    if (group_has_members(group_)) {
      found = live_members_of_group(group_).value_or(std::vector<pid_t>());
    }
    if (const auto adopted = orphans_->take_new()) found.insert(found.end(), adopted->begin(), adopted->end());
    for (const pid_t pid : found) track(pid);
    return members();
  }

  Liveness liveness() override {
    refresh();
    if (!tracked_.empty()) return Liveness::Alive;
    // A member the search above could not find (it ran into an error, or it
    // was being handed over while the children were listed) is still in its
    // group.
    if (group_ > 0 && group_has_members(group_)) return Liveness::Alive;
    if (std::ranges::any_of(own_groups_, group_has_members)) return Liveness::Alive;
    return unknown_ ? Liveness::Unknown : Liveness::Ended;
  }

  std::vector<Leftover> members() override {
    std::vector<pid_t> pids;
    for (const Tracked& tracked : tracked_) pids.push_back(tracked.pid);
    return named(std::move(pids));
  }

  void signal_all(int signal) override {
    if (group_ > 0) ::kill(-group_, signal);
    // A signal to a whole group reaches a copy forked while it is sent.
    for (const pid_t group : own_groups_) ::kill(-group, signal);
    for (const Tracked& tracked : tracked_) send(tracked, signal);
  }

  void kill_all() override {
    // Stopped first, so that none forks again between two kills, then killed;
    // what a killed process leaves is adopted and found in the next round.
    for (int round = 0; round < 100 && liveness() != Liveness::Ended; ++round) {
      signal_all(SIGSTOP);
      signal_all(SIGKILL);
      std::this_thread::sleep_for(round < 10 ? 1ms : 10ms);
    }
  }

  Containment kind() const override { return Containment::ProcessGroup; }

 private:
  void track(pid_t pid) {
    if (std::ranges::any_of(tracked_, [pid](const Tracked& t) { return t.pid == pid; })) return;
    tracked_.push_back({.pid = pid, .pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
    remember_own_group(pid);
  }

  // A leftover in a session of its own (a daemon) is in a process group that
  // only it and what it forks can be in: no process outside a session can
  // join it. That group is signalled and watched as the runner's own is, so
  // that a leftover that hops from pid to pid faster than the children can
  // be listed is still seen and still ended.
  void remember_own_group(pid_t pid) {
    const pid_t session = ::getsid(pid);
    const pid_t group = ::getpgid(pid);
    if (session < 0 || group <= 0 || session == ::getsid(0) || group == group_) return;
    if (std::ranges::find(own_groups_, group) == own_groups_.end()) own_groups_.push_back(group);
  }

  static bool group_has_members(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

  static void send(const Tracked& tracked, int signal) {
    // Through the pidfd when there is one: the pid may have been given to
    // another process since.
    if (tracked.pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, tracked.pidfd, signal, nullptr, 0);
    } else {
      ::kill(tracked.pid, signal);
    }
  }

  void drop(const Tracked& tracked) {
    if (tracked.pidfd >= 0) ::close(tracked.pidfd);
    int status = 0;
    ::waitpid(tracked.pid, &status, WNOHANG);  // reaped when it was adopted
    orphans_->forget(tracked.pid);
  }

  // Drops the members that have ended and adds what they left: an orphan
  // adopted when its parent ended.
  void refresh() {
    bool any_ended = false;
    std::erase_if(tracked_, [&](const Tracked& tracked) {
      if (is_alive(tracked.pid)) return false;
      drop(tracked);
      any_ended = true;
      return true;
    });
    // A group of a leftover's own that still has members, with none of them
    // tracked, holds an orphan not yet adopted, or one that ended and is
    // still to be reaped here.
    const bool group_left = tracked_.empty() && std::ranges::any_of(own_groups_, group_has_members);
    if (!any_ended && !unknown_ && !group_left) return;
    // The kernel's list of children can miss one that is being handed to
    // this process while the list is read (a process that hops from pid to
    // pid does it every few milliseconds): a list without a live successor
    // is read again before the container is believed empty.
    for (int read = 0; read < ADOPTION_READS; ++read) {
      if (read > 0) std::this_thread::sleep_for(1ms);
      const auto adopted = orphans_->take_new();
      unknown_ = !adopted;
      if (adopted) {
        for (const pid_t pid : *adopted) track(pid);
      }
      if (!tracked_.empty() || unknown_) return;
    }
  }

  static constexpr int ADOPTION_READS = 3;

  std::shared_ptr<AdoptedOrphans> orphans_;
  pid_t group_ = 0;
  std::vector<Tracked> tracked_;
  std::vector<pid_t> own_groups_;  // groups of leftovers in sessions of their own
  bool unknown_ = false;           // the adopted children could not be listed
};

}  // namespace

std::unique_ptr<Container> make_process_group_container(std::shared_ptr<AdoptedOrphans> orphans) {
  return std::make_unique<ProcessGroupContainer>(std::move(orphans));
}

}  // namespace zelk_process
