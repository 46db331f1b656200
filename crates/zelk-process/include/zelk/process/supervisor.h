// The child layer: one object that owns every child of a run from its spawn
// to its reaping, and what it leaves behind until that has ended too.
//
//   Supervisor supervisor = *Supervisor::start(settings);
//   ChildResult result = *supervisor.run(spec, &kept);   // on a worker thread
//   ... result.status, result.leftovers, result.lingering ...
//   supervisor.end_leftovers();                          // once nothing runs
//
// run() starts the child (no shell, no search path; spawn.h) in a container
// of its own (container.h), leading a process group of its own, with
// /dev/null as stdin and its stdout and stderr as the settings say, and
// waits on the calling thread until it has ended. Meanwhile a thread of the
// supervisor watches every running child:
//
// - an interrupt (interrupts.h) is forwarded to its group at once, and after
//   the kill grace a group still running gets SIGKILL; a second interrupt
//   sends SIGKILL at once, to what children left running too;
// - with a time limit, a child running for longer gets SIGTERM, then SIGKILL
//   after the grace period;
// - SIGTSTP stops every running group (SIGSTOP) and then this process;
//   SIGCONT continues them, and the time limit does not count the time they
//   were stopped;
// - a child that the terminal stopped (SIGTTIN, SIGTTOU: it read or wrote
//   the terminal from its background group) would wait for ever: it is
//   killed at once and its status says why.
//
// The leader is reaped only after the supervisor stopped watching it, so its
// process group id stays its own for as long as it may be signalled. What it
// left running is then found in its container: the result lists it, and
// `lingering` keeps the container while anything in it lives (the card a
// child ran on stays claimed that long: zelk/cards/card_pool.h). At the end
// of the run, end_leftovers() gives what is still alive the kill grace, then
// SIGTERM (or the interrupting signal), the grace again, then kills the
// containers for good; it returns only once nothing any child started is
// alive.
//
// Output: by default a child inherits this process's stdout and stderr.
// With `stdout_to_stderr` its stdout is this process's stderr (a report owns
// stdout). With `capture` both go through pipes, read while the child runs:
// every byte is passed on at once and the tail is kept (kept_output.h). A
// child that has ended ends the reading, even while something it left holds
// the pipes: what they hold then is read and they are closed.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zelk/process/container.h"
#include "zelk/process/exit_status.h"
#include "zelk/process/kept_output.h"

namespace zelk_process {

struct ChildSpec {
  std::string program;                   // an absolute path, argv[0] too
  std::vector<std::string> arguments;    // after argv[0]; runners get none
  std::vector<std::string> environment;  // the whole environment, "NAME=value"
  std::vector<int> inherited;            // descriptors passed on to it on purpose
};

struct OutputPlan {
  bool capture = false;           // through pipes, passed on and kept
  bool stdout_to_stderr = false;  // its stdout goes where stderr goes
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct SupervisorSettings {
  std::optional<std::chrono::milliseconds> timeout;  // none: a child may run as long as it runs
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  OutputPlan output{};
  Containment containment = Containment::Automatic;
  // This process is a child subreaper: orphans of its children become its
  // own, and end_leftovers() waits until it has no child left.
  bool adopts_orphans = false;
};

struct ChildResult {
  ExitStatus status;                // how it ended, and how it was stopped
  std::vector<Leftover> leftovers;  // what it left running when it ended
  // Its container while something in it lives; null when it left nothing.
  std::shared_ptr<Container> lingering;
};

class Supervisor {
 public:
  // The error says why the children cannot be contained as asked
  // (ContainerFactory::make) or the supervising thread cannot start.
  static std::expected<std::unique_ptr<Supervisor>, std::string> start(const SupervisorSettings& settings);

  // Stops the supervising thread. Call end_leftovers() first.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs `spec` to its end on the calling thread; captured output is kept in
  // `keep` when the plan captures and `keep` is set. The error is the
  // system's, from starting it or from waiting for it.
  std::expected<ChildResult, std::error_code> run(const ChildSpec& spec, KeptOutput* keep = nullptr);

  // Waits up to `limit` until `container` holds nothing alive, or the run is
  // interrupted. True when it is empty.
  bool wait_until_empty(Container& container, std::chrono::milliseconds limit);

  // Once no child runs any more: see above. Returns when none is alive.
  void end_leftovers();

  Containment containment() const;
  const SupervisorSettings& settings() const;

  class State;

 private:
  explicit Supervisor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelk_process
