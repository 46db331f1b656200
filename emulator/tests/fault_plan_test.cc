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
    // An entry without a card applies on every card alike.
    for (const CardId card : {DEFAULT_CARD_ID, CardId{3}, LARGEST_CARD_ID}) {
      for (std::size_t r = 0; r < ALL_RUNNERS.size(); ++r) {
        EXPECT_EQ(render(plan->for_runner(ALL_RUNNERS[r], card)), c.expected[r])
            << executable_name(ALL_RUNNERS[r]) << " on card " << card;
      }
    }
  }
}

TEST(FaultPlan, AnEntryWithACardAppliesOnThatCardOnly) {
  constexpr std::array<CardId, 4> CARDS = {0, 1, 2, LARGEST_CARD_ID};
  struct Case {
    std::string text;
    RunnerName runner;
    std::array<std::string, CARDS.size()> expected;  // on each of CARDS
  };
  const Case cases[] = {
      {"zelk-host-e2e@1=corrupt", RunnerName::HostExchange, {"none", "corrupt", "none", "none"}},
      {"zelk-host-e2e@1=corrupt", RunnerName::Graph, {"none", "none", "none", "none"}},
      {"zelk-host-e2e@0=exit:3", RunnerName::HostExchange, {"exit 3", "none", "none", "none"}},
      {"zelk-gemm-e2e@4294967295=no-profile", RunnerName::Gemm, {"none", "none", "none", "no profile"}},
      {"zelk-host-e2e@1=corrupt;zelk-host-e2e@2=signal:6",
       RunnerName::HostExchange,
       {"none", "corrupt", "signal 6", "none"}},
      {"zelk-hardware-e2e@2=exit:4;zelk-gemm-e2e=profile-without:idle",
       RunnerName::Gemm,
       {"profile without idle", "profile without idle", "profile without idle", "profile without idle"}},
      {"zelk-hardware-e2e@2=exit:4;zelk-gemm-e2e=profile-without:idle",
       RunnerName::Graph,
       {"none", "none", "exit 4", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " for " + std::string(executable_name(c.runner)));
    auto plan = FaultPlan::parse(c.text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    for (std::size_t i = 0; i < CARDS.size(); ++i) {
      EXPECT_EQ(render(plan->for_runner(c.runner, CARDS[i])), c.expected[i]) << "on card " << CARDS[i];
    }
  }
}

TEST(FaultPlan, RejectsMalformedValuesNamingTheVariableAndTheEntry) {
  struct Case {
    std::string text;
    std::string entry;  // the entry the message names
    std::string problem;
  };
  const std::string bad_exit = "exit:N needs a decimal exit code from 0 to 255";
  const std::string bad_signal =
      "signal:S needs a decimal signal number whose default action ends a process (e.g. 6, 9, 11, 15)";
  const std::string unknown_action =
      "unknown action; use exit:N, signal:S, corrupt, profile-without:KIND or no-profile";
  const std::string no_runner =
      "names no runner; use zelk-host-e2e, zelk-hardware-e2e, zelk-randomized-e2e, zelk-gemm-e2e or "
      "zelk-attention-f16-e2e";
  const std::string every_card = " (an entry without a card applies on every card)";
  const Case cases[] = {
      {"zelk-host-e2e", "zelk-host-e2e", "is not of the form RUNNER=ACTION or RUNNER@CARD=ACTION"},
      {"zelk-host-e2e=", "zelk-host-e2e=", unknown_action},
      {"zelk-host-e2e=explode", "zelk-host-e2e=explode", unknown_action},
      {"zelk-host-e2e=corrupt ", "zelk-host-e2e=corrupt ", unknown_action},
      {"zelk-host-e2e=corrupt@1", "zelk-host-e2e=corrupt@1", unknown_action},
      {"zelk-nothing-e2e=exit:1", "zelk-nothing-e2e=exit:1", no_runner},
      {"zelk-nothing-e2e@1=exit:1", "zelk-nothing-e2e@1=exit:1", no_runner},
      {"@1=corrupt", "@1=corrupt", no_runner},
      {"zelk-host-e2e=exit:256", "zelk-host-e2e=exit:256", bad_exit},
      {"zelk-host-e2e=exit:-1", "zelk-host-e2e=exit:-1", bad_exit},
      {"zelk-host-e2e=exit:", "zelk-host-e2e=exit:", bad_exit},
      {"zelk-host-e2e=exit:07", "zelk-host-e2e=exit:07", bad_exit},
      {"zelk-host-e2e=signal:0", "zelk-host-e2e=signal:0", bad_signal},
      {"zelk-host-e2e=signal:19", "zelk-host-e2e=signal:19", bad_signal},
      {"zelk-host-e2e=signal:17", "zelk-host-e2e=signal:17", bad_signal},
      {"zelk-host-e2e=signal:65", "zelk-host-e2e=signal:65", bad_signal},
      {"zelk-host-e2e=no-profile", "zelk-host-e2e=no-profile", "no-profile applies to zelk-gemm-e2e only"},
      {"zelk-host-e2e@1=no-profile", "zelk-host-e2e@1=no-profile", "no-profile applies to zelk-gemm-e2e only"},
      {"zelk-hardware-e2e=profile-without:idle", "zelk-hardware-e2e=profile-without:idle",
       "profile-without applies to zelk-gemm-e2e only"},
      {"zelk-gemm-e2e=profile-without:sleep", "zelk-gemm-e2e=profile-without:sleep",
       "profile-without:KIND needs KIND exchange, compute, synchronization or idle"},
      {"zelk-host-e2e=exit:1;", "", "is empty (entries are separated by a single \";\")"},
      {";zelk-host-e2e=exit:1", "", "is empty (entries are separated by a single \";\")"},
      // The card qualifier: plain decimal, as ZELK_CARD_ID.
      {"zelk-host-e2e@=corrupt", "zelk-host-e2e@=corrupt", "the card after \"@\" is empty"},
      {"zelk-host-e2e@x=corrupt", "zelk-host-e2e@x=corrupt", "the card after \"@\" is not a decimal number"},
      {"zelk-host-e2e@-1=corrupt", "zelk-host-e2e@-1=corrupt", "the card after \"@\" is not a decimal number"},
      {"zelk-host-e2e@1x=corrupt", "zelk-host-e2e@1x=corrupt", "the card after \"@\" is not a decimal number"},
      {"zelk-host-e2e@1 =corrupt", "zelk-host-e2e@1 =corrupt", "the card after \"@\" is not a decimal number"},
      {"zelk-host-e2e@1@2=corrupt", "zelk-host-e2e@1@2=corrupt", "the card after \"@\" is not a decimal number"},
      {"zelk-host-e2e@01=corrupt", "zelk-host-e2e@01=corrupt", "the card after \"@\" has leading zeros (write 1)"},
      {"zelk-host-e2e@4294967296=corrupt", "zelk-host-e2e@4294967296=corrupt",
       "the card after \"@\" is larger than the largest allowed value 4294967295"},
      // At most one entry applies to a runner on any card.
      {"zelk-host-e2e=exit:1;zelk-host-e2e=corrupt", "zelk-host-e2e=corrupt", "a second fault for zelk-host-e2e"},
      {"zelk-host-e2e@1=exit:1;zelk-host-e2e@1=corrupt", "zelk-host-e2e@1=corrupt",
       "a second fault for zelk-host-e2e on card 1"},
      {"zelk-host-e2e=exit:1;zelk-host-e2e@1=corrupt", "zelk-host-e2e@1=corrupt",
       "a second fault for zelk-host-e2e on card 1" + every_card},
      {"zelk-host-e2e@2=exit:1;zelk-host-e2e@1=exit:2;zelk-host-e2e=corrupt", "zelk-host-e2e=corrupt",
       "a second fault for zelk-host-e2e on card 1" + every_card},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = FaultPlan::parse(c.text);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), "ZELK_EMULATOR_FAULT: entry \"" + c.entry + "\": " + c.problem);
  }
}

TEST(FaultPlan, ReadsTheVariableOnlyWhenItIsSet) {
  EXPECT_FALSE(FaultPlan::from_environment(Environment::from_map({}))
                   ->for_runner(RunnerName::Gemm, DEFAULT_CARD_ID)
                   .has_value());
  auto plan = FaultPlan::from_environment(Environment::from_map({{"ZELK_EMULATOR_FAULT", "zelk-gemm-e2e=corrupt"}}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(render(plan->for_runner(RunnerName::Gemm, DEFAULT_CARD_ID)), "corrupt");
}

}  // namespace
}  // namespace zelk_emulator
