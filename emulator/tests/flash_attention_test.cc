/*
 * Checks attention computed over blocks of keys, with inputs and outputs in half precision,
 * against a reference held in doubles and against small inputs whose result can be worked out by
 * hand. The direct tests pass query, key and value rows to flash_attention_rows and compare what
 * comes back. The last test runs the workload on a Card, once as it is and once with an output
 * corrupted on request, to show that the workload's own comparison notices.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/flash_attention.h"
#include "zelk/text/wyrand.h"

namespace zelk_emulator {
namespace {

std::vector<Half> random_halves(zelk_text::Wyrand& rng, std::size_t count, float scale) {
  std::vector<Half> values(count);
  for (Half& value : values) value = float_to_half(scale * rng.signed_unit());
  return values;
}

// A NaN would vanish in std::max, because comparing it with the running largest is false and the
// old value is kept. A non-finite output therefore returns infinity at once, which no finite
// tolerance accepts.
double largest_error(const std::vector<Half>& actual, const std::vector<double>& expected) {
  double largest = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double value = half_to_float(actual[i]);
    if (!std::isfinite(value)) return INFINITY;
    largest = std::max(largest, std::fabs(value - expected[i]));
  }
  return largest;
}

TEST(FlashAttention, OnlineSoftmaxMatchesTheExplicitOneForAnyKeyBlocking) {
  struct Shape {
    std::uint32_t rows, sequence, head_dim;
  };
  for (const Shape shape : {Shape{1, 1, 4}, Shape{5, 7, 8}, Shape{16, 80, 32}, Shape{3, 33, 128}}) {
    zelk_text::Wyrand rng(shape.rows * 1000 + shape.sequence);
    const auto q = random_halves(rng, std::size_t{shape.rows} * shape.head_dim, 2.0F);
    const auto k = random_halves(rng, std::size_t{shape.sequence} * shape.head_dim, 2.0F);
    const auto v = random_halves(rng, std::size_t{shape.sequence} * shape.head_dim, 1.0F);
    const auto expected = reference_attention(q, k, v, shape.head_dim);
    // The sizes cover one key at a time, uneven splits (7 keys by 3 leave a last block of 1) and,
    // with 1000, a block larger than the longest sequence of 80.
    for (const std::uint32_t key_block : {1U, 3U, 32U, 1000U}) {
      SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.sequence << "x" << shape.head_dim << " keys by "
                                      << key_block);
      EXPECT_LE(largest_error(flash_attention_rows(q, k, v, shape.head_dim, key_block), expected), ATTENTION_TOLERANCE);
    }
  }
}

TEST(FlashAttention, HugeScoresNeitherOverflowNorLoseTheWinner) {
  // Scores in the hundreds: exp() of them overflows unless the running
  // maximum is subtracted first. One key matches the query far better than
  // the rest, so the output must be (almost exactly) its value row.
  const std::uint32_t head_dim = 16, sequence = 40;
  std::vector<Half> q(head_dim, float_to_half(30.0F));
  std::vector<Half> k(std::size_t{sequence} * head_dim, float_to_half(-30.0F));
  std::vector<Half> v(std::size_t{sequence} * head_dim);
  for (std::uint32_t j = 0; j < sequence; ++j) {
    for (std::uint32_t c = 0; c < head_dim; ++c) v[j * head_dim + c] = float_to_half(j == 37 ? 0.75F : -0.5F);
  }
  for (std::uint32_t c = 0; c < head_dim; ++c) k[37 * head_dim + c] = float_to_half(30.0F);
  // Key 37 lies in the fifth block of 8, keys 32 to 39. Four blocks of poor matches are
  // accumulated before it, so their share must fade to nothing when the maximum jumps.
  const auto output = flash_attention_rows(q, k, v, head_dim, 8);
  for (const Half value : output) EXPECT_EQ(half_to_float(value), 0.75F);
}

TEST(FlashAttention, EqualScoresAverageTheValues) {
  const std::uint32_t head_dim = 2;
  const std::vector<Half> q = {float_to_half(1.0F), float_to_half(0.0F)};
  const std::vector<Half> k(6, float_to_half(1.0F));  // three identical keys
  const std::vector<Half> v = {float_to_half(0.0F), float_to_half(1.0F), float_to_half(0.5F),
                               float_to_half(1.0F), float_to_half(1.0F), float_to_half(1.0F)};
  // Blocks of 2 and 1 keys must count by their size: the first averages 0.25 in column 0, and (2 *
  // 0.25 + 1) / 3 gives 0.5.
  const auto output = flash_attention_rows(q, k, v, head_dim, 2);
  EXPECT_EQ(half_to_float(output[0]), 0.5F);
  EXPECT_EQ(half_to_float(output[1]), 1.0F);
}

TEST(FlashAttention, RunsEveryShapeOnTheCardAndCatchesAFlippedOutput) {
  Card card;
  auto outcome = run_flash_attention(card, ATTENTION_SHAPES, false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_FALSE(outcome->mismatch.has_value()) << outcome->mismatch->to_string();

  Card corrupted;
  auto caught = run_flash_attention(corrupted, std::span(ATTENTION_SHAPES).subspan(2), true);
  ASSERT_TRUE(caught.has_value());
  ASSERT_TRUE(caught->mismatch.has_value());
  EXPECT_NE(caught->mismatch->location.find("tolerance"), std::string::npos) << caught->mismatch->to_string();
}

}  // namespace
}  // namespace zelk_emulator
