// The harness's side of zelk/harness/scenario_context.h: the plan and the
// streams of the run in progress, and where each worker thread keeps what its
// scenario's runners wrote.
#pragma once

#include <cstdio>

#include "kept_output.h"
#include "zelk/harness/scenario_context.h"

namespace zelk_harness {

// While it exists, runner_output_plan() returns `plan`, and runner_wrote()
// passes a runner's stdout on to `out` (to `err` when plan.stdout_to_stderr)
// and its stderr to `err`. One at a time per process; the streams must
// outlive it.
class RunnerOutputRoute {
 public:
  RunnerOutputRoute(const RunnerOutputPlan& plan, std::FILE* out, std::FILE* err);
  ~RunnerOutputRoute();
  RunnerOutputRoute(const RunnerOutputRoute&) = delete;
  RunnerOutputRoute& operator=(const RunnerOutputRoute&) = delete;

  const RunnerOutputPlan& plan() const { return plan_; }
  // Where a runner's bytes on `stream` go.
  std::FILE* destination(RunnerStream stream) const {
    return stream == RunnerStream::Stdout && !plan_.stdout_to_stderr ? out_ : err_;
  }

 private:
  RunnerOutputPlan plan_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace zelk_harness
