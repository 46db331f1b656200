// FP16 FlashAttention for zelk-attention-f16-e2e.
//
// Encoder (non-causal) attention O = softmax(Q K^T / sqrt(d)) V with binary16
// inputs and outputs and binary32 arithmetic inside, computed blockwise with
// an online softmax: each tile holds 16 query rows, walks the keys in blocks
// of 32, keeps a running maximum and sum per row and rescales its partial
// output whenever the maximum grows, so no full score row is ever stored.
//
// The shapes covered (batch x heads x sequence x head dimension):
//   1 x 2 x 80 x 128   the last query and key blocks are partial
//   2 x 2 x 64 x 64
//   4 x 2 x 48 x 32
// Q and K hold values in [-2, 2] and V in [-1, 1], rounded to binary16. Every
// output element is compared with a host reference computed in double from
// the same binary16 inputs with an explicit softmax; it must be finite and
// within ATTENTION_TOLERANCE. Rounding the output to binary16 alone costs up
// to 2^-12 (about 2.4e-4) for outputs below 1, so the tolerance leaves room
// for the binary32 arithmetic but none for a wrong softmax.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/half.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

struct AttentionShape {
  std::uint32_t batch = 1;
  std::uint32_t heads = 1;
  std::uint32_t sequence = 1;
  std::uint32_t head_dim = 1;
};

inline constexpr std::array<AttentionShape, 3> ATTENTION_SHAPES = {{
    {.batch = 1, .heads = 2, .sequence = 80, .head_dim = 128},
    {.batch = 2, .heads = 2, .sequence = 64, .head_dim = 64},
    {.batch = 4, .heads = 2, .sequence = 48, .head_dim = 32},
}};

inline constexpr double ATTENTION_TOLERANCE = 1.0e-3;
inline constexpr std::uint32_t ATTENTION_QUERY_BLOCK = 16;
inline constexpr std::uint32_t ATTENTION_KEY_BLOCK = 32;

// One tile's share: `queries` (rows x head_dim) against all `keys` and
// `values` (sequence x head_dim), keys taken `key_block` at a time. Returns
// the rows x head_dim outputs.
std::vector<Half> flash_attention_rows(std::span<const Half> queries, std::span<const Half> keys,
                                       std::span<const Half> values, std::uint32_t head_dim, std::uint32_t key_block);

// The host reference: explicit softmax in double.
std::vector<double> reference_attention(std::span<const Half> queries, std::span<const Half> keys,
                                        std::span<const Half> values, std::uint32_t head_dim);

// Runs every shape on the card at once and checks every output element.
WorkloadResult run_flash_attention(Card& card, std::span<const AttentionShape> shapes, bool corrupt);

}  // namespace zelk_emulator
