// The three kinds of container.h, for the factory that makes them.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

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

// A cgroup made as `name` in the folder `parent_fd`; nothing when it cannot
// be made (the caller falls back to a process group).
std::unique_ptr<Container> make_cgroup_container(Containment kind, int parent_fd, std::string name,
                                                 std::shared_ptr<AdoptedOrphans> orphans);

// Leftovers of `pids` with their names, in ascending pid order.
std::vector<Leftover> named(std::vector<pid_t> pids);

}  // namespace zelk_process
