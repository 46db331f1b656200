#include <atomic>

#include "output.h"
#include "runner_output_route.h"

namespace zelk_harness {
namespace {

std::atomic<const RunnerOutputRoute*> g_route{nullptr};
thread_local KeptRunnerOutput* t_kept = nullptr;

}  // namespace

RunnerOutputRoute::RunnerOutputRoute(const RunnerOutputPlan& plan, std::FILE* out, std::FILE* err)
    : plan_(plan), out_(out), err_(err) {
  g_route.store(this);
}

RunnerOutputRoute::~RunnerOutputRoute() { g_route.store(nullptr); }

KeptOutputScope::KeptOutputScope(KeptRunnerOutput& kept) { t_kept = &kept; }

KeptOutputScope::~KeptOutputScope() { t_kept = nullptr; }

RunnerOutputPlan runner_output_plan() {
  const RunnerOutputRoute* route = g_route.load();
  return route != nullptr ? route->plan() : RunnerOutputPlan{};
}

void runner_wrote(RunnerStream stream, std::string_view bytes) {
  const RunnerOutputRoute* route = g_route.load();
  std::FILE* const destination = route != nullptr                 ? route->destination(stream)
                                 : stream == RunnerStream::Stdout ? stdout
                                                                  : stderr;
  write_and_flush(destination, bytes);
  if (t_kept != nullptr) {
    (stream == RunnerStream::Stdout ? t_kept->out : t_kept->err).append(bytes);
  }
}

}  // namespace zelk_harness
