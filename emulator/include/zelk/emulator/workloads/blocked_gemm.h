// The blocked GEMM of zelk-gemm-e2e, with its cycle profile.
//
// C = A B for N x N matrices of binary32, in 8 x 8 output blocks: block (i, j)
// is computed on its own tile (logical i * N/8 + j). The host writes A's block
// row i to one operand tile and B's block column j to another; one exchange
// phase multicasts every panel to the N/8 tiles that need it; each block tile
// multiplies (2 * 8 * 8 * N operations) and, in the same superstep's exchange,
// sends its block to a collector tile. The host reads the whole C from the
// collector and compares it with its own GEMM; the block named by
// ZELK_GEMM_SRAM_CHECK_BLOCK is also read straight from its tile's SRAM.
// Inputs are multiples of 1/8 in [-2, 2], so every sum is exact in binary32
// and results must match bit for bit. The tiles with no part in the GEMM
// show as idle in the profile.
//
// Settings:
//   ZELK_GEMM_DIMENSION         N, a multiple of 8 from 8 to 296 [128]
//   ZELK_GEMM_SRAM_CHECK_BLOCK  "row,column" of a block, each below N/8 [0,0]
//   ZELK_PROFILE_OUTPUT         where to write the profile; required, not empty
//   plus the host-write jitter pair (host_write_jitter.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zelk/emulator/card.h"
#include "zelk/emulator/host_write_jitter.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

inline constexpr const char* GEMM_DIMENSION_VARIABLE = "ZELK_GEMM_DIMENSION";
inline constexpr const char* GEMM_SRAM_CHECK_BLOCK_VARIABLE = "ZELK_GEMM_SRAM_CHECK_BLOCK";
inline constexpr const char* PROFILE_OUTPUT_VARIABLE = "ZELK_PROFILE_OUTPUT";

inline constexpr std::uint32_t GEMM_BLOCK = 8;
inline constexpr std::uint32_t GEMM_DEFAULT_DIMENSION = 128;
// (N/8)^2 block tiles + 2 N/8 operand tiles + 1 collector must fit 1472 tiles.
inline constexpr std::uint32_t GEMM_MAX_DIMENSION = 296;

struct GemmSettings {
  std::uint32_t dimension = GEMM_DEFAULT_DIMENSION;
  std::uint32_t check_block_row = 0;
  std::uint32_t check_block_column = 0;
  std::string profile_path{};  // raw bytes
  std::optional<HostWriteJitterSettings> jitter{};
};

std::expected<GemmSettings, SettingError> read_gemm_settings(const Environment& environment);

struct GemmFaults {
  bool corrupt = false;                       // flip a byte of the gathered C
  bool skip_profile = false;                  // write no profile at all
  std::optional<StepKind> profile_without{};  // leave this kind out of the profile
  // Multiply the profile's cycle counts by this many thousandths (a slow card).
  std::optional<std::uint32_t> cycle_factor_thousandths{};
};

// Runs and checks the GEMM, then writes the profile of everything the card
// ran (also after a wrong result, for inspection). A profile that cannot be
// written is an error, as is one whose cycle counts a factor takes past 32 bits.
WorkloadResult run_blocked_gemm(Card& card, const GemmSettings& settings, const GemmFaults& faults);

}  // namespace zelk_emulator
