#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "zelk/emulator/fault_plan.h"

namespace zelk_emulator {
namespace {

std::string render(const std::optional<Fault>& fault) {
  if (!fault) return "none";
  struct Renderer {
    std::string operator()(const ExitFault& f) const { return "exit " + std::to_string(f.code); }
    std::string operator()(const SignalFault& f) const { return "signal " + std::to_string(f.signal); }
    std::string operator()(const CorruptFault&) const { return "corrupt"; }
    std::string operator()(const ProfileWithoutFault& f) const {
      return "profile without " + std::string(step_kind_name(f.kind));
    }
    std::string operator()(const NoProfileFault&) const { return "no profile"; }
  };
  return std::visit(Renderer{}, *fault);
}

TEST(FaultPlan, GivesEachRunnerOnlyTheFaultThatNamesIt) {
  struct Case {
    std::string text;
    std::array<std::string, 5> expected;  // host, graph, randomized, gemm, attention
  };
  const Case cases[] = {
      {"", {"none", "none", "none", "none", "none"}},
      {"zelk-host-e2e=exit:0", {"exit 0", "none", "none", "none", "none"}},
      {"zelk-hardware-e2e=exit:255", {"none", "exit 255", "none", "none", "none"}},
      {"zelk-randomized-e2e=signal:11;zelk-attention-f16-e2e=corrupt",
       {"none", "none", "signal 11", "none", "corrupt"}},
      {"zelk-gemm-e2e=profile-without:synchronization",
       {"none", "none", "none", "profile without synchronization", "none"}},
      {"zelk-gemm-e2e=no-profile;zelk-host-e2e=signal:9", {"signal 9", "none", "none", "no profile", "none"}},
      {"zelk-attention-f16-e2e=signal:" + std::to_string(SIGRTMIN),
       {"none", "none", "none", "none", "signal " + std::to_string(SIGRTMIN)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = FaultPlan::parse(c.text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    for (std::size_t r = 0; r < ALL_RUNNERS.size(); ++r) {
      EXPECT_EQ(render(plan->for_runner(ALL_RUNNERS[r])), c.expected[r]) << executable_name(ALL_RUNNERS[r]);
    }
  }
}

TEST(FaultPlan, RejectsMalformedValuesNamingTheVariableAndTheEntry) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"zelk-host-e2e", "entry \"zelk-host-e2e\": is not of the form RUNNER=ACTION"},
      {"zelk-host-e2e=", "entry \"zelk-host-e2e=\": unknown action"},
      {"zelk-host-e2e=explode", "entry \"zelk-host-e2e=explode\": unknown action"},
      {"zelk-host-e2e=corrupt ", "entry \"zelk-host-e2e=corrupt \": unknown action"},
      {"zelk-nothing-e2e=exit:1", "entry \"zelk-nothing-e2e=exit:1\": names no runner"},
      {"zelk-host-e2e=exit:256", "exit:N needs a decimal exit code from 0 to 255"},
      {"zelk-host-e2e=exit:-1", "exit:N needs a decimal exit code from 0 to 255"},
      {"zelk-host-e2e=exit:", "exit:N needs a decimal exit code from 0 to 255"},
      {"zelk-host-e2e=exit:07", "exit:N needs a decimal exit code from 0 to 255"},
      {"zelk-host-e2e=signal:0", "signal:S needs a decimal signal number whose default action ends a process"},
      {"zelk-host-e2e=signal:19", "signal:S needs a decimal signal number whose default action ends a process"},
      {"zelk-host-e2e=signal:17", "signal:S needs a decimal signal number whose default action ends a process"},
      {"zelk-host-e2e=signal:65", "signal:S needs a decimal signal number whose default action ends a process"},
      {"zelk-host-e2e=no-profile", "no-profile applies to zelk-gemm-e2e only"},
      {"zelk-hardware-e2e=profile-without:idle", "profile-without applies to zelk-gemm-e2e only"},
      {"zelk-gemm-e2e=profile-without:sleep",
       "profile-without:KIND needs KIND exchange, compute, synchronization or idle"},
      {"zelk-host-e2e=exit:1;", "entry \"\": is empty"},
      {";zelk-host-e2e=exit:1", "entry \"\": is empty"},
      {"zelk-host-e2e=exit:1;zelk-host-e2e=corrupt", "a second fault for zelk-host-e2e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = FaultPlan::parse(c.text);
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().message().starts_with("ZELK_EMULATOR_FAULT: entry ")) << plan.error().message();
    EXPECT_NE(plan.error().message().find(c.message), std::string::npos) << plan.error().message();
  }
}

TEST(FaultPlan, ReadsTheVariableOnlyWhenItIsSet) {
  EXPECT_FALSE(FaultPlan::from_environment(Environment::from_map({}))->for_runner(RunnerName::Gemm).has_value());
  auto plan = FaultPlan::from_environment(Environment::from_map({{"ZELK_EMULATOR_FAULT", "zelk-gemm-e2e=corrupt"}}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(render(plan->for_runner(RunnerName::Gemm)), "corrupt");
}

}  // namespace
}  // namespace zelk_emulator
