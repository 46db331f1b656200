// Where a child and every process it starts live, so that none of them can
// slip away: the supervisor (supervisor.h) puts each runner in a container
// of its own before its exec, tells from the container what the runner left
// running once it has ended, and empties it completely at the end of the run.
//
// Three kinds, the best the host allows (Containment::Automatic):
//
// - Cgroup2: a cgroup v2 of its own under this process's cgroup. Whether it
//   still holds a live process is cgroup.events ("populated"); emptying it is
//   one write of cgroup.kill, which the kernel applies to every member at
//   once, so a process that forks as fast as it can, or ignores SIGTERM,
//   goes too.
// - Freezer: a cgroup v1 freezer of its own: frozen, every member killed,
//   thawed, until it holds no process.
// - ProcessGroup: no cgroup can be made (an unprivileged user without a
//   delegated cgroup, a container without cgroupfs). The runner's process
//   group, and the orphans this process adopts as a child subreaper. A
//   process that leaves the group (a new session) is found only once it is
//   orphaned and adopted; its card is then the one its environment names
//   (ZELK_CARD_ID), and otherwise unknown. Emptying kills every member and
//   every adopted child, and repeats until waitpid reports no child left.
//
// A cgroup stops holding only where a process may leave it: a runner
// running as root can write itself into another cgroup. Nothing here reads
// /proc to decide that a process has ended: the cgroup files, pidfds,
// kill(pid, 0) and waitid() do; a read that fails leaves the container
// counted as alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelk_process {

enum class Containment { Automatic, Cgroup2, Freezer, ProcessGroup };

// "auto", "cgroup2", "freezer", "process-group": as ZELK_TEST_CONTAINMENT names them.
std::string_view containment_name(Containment containment);
std::optional<Containment> parse_containment(std::string_view name);

// A process left running, with its command name (raw bytes) for the reports.
struct Leftover {
  pid_t pid = 0;
  std::string name;

  friend bool operator==(const Leftover&, const Leftover&) = default;
};

enum class Liveness { Alive, Ended, Unknown };

class Container {
 public:
  virtual ~Container() = default;

  // The descriptor the child writes "0" to before its exec, which moves it
  // into the container; -1 when it joins by its process group alone.
  virtual int join_fd() const { return -1; }
  // The cgroup v2 folder the child can be started in directly
  // (clone3's CLONE_INTO_CGROUP), which spares the move through join_fd();
  // -1 when there is none.
  virtual int cgroup_fd() const { return -1; }
  // The child started as `leader`, leading a process group of its own;
  // `joined` says whether it moved itself into join_fd()'s cgroup.
  virtual void started(pid_t leader, bool joined) = 0;

  // Once the leader has been reaped: the processes it left, found now, in
  // ascending pid order. Nothing when it left none.
  virtual std::vector<Leftover> leftovers() = 0;
  // Whether anything in it still lives. Unknown (a file that cannot be read
  // now) counts as alive.
  virtual Liveness liveness() = 0;
  // A descriptor that polls (POLLIN or POLLPRI) when something in it may
  // have ended, or -1: then look again now and then.
  virtual int wake_fd() const { return -1; }
  // What `leftovers()` would list now, without finding new members.
  virtual std::vector<Leftover> members() = 0;

  // Sends `signal` to every process in it.
  virtual void signal_all(int signal) = 0;
  // Kills every process in it for good; returns once none is left, or once
  // it cannot tell (then call again).
  virtual void kill_all() = 0;

  virtual Containment kind() const = 0;
};

// Makes the containers of one run. Made once, before any child starts: it
// finds this process's cgroup, and for Automatic the best kind the host
// allows. Every cgroup it makes lies in a folder of the run's own
// (hardware_e2e-PID), removed when the factory goes, once empty.
class ContainerFactory {
 public:
  // The error says why the kind asked for cannot be had here (Automatic
  // never fails: it falls back to ProcessGroup). `adopts_orphans`: this
  // process is a child subreaper, so orphans of its children become its own.
  static std::expected<std::unique_ptr<ContainerFactory>, std::string> make(Containment wanted, bool adopts_orphans);

  virtual ~ContainerFactory() = default;
  virtual Containment kind() const = 0;
  // A new, empty container; a ProcessGroup one when no cgroup can be made
  // now (no descriptor left, say).
  virtual std::unique_ptr<Container> make_container() = 0;
};

}  // namespace zelk_process

namespace zelk_process {

// Waits up to `limit` until nothing in any of `containers` is alive, or the
// run is interrupted (interrupts.h). True when all of them have ended.
bool wait_until_ended(std::span<Container* const> containers, std::chrono::milliseconds limit);

}  // namespace zelk_process
