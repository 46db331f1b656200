/*
 * Decides how children are contained and hands out containers on request. For a cgroup kind,
 * cgroup_factory finds this process's own cgroup, ends and removes what dead runs left there,
 * makes a run folder named after this process's pid, and passes the open descriptors to a
 * CgroupFactory. That factory makes its containers inside the run folder and removes the folder
 * when it is destroyed. The containers of one factory share its record of orphans, and cgroup
 * containers its spare cgroups too.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cgroup_paths.h"
#include "containers.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_process {
namespace {

constexpr std::string_view RUN_FOLDER_PREFIX = "zelk-run-";

std::string last_error_text() { return zelk_text::system_error_text(std::error_code(errno, std::system_category())); }

// What a suite that ended without removing its run folder (killed, say) left
// running is ended now: nothing a runner starts may outlive its suite, and a
// leftover that closed its descriptors would otherwise use a card no claim
// protects. Then the folders go.
void end_runner_cgroup(int folder_fd) {
  // With this file one write makes the kernel kill the whole cgroup, so nothing has to be listed.
  // A v1 freezer cgroup has no such file and takes the branch below.
  const int kill_fd = ::openat(folder_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill_fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(kill_fd, "1", 1);
    ::close(kill_fd);
  } else if (const int state_fd = ::openat(folder_fd, "freezer.state", O_WRONLY | O_CLOEXEC); state_fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(state_fd, "FROZEN", 6);
    // Freezing is not instant. The pause gives the members time to stop before they are listed,
    // since one still running could fork a child that the list misses.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const int procs_fd = ::openat(folder_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC); procs_fd >= 0) {
      char buffer[4096];
      const ssize_t got = ::read(procs_fd, buffer, sizeof buffer - 1);
      ::close(procs_fd);
      std::string_view rest(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        pid_t pid = 0;
        const std::string_view line = rest.substr(0, end);
        // The check for a positive pid matters: kill with 0 would signal this process's own group,
        // and with -1 everything it may signal.
        if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() && pid > 0) {
          ::kill(pid, SIGKILL);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
    }
    // Done even when the pids could not be read, so that no member stays frozen; a frozen one
    // would not act on its SIGKILL either.
    written = ::write(state_fd, "THAWED", 6);
    ::close(state_fd);
  }
}

// Killed processes take a moment to leave, and until then removal fails with EBUSY. It is tried up
// to 50 times, 2 ms apart, so for about 100 ms; any other error ends the attempts at once, as
// waiting would not cure it.
void remove_when_empty(int parent_fd, const char* name) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void remove_stale_run_folders(int parent_fd) {
  // A descriptor of its own, because closedir closes the one it was given and the caller goes on
  // using parent_fd.
  const int listing_fd = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* const folder = ::fdopendir(listing_fd);
  if (folder == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(RUN_FOLDER_PREFIX)) continue;
    pid_t owner = 0;
    const std::string_view digits = name.substr(RUN_FOLDER_PREFIX.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), owner).ec != std::errc() || owner <= 0) continue;
    // Signal 0 delivers nothing and only asks whether the pid exists. Any answer but ESRCH keeps
    // the folder: success means a live process, EPERM one of another user. A run folder of this
    // very process is therefore kept as well.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int run_fd = ::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_fd >= 0) {
      if (DIR* const runs = ::fdopendir(run_fd)) {
        while (const dirent* runner = ::readdir(runs)) {
          // A cgroup folder also holds the kernel's control files; only its subfolders are
          // runners' cgroups.
          if (runner->d_type != DT_DIR || runner->d_name[0] == '.') continue;
          if (const int runner_fd = ::openat(::dirfd(runs), runner->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              runner_fd >= 0) {
            end_runner_cgroup(runner_fd);
            ::close(runner_fd);
          }
          remove_when_empty(::dirfd(runs), runner->d_name);
        }
        ::closedir(runs);
      } else {
        ::close(run_fd);
      }
    }
    ::unlinkat(parent_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(folder);
}

class ProcessGroupFactory final : public ContainerFactory {
 public:
  explicit ProcessGroupFactory(bool adopts) : orphans_(std::make_shared<AdoptedOrphans>(adopts)) {}
  Containment kind() const override { return Containment::ProcessGroup; }
  std::unique_ptr<Container> make_container() override { return make_process_group_container(orphans_); }

 private:
  std::shared_ptr<AdoptedOrphans> orphans_;
};

// Owns both descriptors from construction on. The parent's is kept open for the destructor, which
// removes the run folder by name.
class CgroupFactory final : public ContainerFactory {
 public:
  CgroupFactory(Containment kind, int parent_fd, int run_fd, std::string run_name, bool adopts)
      : kind_(kind),
        parent_fd_(parent_fd),
        run_fd_(run_fd),
        run_name_(std::move(run_name)),
        spares_(std::make_shared<SpareCgroups>(run_fd)),
        orphans_(std::make_shared<AdoptedOrphans>(adopts)) {}

  // A cgroup container still alive at this point keeps its cgroup, and so the run folder, in
  // place.
  ~CgroupFactory() override {
    // The spare cgroups go first: only an empty run folder can be removed.
    spares_.reset();
    ::close(run_fd_);
    ::unlinkat(parent_fd_, run_name_.c_str(), AT_REMOVEDIR);
    ::close(parent_fd_);
  }

  Containment kind() const override { return kind_; }

  std::unique_ptr<Container> make_container() override {
    // Counts from "runner-1"; the atomic counter keeps names distinct when several threads ask at
    // once. A container that takes over a spare v2 cgroup leaves its new name unused, so the
    // folders may have gaps in their numbers.
    const std::string name = fmt::format("runner-{}", next_.fetch_add(1));
    // A cgroup that cannot be made costs only this one child its cgroup: it gets a process group
    // instead, while kind() of the factory stays the same.
    if (auto container = make_cgroup_container(kind_, spares_, name, orphans_)) return container;
    return make_process_group_container(orphans_);
  }

 private:
  Containment kind_;
  int parent_fd_;
  int run_fd_;
  std::string run_name_;
  std::shared_ptr<SpareCgroups> spares_;
  std::shared_ptr<AdoptedOrphans> orphans_;
  std::atomic<unsigned> next_{1};
};

// The run's folder in this process's cgroup of `kind`, or why it cannot be made.
std::expected<std::unique_ptr<ContainerFactory>, std::string> cgroup_factory(Containment kind, bool adopts) {
  const auto folder =
      own_cgroup_folder(kind == Containment::Cgroup2 ? CgroupHierarchy::Unified : CgroupHierarchy::Freezer);
  if (!folder) {
    return std::unexpected(kind == Containment::Cgroup2 ? "no cgroup v2 hierarchy is mounted for this process"
                                                        : "no cgroup v1 freezer hierarchy is mounted for this process");
  }
  const int parent_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return std::unexpected(fmt::format("{}: {}", zelk_text::shown(*folder), last_error_text()));
  remove_stale_run_folders(parent_fd);
  const std::string run_name = fmt::format("{}{}", RUN_FOLDER_PREFIX, ::getpid());
  // An existing folder is taken over: it bears this process's pid, so the clean-up above left it
  // alone.
  if (::mkdirat(parent_fd, run_name.c_str(), 0755) != 0 && errno != EEXIST) {
    // The text is built before close, which could overwrite errno.
    const std::string why = fmt::format("cannot make a cgroup in {}: {}", zelk_text::shown(*folder), last_error_text());
    ::close(parent_fd);
    return std::unexpected(why);
  }
  const int run_fd = ::openat(parent_fd, run_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run_fd < 0) {
    const std::string why = fmt::format("{}/{}: {}", zelk_text::shown(*folder), run_name, last_error_text());
    ::unlinkat(parent_fd, run_name.c_str(), AT_REMOVEDIR);
    ::close(parent_fd);
    return std::unexpected(why);
  }
  // From here the factory closes the descriptors; each earlier return had to do so itself.
  return std::make_unique<CgroupFactory>(kind, parent_fd, run_fd, run_name, adopts);
}

}  // namespace

std::string_view containment_name(Containment containment) {
  switch (containment) {
    case Containment::Automatic: return "auto";
    case Containment::Cgroup2: return "cgroup2";
    case Containment::Freezer: return "freezer";
    case Containment::ProcessGroup: return "process-group";
  }
  return "auto";
}

std::optional<Containment> parse_containment(std::string_view name) {
  // Compares with containment_name, so both directions share one set of names. A new kind has to
  // join this list too, or its name is not recognised.
  for (const Containment containment :
       {Containment::Automatic, Containment::Cgroup2, Containment::Freezer, Containment::ProcessGroup}) {
    if (name == containment_name(containment)) return containment;
  }
  return std::nullopt;
}

// A kind asked for by name is used or its error comes back, with no substitute. Automatic does not
// fail for lack of cgroups: it tries v2, then the v1 freezer, drops their errors and ends with
// process groups.
std::expected<std::unique_ptr<ContainerFactory>, std::string> ContainerFactory::make(Containment wanted,
                                                                                     bool adopts_orphans) {
  switch (wanted) {
    case Containment::ProcessGroup: return std::make_unique<ProcessGroupFactory>(adopts_orphans);
    case Containment::Cgroup2:
    case Containment::Freezer: return cgroup_factory(wanted, adopts_orphans);
    case Containment::Automatic: break;
  }
  for (const Containment kind : {Containment::Cgroup2, Containment::Freezer}) {
    if (auto factory = cgroup_factory(kind, adopts_orphans)) return factory;
  }
  return std::make_unique<ProcessGroupFactory>(adopts_orphans);
}

}  // namespace zelk_process
