/*
 * Sends a runner's bytes to the streams of the route in force and, when the current case keeps
 * output, appends them to its record too.
 */
#include <atomic>

#include "case_record.h"
#include "output.h"
#include "runner_output_route.h"

namespace zelk_harness {
namespace {

std::atomic<const RunnerOutputRoute*> g_route{nullptr};

}  // namespace

RunnerOutputRoute::RunnerOutputRoute(const RunnerOutputPlan& plan, std::FILE* out, std::FILE* err)
    : plan_(plan), out_(out), err_(err) {
  g_route.store(this);
}

// Clears the pointer whichever route it holds, so overlapping routes would leave none in force.
RunnerOutputRoute::~RunnerOutputRoute() { g_route.store(nullptr); }

RunnerOutputPlan runner_output_plan() {
  const RunnerOutputRoute* route = g_route.load();
  return route != nullptr ? route->plan() : RunnerOutputPlan{};
}

void runner_wrote(RunnerStream stream, std::string_view bytes) {
  // Loaded once, so the null check and the use see the same pointer; the route must outlive this
  // call.
  const RunnerOutputRoute* route = g_route.load();
  std::FILE* const destination = route != nullptr                 ? route->destination(stream)
                                 : stream == RunnerStream::Stdout ? stdout
                                                                  : stderr;
  write_and_flush(destination, bytes);
  if (CaseRecord* const record = current_case(); record != nullptr && record->kept) {
    (stream == RunnerStream::Stdout ? record->kept->out : record->kept->err).append(bytes);
  }
}

}  // namespace zelk_harness
