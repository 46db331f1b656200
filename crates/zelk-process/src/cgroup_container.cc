// Containers that are cgroups: v2 (cgroup.kill, cgroup.events) and the v1
// freezer (freeze, kill, thaw).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "containers.h"

namespace zelk_process {
namespace {

using namespace std::chrono_literals;

int open_in(int folder, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole of a small cgroup file, read again from its start; nothing on
// an error.
std::optional<std::string> read_again(int fd) {
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

bool write_text(int fd, std::string_view text) {
  ssize_t written = -1;
  do {
    written = ::pwrite(fd, text.data(), text.size(), 0);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

std::optional<std::vector<pid_t>> pids_in(int procs_fd) {
  const auto text = read_again(procs_fd);
  if (!text) return std::nullopt;
  std::vector<pid_t> pids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    pid_t pid = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() && pid > 0) pids.push_back(pid);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return pids;
}

class CgroupContainer final : public Container {
 public:
  CgroupContainer(Containment kind, std::shared_ptr<SpareCgroups> spares, std::shared_ptr<AdoptedOrphans> orphans)
      : kind_(kind), spares_(std::move(spares)), fallback_(make_process_group_container(std::move(orphans))) {}

  // Opens what the container needs for its whole life now, so that a later
  // lack of descriptors never makes it unreadable. (A v1 cgroup.procs is the
  // exception: it lists the pids it listed when it was first read for as
  // long as it stays open, so it is opened anew for each reading.)
  bool open(std::string name) {
    if (kind_ == Containment::Cgroup2) {
      if (auto spare = spares_->take()) {
        folder_ = std::move(*spare);
        made_ = true;
        ready_ = true;
        return true;
      }
    }
    folder_.name = std::move(name);
    if (::mkdirat(spares_->parent_fd(), folder_.name.c_str(), 0755) != 0) return false;
    made_ = true;
    folder_.folder_fd = open_in(spares_->parent_fd(), folder_.name.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder_.folder_fd < 0) return false;
    folder_.join_fd = open_in(folder_.folder_fd, "cgroup.procs", O_WRONLY);
    if (kind_ == Containment::Cgroup2) {
      folder_.procs_fd = open_in(folder_.folder_fd, "cgroup.procs", O_RDONLY);
      folder_.events_fd = open_in(folder_.folder_fd, "cgroup.events", O_RDONLY);
      // cgroup.kill came with Linux 5.14; before it, cgroup.freeze does the work.
      folder_.kill_fd = open_in(folder_.folder_fd, "cgroup.kill", O_WRONLY);
      folder_.freeze_fd = open_in(folder_.folder_fd, "cgroup.freeze", O_RDWR);
      if (folder_.events_fd < 0 || (folder_.kill_fd < 0 && folder_.freeze_fd < 0)) return false;
    } else {
      folder_.freeze_fd = open_in(folder_.folder_fd, "freezer.state", O_RDWR);
      if (folder_.freeze_fd < 0) return false;
    }
    ready_ = folder_.join_fd >= 0 && (folder_.procs_fd >= 0 || kind_ == Containment::Freezer);
    return ready_;
  }

  ~CgroupContainer() override {
    if (!made_) return;
    if (reusable()) {
      spares_->give_back(std::move(folder_));
      return;
    }
    folder_.remove(spares_->parent_fd());
  }

  int join_fd() const override { return folder_.join_fd; }
  int cgroup_fd() const override { return kind_ == Containment::Cgroup2 ? folder_.folder_fd : -1; }

  void started(pid_t leader, bool joined) override {
    joined_ = joined;
    fallback_->started(leader, joined);
  }

  std::vector<Leftover> leftovers() override {
    if (!joined_) return fallback_->leftovers();
    return members();
  }

  Liveness liveness() override {
    if (!joined_) return fallback_->liveness();
    if (kind_ == Containment::Cgroup2) {
      const auto events = read_again(folder_.events_fd);
      if (!events) return Liveness::Unknown;
      if (events->find("populated 1") != std::string::npos) return Liveness::Alive;
      return events->find("populated 0") != std::string::npos ? Liveness::Ended : Liveness::Unknown;
    }
    const auto listed = pids();
    if (!listed) return Liveness::Unknown;
    return listed->empty() ? Liveness::Ended : Liveness::Alive;
  }

  int wake_fd() const override { return joined_ && kind_ == Containment::Cgroup2 ? folder_.events_fd : -1; }

  std::vector<Leftover> members() override {
    if (!joined_) return fallback_->members();
    return named(pids().value_or(std::vector<pid_t>()));
  }

  void signal_all(int signal) override {
    if (!joined_) return fallback_->signal_all(signal);
    for (const pid_t pid : pids().value_or(std::vector<pid_t>())) ::kill(pid, signal);
  }

  void kill_all() override {
    if (!joined_) return fallback_->kill_all();
    for (int round = 0; round < 100 && liveness() != Liveness::Ended; ++round) {
      if (folder_.kill_fd >= 0) {
        write_text(folder_.kill_fd, "1");
      } else {
        freeze_kill_thaw();
      }
      wait_until_ended(round < 10 ? 10ms : 100ms);
    }
  }

  Containment kind() const override { return joined_ ? kind_ : Containment::ProcessGroup; }

 private:
  // A v2 cgroup that opened whole, that nothing is in and that is not frozen
  // is as good as a new one for the next runner: no process outside it can
  // move in.
  bool reusable() const {
    if (kind_ != Containment::Cgroup2 || !ready_) return false;
    const auto events = read_again(folder_.events_fd);
    return events && events->find("populated 0") != std::string::npos && events->find("frozen 1") == std::string::npos;
  }

  // The processes in it now; nothing when that cannot be read.
  std::optional<std::vector<pid_t>> pids() const {
    if (kind_ == Containment::Cgroup2) return pids_in(folder_.procs_fd);
    const int fd = open_in(folder_.folder_fd, "cgroup.procs", O_RDONLY);
    if (fd < 0) return std::nullopt;
    auto listed = pids_in(fd);
    ::close(fd);
    return listed;
  }

  // A frozen process cannot fork: every member is killed while none can
  // start another, then thawed so that the kills take effect.
  void freeze_kill_thaw() {
    const bool v2 = kind_ == Containment::Cgroup2;
    write_text(folder_.freeze_fd, v2 ? "1" : "FROZEN");
    for (int wait = 0; wait < 200; ++wait) {
      const auto state = v2 ? read_again(folder_.events_fd) : read_again(folder_.freeze_fd);
      if (!state || state->find(v2 ? "frozen 1" : "FROZEN") != std::string::npos) break;
      std::this_thread::sleep_for(1ms);
    }
    for (const pid_t pid : pids().value_or(std::vector<pid_t>())) ::kill(pid, SIGKILL);
    write_text(folder_.freeze_fd, v2 ? "0" : "THAWED");
  }

  void wait_until_ended(std::chrono::milliseconds at_most) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (liveness() != Liveness::Ended && std::chrono::steady_clock::now() < until) {
      if (const int fd = wake_fd(); fd >= 0) {
        pollfd changed{.fd = fd, .events = POLLPRI, .revents = 0};
        ::poll(&changed, 1, 10);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  Containment kind_;
  std::shared_ptr<SpareCgroups> spares_;
  std::unique_ptr<Container> fallback_;  // for a child that could not join
  CgroupFolder folder_;
  bool made_ = false;
  bool ready_ = false;  // every file it needs is open
  bool joined_ = false;
};

}  // namespace

void CgroupFolder::remove(int parent_fd) {
  for (int* fd : {&join_fd, &procs_fd, &events_fd, &kill_fd, &freeze_fd, &folder_fd}) close_fd(*fd);
  // Only an empty cgroup can be removed; one still populated stays for
  // whoever ends its processes.
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

SpareCgroups::SpareCgroups(int parent_fd) : parent_fd_(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0)) {}

SpareCgroups::~SpareCgroups() {
  for (CgroupFolder& folder : spare_) folder.remove(parent_fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

std::optional<CgroupFolder> SpareCgroups::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return std::nullopt;
  CgroupFolder folder = std::move(spare_.back());
  spare_.pop_back();
  return folder;
}

void SpareCgroups::give_back(CgroupFolder folder) {
  std::lock_guard lock(mutex_);
  spare_.push_back(std::move(folder));
}

std::unique_ptr<Container> make_cgroup_container(Containment kind, std::shared_ptr<SpareCgroups> spares,
                                                 std::string name, std::shared_ptr<AdoptedOrphans> orphans) {
  if (spares->parent_fd() < 0) return nullptr;
  auto container = std::make_unique<CgroupContainer>(kind, std::move(spares), std::move(orphans));
  if (!container->open(std::move(name))) return nullptr;
  return container;
}

}  // namespace zelk_process
