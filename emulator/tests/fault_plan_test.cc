/*
 * Checks how the text of ZELK_EMULATOR_FAULT becomes a plan that says which fault, if any, a
 * runner has on a card. Entries are separated by semicolons and have the form RUNNER=ACTION, or
 * RUNNER@CARD=ACTION to limit them to one card. The tests parse a text, ask the plan for a runner
 * and card, and compare the answer as a string made by render. Malformed texts must give an error
 * that names the variable, the offending entry and the problem. The last test goes through an
 * environment instead of calling the parser.
 */
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

#include "zelk/emulator/decimal_fraction.h"
#include "zelk/emulator/fault_plan.h"

namespace zelk_emulator {
namespace {

// Turns a fault into a short string, so the tables can hold plain text and a failed check prints
// something readable.
std::string render(const std::optional<Fault>& fault) {
  if (!fault) return "none";
  // std::visit needs an overload for each kind of fault the variant can hold, so adding a kind
  // without extending this struct does not compile unless an existing overload accepts it.
  struct Renderer {
    std::string operator()(const ExitFault& f) const { return "exit " + std::to_string(f.code); }
    std::string operator()(const SignalFault& f) const { return "signal " + std::to_string(f.signal); }
    std::string operator()(const CorruptFault&) const { return "corrupt"; }
    std::string operator()(const ProfileWithoutFault& f) const {
      return "profile without " + std::string(step_kind_name(f.kind));
    }
    std::string operator()(const NoProfileFault&) const { return "no profile"; }
    std::string operator()(const HangFault&) const { return "hang"; }
    // Shows the stored integer as well as the text made from it. "0.50" is stored as 500000
    // millionths and printed as 0.5, which checks both the parsing and the dropping of trailing
    // zeros.
    std::string operator()(const FlakyFault& f) const {
      return "flaky " + std::to_string(f.failure_millionths) + " = " +
             decimal_fraction_text(f.failure_millionths, FLAKY_PROBABILITY_DIGITS);
    }
    // Works like the flaky case but in thousandths: 1.5 is stored as 1500, and 1000.000 as
    // 1000000, which prints as 1000.
    std::string operator()(const SlowFault& f) const {
      return "slow " + std::to_string(f.factor_thousandths) + " = " +
             decimal_fraction_text(f.factor_thousandths, SLOW_FACTOR_DIGITS);
    }
  };
  return std::visit(Renderer{}, *fault);
}

TEST(FaultPlan, GivesEachRunnerOnlyTheFaultThatNamesIt) {
  struct Case {
    std::string text;
    // The positions must match the order of ALL_RUNNERS, because the loop below uses one index for
    // both.
    std::array<std::string, 5> expected;  // host, graph, randomized, gemm, attention
  };
  // An empty text is valid and gives a plan without faults. The number of the real-time signal is
  // put together at run time, since SIGRTMIN need not be a constant. Both 0 and 1 are allowed as
  // probabilities, and 1 and 1000 as factors.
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
      {"zelk-host-e2e=hang;zelk-randomized-e2e=flaky:0.25;zelk-gemm-e2e=slow:1.5",
       {"hang", "none", "flaky 250000 = 0.25", "slow 1500 = 1.5", "none"}},
      // Probabilities and factors: the ends of their ranges, every digit
      // allowed after the point, and trailing zeros.
      {"zelk-host-e2e=flaky:0;zelk-hardware-e2e=flaky:1;zelk-gemm-e2e=slow:1",
       {"flaky 0 = 0", "flaky 1000000 = 1", "none", "slow 1000 = 1", "none"}},
      {"zelk-host-e2e=flaky:0.000001;zelk-hardware-e2e=flaky:1.000000;zelk-gemm-e2e=slow:1000.000",
       {"flaky 1 = 0.000001", "flaky 1000000 = 1", "none", "slow 1000000 = 1000", "none"}},
      {"zelk-host-e2e=flaky:0.999999;zelk-attention-f16-e2e=flaky:0.50;zelk-gemm-e2e=slow:999.999",
       {"flaky 999999 = 0.999999", "none", "none", "slow 999999 = 999.999", "flaky 500000 = 0.5"}},
      {"zelk-gemm-e2e=slow:1.001", {"none", "none", "none", "slow 1001 = 1.001", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = FaultPlan::parse(c.text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // An entry without a card applies on every card alike.
    for (const CardId card : {DEFAULT_CARD_ID, CardId{3}, LARGEST_CARD_ID}) {
      // Asks for each runner, not just the ones named in the text, so a fault that leaks to
      // another runner is caught.
      for (std::size_t r = 0; r < ALL_RUNNERS.size(); ++r) {
        EXPECT_EQ(render(plan->for_runner(ALL_RUNNERS[r], card)), c.expected[r])
            << executable_name(ALL_RUNNERS[r]) << " on card " << card;
      }
    }
  }
}

TEST(FaultPlan, AnEntryWithACardAppliesOnThatCardOnly) {
  // Includes card 0 and the largest card id, the two ends of the range an entry can name.
  constexpr std::array<CardId, 4> CARDS = {0, 1, 2, LARGEST_CARD_ID};
  struct Case {
    std::string text;
    RunnerName runner;
    std::array<std::string, CARDS.size()> expected;  // on each of CARDS
  };
  // Some texts appear twice with different runners, to show that an entry for one runner does not
  // affect another. Entries may come in any card order: card 2 is named before card 0 in one case.
  // An entry without a card gives its runner the same fault on all four cards, even next to a card
  // entry for a different runner.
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
      {"zelk-host-e2e@2=hang;zelk-host-e2e@0=flaky:0.5",
       RunnerName::HostExchange,
       {"flaky 500000 = 0.5", "none", "hang", "none"}},
      {"zelk-gemm-e2e@1=slow:3", RunnerName::Gemm, {"none", "slow 3000 = 3", "none", "none"}},
  };
  for (const Case& c : cases) {
    // The runner is part of the trace because the text alone does not identify a case here.
    SCOPED_TRACE(c.text + " for " + std::string(executable_name(c.runner)));
    auto plan = FaultPlan::parse(c.text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    for (std::size_t i = 0; i < CARDS.size(); ++i) {
      EXPECT_EQ(render(plan->for_runner(c.runner, CARDS[i])), c.expected[i]) << "on card " << CARDS[i];
    }
  }
}

// One bad entry rejects the whole text, even when the entries before it are fine. Numbers must be
// in plain decimal without signs, spaces, exponents or extra leading zeros, and a value out of
// range is refused, not clamped.
TEST(FaultPlan, RejectsMalformedValuesNamingTheVariableAndTheEntry) {
  struct Case {
    std::string text;
    // For a duplicate this is the later of the two entries. For a stray semicolon it is empty,
    // because the text between separators is empty.
    std::string entry;  // the entry the message names
    std::string problem;
  };
  // Both ends are tested from outside: 256 is one too many and -1 one too few. "07" would be in
  // range as a number but is refused for its leading zero.
  const std::string bad_exit = "exit:N needs a decimal exit code from 0 to 255";
  // A number must be a signal and also end the process by default. On common Linux platforms 19
  // stops a process and 17 is ignored, so both are refused although they are real signals. 0 is
  // not a signal, and 65 lies past the highest one.
  const std::string bad_signal =
      "signal:S needs a decimal signal number whose default action ends a process (e.g. 6, 9, 11, 15)";
  // Actions are matched exactly. A trailing space, an argument after "hang" or a missing ":P"
  // after "flaky" all end up here. So does "corrupt@1", because the card belongs before the equals
  // sign.
  const std::string unknown_action =
      "unknown action; use exit:N, signal:S, corrupt, hang, flaky:P, slow:F, profile-without:KIND or no-profile";
  // The value is held in millionths, so 1.000001 is 1000001 and just one over the limit. Seven
  // digits are refused instead of being rounded: 0.0000001 would otherwise become 0. The long
  // number in the table is 2^64, which would wrap to 0, a valid probability, in 64-bit arithmetic.
  const std::string bad_flaky = "flaky:P needs a probability P from 0 to 1, with at most 6 digits after the point";
  // In thousandths the range is 1000 to 1000000, so 0.999 (999) and 1000.001 (1000001) each miss
  // it by one.
  const std::string bad_slow = "slow:F needs a factor F from 1 to 1000, with at most 3 digits after the point";
  // Also expected for "@1=corrupt", where the runner name in front of the card is empty.
  const std::string no_runner =
      "names no runner; use zelk-host-e2e, zelk-hardware-e2e, zelk-randomized-e2e, zelk-gemm-e2e or "
      "zelk-attention-f16-e2e";
  // Added when one of the two clashing entries names a card and the other does not, since the
  // clash is then not visible from the entries alone.
  const std::string every_card = " (an entry without a card applies on every card)";
  // The texts are grouped by what is wrong with them. For "@1@2" the text after the first "@" is
  // taken as the card, so it is not a number. Card 4294967296 is 2^32, which would wrap to card 0
  // if it were cut to 32 bits. In the case with entries for cards 2 and 1 followed by one without
  // a card, the last entry clashes with both, and the message names card 1 although card 2 came
  // first in the text.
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
      {"zelk-host-e2e=hang:5", "zelk-host-e2e=hang:5", unknown_action},
      {"zelk-host-e2e=hang ", "zelk-host-e2e=hang ", unknown_action},
      {"zelk-host-e2e=flaky", "zelk-host-e2e=flaky", unknown_action},
      {"zelk-gemm-e2e=slow", "zelk-gemm-e2e=slow", unknown_action},
      // flaky:P, P from 0 to 1 in plain decimal.
      {"zelk-host-e2e=flaky:", "zelk-host-e2e=flaky:", bad_flaky},
      {"zelk-host-e2e=flaky:1.000001", "zelk-host-e2e=flaky:1.000001", bad_flaky},
      {"zelk-host-e2e=flaky:2", "zelk-host-e2e=flaky:2", bad_flaky},
      {"zelk-host-e2e=flaky:-0.5", "zelk-host-e2e=flaky:-0.5", bad_flaky},
      {"zelk-host-e2e=flaky:.5", "zelk-host-e2e=flaky:.5", bad_flaky},
      {"zelk-host-e2e=flaky:0.", "zelk-host-e2e=flaky:0.", bad_flaky},
      {"zelk-host-e2e=flaky:00.5", "zelk-host-e2e=flaky:00.5", bad_flaky},
      {"zelk-host-e2e=flaky:0.0000001", "zelk-host-e2e=flaky:0.0000001", bad_flaky},
      {"zelk-host-e2e=flaky:0,5", "zelk-host-e2e=flaky:0,5", bad_flaky},
      {"zelk-host-e2e=flaky:5e-1", "zelk-host-e2e=flaky:5e-1", bad_flaky},
      {"zelk-host-e2e=flaky:0.5x", "zelk-host-e2e=flaky:0.5x", bad_flaky},
      {"zelk-host-e2e=flaky:0.5.1", "zelk-host-e2e=flaky:0.5.1", bad_flaky},
      {"zelk-host-e2e=flaky: 0.5", "zelk-host-e2e=flaky: 0.5", bad_flaky},
      {"zelk-host-e2e=flaky:50%", "zelk-host-e2e=flaky:50%", bad_flaky},
      {"zelk-host-e2e=flaky:18446744073709551616", "zelk-host-e2e=flaky:18446744073709551616", bad_flaky},
      // slow:F, F from 1 to 1000, and only where there is a profile to slow.
      {"zelk-gemm-e2e=slow:", "zelk-gemm-e2e=slow:", bad_slow},
      {"zelk-gemm-e2e=slow:0", "zelk-gemm-e2e=slow:0", bad_slow},
      {"zelk-gemm-e2e=slow:0.999", "zelk-gemm-e2e=slow:0.999", bad_slow},
      {"zelk-gemm-e2e=slow:1000.001", "zelk-gemm-e2e=slow:1000.001", bad_slow},
      {"zelk-gemm-e2e=slow:4294967296", "zelk-gemm-e2e=slow:4294967296", bad_slow},
      {"zelk-gemm-e2e=slow:1.0001", "zelk-gemm-e2e=slow:1.0001", bad_slow},
      {"zelk-gemm-e2e=slow:-2", "zelk-gemm-e2e=slow:-2", bad_slow},
      {"zelk-gemm-e2e=slow:02", "zelk-gemm-e2e=slow:02", bad_slow},
      {"zelk-gemm-e2e=slow:2x", "zelk-gemm-e2e=slow:2x", bad_slow},
      {"zelk-gemm-e2e=slow:1e3", "zelk-gemm-e2e=slow:1e3", bad_slow},
      {"zelk-gemm-e2e=slow:inf", "zelk-gemm-e2e=slow:inf", bad_slow},
      {"zelk-host-e2e=slow:2", "zelk-host-e2e=slow:2", "slow applies to zelk-gemm-e2e only"},
      {"zelk-attention-f16-e2e@3=slow:2", "zelk-attention-f16-e2e@3=slow:2", "slow applies to zelk-gemm-e2e only"},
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
      {"zelk-gemm-e2e=slow:2;zelk-gemm-e2e=flaky:0.5", "zelk-gemm-e2e=flaky:0.5", "a second fault for zelk-gemm-e2e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = FaultPlan::parse(c.text);
    // Must stop the test here, because the next check reads the error, which exists only if
    // parsing failed.
    ASSERT_FALSE(plan.has_value());
    // The whole message is compared, so a change of wording in the parser has to be made in these
    // tables as well.
    EXPECT_EQ(plan.error().message(), "ZELK_EMULATOR_FAULT: entry \"" + c.entry + "\": " + c.problem);
  }
}

TEST(FaultPlan, ReadsTheVariableOnlyWhenItIsSet) {
  // An unset variable is not an error: the result holds a plan, and that plan has no fault for the
  // runner. The environment comes from a map, so the test does not depend on the variables of the
  // process running it.
  EXPECT_FALSE(FaultPlan::from_environment(Environment::from_map({}))
                   ->for_runner(RunnerName::Gemm, DEFAULT_CARD_ID)
                   .has_value());
  auto plan = FaultPlan::from_environment(Environment::from_map({{"ZELK_EMULATOR_FAULT", "zelk-gemm-e2e=corrupt"}}));
  ASSERT_TRUE(plan.has_value());
  // The entry names no card, so it also applies to the default one.
  EXPECT_EQ(render(plan->for_runner(RunnerName::Gemm, DEFAULT_CARD_ID)), "corrupt");
}

}  // namespace
}  // namespace zelk_emulator
