// The three kinds of container.h, for the factory that makes them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelk/process/container.h"

namespace zelk_process {

// The orphans this process has adopted and given to a ProcessGroup
// container, so that none is counted twice. Shared by a factory's containers.
class AdoptedOrphans {
 public:
  explicit AdoptedOrphans(bool adopts) : adopts_(adopts) {}
  bool adopts() const { return adopts_; }
  // The adopted children that no container holds yet, now given to the
  // caller; nothing when the list cannot be read.
  std::optional<std::vector<pid_t>> take_new();
  void forget(pid_t pid);

 private:
  bool adopts_;
  std::mutex mutex_;
  std::set<pid_t> given_;
};

std::unique_ptr<Container> make_process_group_container(std::shared_ptr<AdoptedOrphans> orphans);

// A runner's cgroup folder and the files of it a container keeps open.
struct CgroupFolder {
  std::string name;
  int folder_fd = -1;
  int join_fd = -1;
  int procs_fd = -1;
  int events_fd = -1;
  int kill_fd = -1;
  int freeze_fd = -1;

  // Closes its files and removes the folder from `parent_fd` if it is empty.
  void remove(int parent_fd);
};

// The v2 cgroups of a run that held a runner and are empty again, kept open
// for the next launch: making a cgroup and removing it again cost more than
// the rest of a launch's own work. They are removed when the last container
// and the factory have let go of this.
class SpareCgroups {
 public:
  // `parent_fd` is the run's folder, which this keeps a descriptor of.
  explicit SpareCgroups(int parent_fd);
  ~SpareCgroups();
  SpareCgroups(const SpareCgroups&) = delete;
  SpareCgroups& operator=(const SpareCgroups&) = delete;

  int parent_fd() const { return parent_fd_; }
  std::optional<CgroupFolder> take();
  void give_back(CgroupFolder folder);

 private:
  int parent_fd_;
  std::mutex mutex_;
  std::vector<CgroupFolder> spare_;
};

// A cgroup: a spare one of `spares` when there is one, else made as `name` in
// the run's folder; nothing when it cannot be made (the caller falls back to
// a process group). Only v2 cgroups are kept as spares.
std::unique_ptr<Container> make_cgroup_container(Containment kind, std::shared_ptr<SpareCgroups> spares,
                                                 std::string name, std::shared_ptr<AdoptedOrphans> orphans);

// Leftovers of `pids` with their names, in ascending pid order.
std::vector<Leftover> named(std::vector<pid_t> pids);

}  // namespace zelk_process
