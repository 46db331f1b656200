// The harness's side of zelk/harness/supervision.h: the signal handlers, the
// thread that forwards interrupts and enforces the time limit, and the name
// of the scenario each worker thread runs.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "zelk/harness/supervision.h"

namespace zelk_harness {

struct SupervisionLimits {
  std::optional<std::chrono::milliseconds> time_limit;  // none: a child may run as long as it runs
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
};

// While it exists, a thread signals the watched process groups as
// supervision.h describes. One at a time per process.
class Supervisor {
 public:
  explicit Supervisor(const SupervisionLimits& limits);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

 private:
  std::thread thread_;
};

// Makes `name` the calling thread's current scenario until destroyed.
class ScenarioNameScope {
 public:
  explicit ScenarioNameScope(std::string_view name);
  ~ScenarioNameScope();
  ScenarioNameScope(const ScenarioNameScope&) = delete;
  ScenarioNameScope& operator=(const ScenarioNameScope&) = delete;
};

// Records an interrupt by `signal`, as the signal handler does. Safe to call
// from a signal handler; tests call it directly.
void note_interrupt(int signal) noexcept;

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT, leaving alone
// any of them that is ignored (as under nohup), as a shell does.
void install_interrupt_handlers();

// Restores the default action of `signal`, unblocks it and raises it. Returns
// only if that did not end the process.
void end_by_signal(int signal);

// Forgets an interrupt, so that one process can run several interrupted suites (tests only).
void reset_interrupt_for_testing();

}  // namespace zelk_harness
