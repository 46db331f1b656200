// The child layer's containers, each kind on its own: a runner that leaves a
// daemon or a process that hops from pid to pid is found, keeps its
// container alive, and is gone once the supervisor ends the leftovers. The
// cgroup kinds are skipped where this process may not make cgroups; the
// process-group kind runs everywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zelk/process/interrupts.h"
#include "zelk/process/proc_files.h"
#include "zelk/process/supervisor.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/scratch_directory.h"

extern char** environ;

namespace zelk_process {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie waiting for a slow init to reap it.
bool really_alive(pid_t pid) {
  // A pid whose stat cannot be read counts as gone.
  const auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z';
}

// Each test runs once for each containment kind. The fixture's helpers share one scratch folder:
// probe() tells the runner which file there to use for pids, and pids_written() reads them back.
class ContainmentTest : public ::testing::TestWithParam<Containment> {
 protected:
  // Orphaned descendants are then handed to this process instead of init, which adopts_orphans in
  // supervisor() relies on: end_leftovers() kills and reaps them with waitpid(-1). It has to be in
  // place before a runner starts.
  static void SetUpTestSuite() { zelk_testing::become_child_subreaper(); }

  // Null when the supervisor cannot start with this kind, on which the tests skip. The short grace
  // bounds each wait in end_leftovers(): up to 100ms for leftovers to end by themselves, then
  // SIGTERM and up to 100ms more before they are killed.
  std::unique_ptr<Supervisor> supervisor() {
    auto started = Supervisor::start({.timeout = std::nullopt,
                                      .kill_grace = 100ms,
                                      .output = {},
                                      .containment = GetParam(),
                                      .adopts_orphans = true});
    if (!started) return nullptr;
    return std::move(*started);
  }

  ChildSpec probe(std::string action) const {
    ChildSpec spec{.program = ZELK_PROBE_RUNNER, .arguments = {}, .environment = {}, .inherited = {}};
    // The child gets exactly the entries in the spec, so this process's own environment has to be
    // copied in.
    for (char** entry = environ; *entry != nullptr; ++entry) spec.environment.emplace_back(*entry);
    spec.environment.push_back("ZELK_PROBE_ACTION=" + action);
    spec.environment.push_back("ZELK_PROBE_DAEMON_FILE=" + (scratch_.path() / "pids").string());
    return spec;
  }

  // The lines are waited for, because a process that outlives the runner may write its pid after
  // run() has returned.
  std::vector<pid_t> pids_written() const {
    std::vector<pid_t> pids;
    for (const std::string& line : zelk_testing::wait_for_lines(scratch_.path() / "pids", 1, 5s)) {
      pids.push_back(std::stoi(line));
    }
    return pids;
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_P(ContainmentTest, WhatARunnerLeavesIsFoundKeptAndEndedWhateverItDoes) {
  for (const std::string& action :
       {"leave-daemon-until:" + (scratch_.path() / "never").string(), std::string("leave-hopper")}) {
    SCOPED_TRACE(action);
    // Both actions use the same scratch folder; pids from the first would otherwise be read as the
    // second's.
    std::filesystem::remove(scratch_.path() / "pids");
    auto children = supervisor();
    if (!children) GTEST_SKIP() << containment_name(GetParam()) << " cannot be had here";
    EXPECT_EQ(children->containment(), GetParam());
    const auto result = children->run(probe(action));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->status.success()) << result->status.text();
    ASSERT_FALSE(result->leftovers.empty());
    // Linux keeps only the first 15 characters of a process name, so a longer program name arrives
    // cut off.
    EXPECT_EQ(result->leftovers.front().name, "zelk_probe_runn");
    ASSERT_NE(result->lingering, nullptr);
    EXPECT_EQ(result->lingering->kind(), GetParam()) << "the runner started in its container";
    EXPECT_EQ(result->lingering->liveness(), Liveness::Alive);
    std::this_thread::sleep_for(50ms);  // a hopper has moved on by now
    EXPECT_EQ(result->lingering->liveness(), Liveness::Alive) << "the container still holds it";

    // Returns only once no lingering container is left alive, so the checks below need no wait.
    // The result shares ownership of its container, which therefore can still be asked after the
    // supervisor has dropped it.
    children->end_leftovers();
    EXPECT_EQ(result->lingering->liveness(), Liveness::Ended);
    for (const pid_t pid : pids_written()) EXPECT_FALSE(really_alive(pid)) << pid;
  }
}

// run() sets lingering only if it found leftovers or the container has not ended, so a null
// pointer here says that neither was so.
TEST_P(ContainmentTest, ARunnerThatLeavesNothingLeavesNoContainer) {
  auto children = supervisor();
  if (!children) GTEST_SKIP() << containment_name(GetParam()) << " cannot be had here";
  const auto result = children->run(probe("exit:3"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, ExitStatus::exited(3));
  EXPECT_TRUE(result->leftovers.empty());
  EXPECT_EQ(result->lingering, nullptr);
}

// A container that holds leftovers is never handed to the next runner: its
// leftovers are its own, never what an earlier runner left.
TEST_P(ContainmentTest, TheNextRunnerNeverInheritsAnEarlierRunnersLeftovers) {
  auto children = supervisor();
  if (!children) GTEST_SKIP() << containment_name(GetParam()) << " cannot be had here";
  const auto leaving = children->run(probe("leave-daemon-until:" + (scratch_.path() / "never").string()));
  ASSERT_TRUE(leaving.has_value());
  ASSERT_NE(leaving->lingering, nullptr);
  // The daemon's container is still lingering during these runs, on the same supervisor. Were it
  // handed out again, the daemon would show up among a clean run's leftovers.
  for (int run = 0; run < 3; ++run) {
    const auto clean = children->run(probe("exit:0"));
    ASSERT_TRUE(clean.has_value());
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(clean->leftovers.empty()) << "run " << run << ": " << clean->leftovers.front().pid;
    EXPECT_EQ(clean->lingering, nullptr);
  }
  EXPECT_EQ(leaving->lingering->liveness(), Liveness::Alive);
  children->end_leftovers();
  EXPECT_EQ(leaving->lingering->liveness(), Liveness::Ended);
  // Ending the leftovers does not stop the supervisor: it can still run children.
  const auto after = children->run(probe("exit:0"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->leftovers.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ContainmentTest,
                         ::testing::Values(Containment::Cgroup2, Containment::Freezer, Containment::ProcessGroup),
                         [](const auto& parameter) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the hyphens go.
                           std::string name(containment_name(parameter.param));
                           std::erase(name, '-');
                           return name;
                         });

TEST(Containment, NamesReadBackAndOthersAreRefused) {
  for (const Containment kind :
       {Containment::Automatic, Containment::Cgroup2, Containment::Freezer, Containment::ProcessGroup}) {
    EXPECT_EQ(parse_containment(containment_name(kind)), kind);
  }
  EXPECT_EQ(parse_containment("cgroup"), std::nullopt);
  EXPECT_EQ(parse_containment(""), std::nullopt);
}

}  // namespace
}  // namespace zelk_process
