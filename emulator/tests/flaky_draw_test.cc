#include "zelk/emulator/flaky_draw.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "zelk/emulator/fault_plan.h"

namespace zelk_emulator {
namespace {

TEST(FlakyDraw, FailsWithTheAskedProbability) {
  // The seed's draw must never change: a seed printed by an earlier run
  // repeats that run's verdict. From wyrand's first output for this seed,
  // 0xc54e4afe19351146: its low 32 bits times 1000000, shifted down by 32.
  EXPECT_EQ(flaky_draw(0x243f6a8885a308d3), 98465U);

  constexpr std::uint64_t SEEDS = 20000;
  std::array<std::uint64_t, 4> failures{};  // for P = 0, 0.000001, 0.25, 1
  constexpr std::array<std::uint32_t, 4> PROBABILITY = {0, 1, 250000, FLAKY_ALWAYS};
  for (std::uint64_t seed = 0; seed < SEEDS; ++seed) {
    const std::uint32_t draw = flaky_draw(seed);
    ASSERT_LT(draw, FLAKY_ALWAYS) << seed;
    for (std::size_t p = 0; p < PROBABILITY.size(); ++p) failures[p] += draw < PROBABILITY[p] ? 1 : 0;
  }
  EXPECT_EQ(failures[0], 0U);
  EXPECT_LE(failures[1], 2U);
  // Seeds 0 to 19999 are fixed, so this count is too: about a quarter.
  EXPECT_NEAR(static_cast<double>(failures[2]) / SEEDS, 0.25, 0.01);
  EXPECT_EQ(failures[3], SEEDS);
}

TEST(FlakyDraw, TakesItsSeedFromItsOwnVariable) {
  EXPECT_EQ(read_fault_seed(Environment::from_map({})).value(), std::nullopt);
  EXPECT_EQ(read_fault_seed(Environment::from_map(
                                {{"ZELK_EMULATOR_FAULT_SEED", "18446744073709551615"}, {"ZELK_RANDOM_SEED", "7"}}))
                .value(),
            std::optional<std::uint64_t>(18446744073709551615ULL));
  for (const char* bad : {"", "x", "-1", "01", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    const auto seed = read_fault_seed(Environment::from_map({{"ZELK_EMULATOR_FAULT_SEED", bad}}));
    ASSERT_FALSE(seed.has_value());
    EXPECT_TRUE(seed.error().message().starts_with("ZELK_EMULATOR_FAULT_SEED=\"" + std::string(bad) + "\": "))
        << seed.error().message();
  }
}

}  // namespace
}  // namespace zelk_emulator
