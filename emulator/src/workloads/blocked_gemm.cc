/*
 * Multiplies two N x N float matrices in blocks on the emulated card, compares the product bit for
 * bit with one computed on the host, and writes a cycle profile. The host puts operand panels on
 * panel tiles; a two-superstep program copies them to the block tiles, multiplies there and
 * gathers the results on a collector tile. The check then reads the collector and one block tile.
 * GemmTiles is the tile map that the writer, the program and the checker share, so they must all
 * use it. A wrong product is reported inside the outcome, while card failures come back as errors.
 */
#include "zelk/emulator/workloads/blocked_gemm.h"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <vector>

#include "zelk/emulator/cycle_model.h"
#include "zelk/emulator/decimal_fraction.h"
#include "zelk/emulator/fault_plan.h"
#include "zelk/emulator/profile_writer.h"
#include "zelk/emulator/workloads/data_pattern.h"
#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

// Addresses on a block tile. Each region starts 0x4000 = 16384 bytes after the one before, so a
// panel must not grow past that or the exchange would overwrite its neighbour.
constexpr std::uint32_t A_PANEL_ADDRESS = 0x0;
constexpr std::uint32_t B_PANEL_ADDRESS = 0x4000;  // a panel of the largest GEMM takes 9472 bytes
constexpr std::uint32_t C_BLOCK_ADDRESS = 0x8000;
constexpr std::uint32_t BLOCK_ELEMENTS = GEMM_BLOCK * GEMM_BLOCK;
constexpr std::uint32_t BLOCK_BYTES = BLOCK_ELEMENTS * 4;

// Which tile does what, for an N x N GEMM.
struct GemmTiles {
  // The roles take up consecutive tile numbers, (blocks + 1) squared in all, and the card must
  // have that many. For N = 32, blocks is 4: tiles 0 to 15 multiply, 16 to 19 hold A panels, 20 to
  // 23 hold B panels, and 24 collects.
  std::uint32_t blocks;  // N / 8 blocks per side

  TileNumber block_tile(std::uint32_t i, std::uint32_t j) const { return static_cast<TileNumber>(i * blocks + j); }
  TileNumber a_panel_tile(std::uint32_t i) const { return static_cast<TileNumber>(blocks * blocks + i); }
  TileNumber b_panel_tile(std::uint32_t j) const { return static_cast<TileNumber>(blocks * blocks + blocks + j); }
  TileNumber collector() const { return static_cast<TileNumber>(blocks * blocks + 2 * blocks); }
  // Where block (i, j) lands on the collector: blocks one after another, row by row.
  std::uint32_t gathered_address(std::uint32_t i, std::uint32_t j) const { return (i * blocks + j) * BLOCK_BYTES; }
};

// Depends only on n and salt, so each run sees the same operands. The elements are multiples of
// 1/8 from -2 to 2: a remainder of 0 gives -2, 20 gives 0.5 and 32 gives 2. Products are then
// multiples of 1/64 no larger than 4, and sums of a few hundred of them fit a float's 24-bit
// significand exactly. The bitwise comparison depends on this; finer or larger values would make
// it depend on rounding.
std::vector<float> random_matrix(std::uint32_t n, std::uint64_t salt) {
  std::vector<float> matrix(std::size_t{n} * n);
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    // The salt sits above bit 40, clear of the element index, so two salts never hash the same
    // input.
    matrix[i] = static_cast<float>(static_cast<int>(mix64(i ^ (salt << 40)) % 33U) - 16) / 8.0F;
  }
  return matrix;
}

// The host's GEMM, accumulated in double; exact for these inputs.
std::vector<float> host_gemm(const std::vector<float>& a, const std::vector<float>& b, std::uint32_t n) {
  std::vector<float> c(std::size_t{n} * n);
  for (std::uint32_t row = 0; row < n; ++row) {
    for (std::uint32_t column = 0; column < n; ++column) {
      double sum = 0;
      for (std::uint32_t k = 0; k < n; ++k) sum += double{a[row * n + k]} * double{b[k * n + column]};
      c[row * n + column] = static_cast<float>(sum);
    }
  }
  return c;
}

// The kernel is the same on every block tile; i and j reach only the metadata. What makes a tile
// compute its own block is which panels the first superstep sent to it. n is captured by value, so
// the vertex doesn't depend on the caller's variables.
Vertex make_block_vertex(TileNumber tile, std::uint32_t n, std::uint32_t i, std::uint32_t j) {
  return {.tile = tile,
          .kernel = "MatMulBlockF32",
          .run = [n](TileMemory& memory) -> VertexResult {
            std::vector<float> a(GEMM_BLOCK * n), b(std::size_t{n} * GEMM_BLOCK), c(BLOCK_ELEMENTS);
            if (auto loaded = memory.load<float>(A_PANEL_ADDRESS, a); !loaded) return std::unexpected(loaded.error());
            if (auto loaded = memory.load<float>(B_PANEL_ADDRESS, b); !loaded) return std::unexpected(loaded.error());
            // The A panel is 8 rows of n and the B panel n rows of 8, both row by row. With k in
            // the middle loop, one element of A is multiplied along a whole row of the B panel. c
            // starts as zeros from the vector constructor, which the += needs.
            for (std::uint32_t row = 0; row < GEMM_BLOCK; ++row) {
              for (std::uint32_t k = 0; k < n; ++k) {
                const float left = a[row * n + k];
                for (std::uint32_t column = 0; column < GEMM_BLOCK; ++column) {
                  c[row * GEMM_BLOCK + column] += left * b[k * GEMM_BLOCK + column];
                }
              }
            }
            if (auto stored = memory.store<float>(C_BLOCK_ADDRESS, c); !stored) return std::unexpected(stored.error());
            // One multiply and one add for each of the BLOCK_ELEMENTS * n inner steps; for n = 32
            // that is 2 * 64 * 32 = 4096.
            return std::uint64_t{2} * BLOCK_ELEMENTS * n;
          },
          .metadata = {{"block_row", fmt::format("{}", i)}, {"block_column", fmt::format("{}", j)}}};
}

// The panels travel in the first superstep's exchange so that they are in place when the second
// one computes. The second superstep's exchange carries the products away, so it relies on running
// after that superstep's compute phase.
Program gemm_program(const GemmTiles& tiles, std::uint32_t n) {
  Superstep distribute{.name = "distribute-operands"};
  Superstep multiply{.name = "multiply-blocks"};
  const std::uint32_t panel_bytes = GEMM_BLOCK * n * 4;
  for (std::uint32_t p = 0; p < tiles.blocks; ++p) {
    // Source address 0 must match where write_operands puts the panels.
    Transfer a_row{.source = tiles.a_panel_tile(p), .source_address = 0, .size = panel_bytes};
    Transfer b_column{.source = tiles.b_panel_tile(p), .source_address = 0, .size = panel_bytes};
    for (std::uint32_t q = 0; q < tiles.blocks; ++q) {
      // Panel p of A goes to every tile in block row p, and panel p of B to every tile in block
      // column p. With 4 blocks per side and p = 1, tile 17 sends A to tiles 4, 5, 6 and 7, and
      // tile 21 sends B to tiles 1, 5, 9 and 13. Tile 5 gets both and computes block (1, 1).
      a_row.destinations.push_back(TileDestination{tiles.block_tile(p, q), A_PANEL_ADDRESS});
      b_column.destinations.push_back(TileDestination{tiles.block_tile(q, p), B_PANEL_ADDRESS});
    }
    distribute.exchange.push_back(std::move(a_row));
    distribute.exchange.push_back(std::move(b_column));
  }
  for (std::uint32_t i = 0; i < tiles.blocks; ++i) {
    for (std::uint32_t j = 0; j < tiles.blocks; ++j) {
      multiply.compute.push_back(make_block_vertex(tiles.block_tile(i, j), n, i, j));
      // Each block has its own range on the collector, so the transfers don't overlap there.
      // Together they fill n * n * 4 bytes from address 0.
      multiply.exchange.push_back({.source = tiles.block_tile(i, j),
                                   .source_address = C_BLOCK_ADDRESS,
                                   .size = BLOCK_BYTES,
                                   .destinations = {TileDestination{tiles.collector(), tiles.gathered_address(i, j)}}});
    }
  }
  return {"blocked-gemm", {std::move(distribute), std::move(multiply)}};
}

std::expected<void, EmulatorError> write_operands(Card& card, const GemmTiles& tiles, const std::vector<float>& a,
                                                  const std::vector<float>& b, std::uint32_t n) {
  const std::size_t panel = std::size_t{GEMM_BLOCK} * n;
  // Eight columns of B are not contiguous in row-major storage, so they are packed here into the n
  // x 8 layout that the kernel indexes. For n = 32 and p = 1, the element at k = 2, column 3 moves
  // from b[75] to column_panel[19]. Every pass overwrites the whole buffer, so nothing is left
  // over from the previous panel.
  std::vector<float> column_panel(panel);
  for (std::uint32_t p = 0; p < tiles.blocks; ++p) {
    const auto a_rows = std::span(a).subspan(p * panel, panel);  // block row p is contiguous in A
    if (auto written = card.host_write(tiles.a_panel_tile(p), 0, std::as_bytes(a_rows)); !written) return written;
    for (std::uint32_t k = 0; k < n; ++k) {
      for (std::uint32_t column = 0; column < GEMM_BLOCK; ++column) {
        column_panel[k * GEMM_BLOCK + column] = b[k * n + p * GEMM_BLOCK + column];
      }
    }
    if (auto written = card.host_write(tiles.b_panel_tile(p), 0, std::as_bytes(std::span(column_panel))); !written) {
      return written;
    }
  }
  return {};
}

// Returns the first differing element in row order, or nullopt when the block matches. actual
// holds just this block, row by row, while expected is the whole matrix. tile, address and where
// serve only to describe the location.
std::optional<Mismatch> compare_block(std::span<const float> actual, const std::vector<float>& expected,
                                      std::uint32_t n, std::uint32_t i, std::uint32_t j, TileNumber tile,
                                      std::uint32_t address, std::string_view where) {
  for (std::uint32_t r = 0; r < GEMM_BLOCK; ++r) {
    for (std::uint32_t c = 0; c < GEMM_BLOCK; ++c) {
      const std::uint32_t row = i * GEMM_BLOCK + r, column = j * GEMM_BLOCK + c;
      const float want = expected[row * n + column];
      const float got = actual[r * GEMM_BLOCK + c];
      // Bits are compared so that a NaN or a zero of the wrong sign also counts as a difference.
      // Correct zeros agree, because the host and the kernel both add onto +0.
      if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got)) {
        return Mismatch{fmt::format("{} (C[{}][{}], block ({}, {}) {})",
                                    tile_location(tile, address + 4 * (r * GEMM_BLOCK + c)), row, column, i, j, where),
                        fmt::format("{}", want), fmt::format("{}", got)};
      }
    }
  }
  return std::nullopt;
}

// Looks at the product in two places: all of it on the collector, then one chosen block in the
// SRAM of the tile that computed it. A mismatch on the collector returns before that SRAM is read.
// The outer error means a read failed; the inner optional holds a mismatch.
std::expected<std::optional<Mismatch>, EmulatorError> check_result(Card& card, const GemmTiles& tiles,
                                                                   const GemmSettings& settings,
                                                                   const std::vector<float>& expected) {
  const std::uint32_t n = settings.dimension;
  std::vector<float> gathered(std::size_t{n} * n);
  if (auto read = card.host_read(tiles.collector(), 0, std::as_writable_bytes(std::span(gathered))); !read) {
    return std::unexpected(read.error());
  }
  for (std::uint32_t i = 0; i < tiles.blocks; ++i) {
    for (std::uint32_t j = 0; j < tiles.blocks; ++j) {
      // The collector holds C block by block, not in matrix row order. gathered_address is in
      // bytes, hence the division by 4: for n = 32, block (1, 2) starts at byte 1536, which is
      // element 384.
      const auto block = std::span(gathered).subspan(tiles.gathered_address(i, j) / 4, BLOCK_ELEMENTS);
      if (auto mismatch = compare_block(block, expected, n, i, j, tiles.collector(), tiles.gathered_address(i, j),
                                        "as gathered on the collector")) {
        return mismatch;
      }
    }
  }
  const std::uint32_t i = settings.check_block_row, j = settings.check_block_column;
  std::vector<float> in_sram(BLOCK_ELEMENTS);
  if (auto read = card.host_read(tiles.block_tile(i, j), C_BLOCK_ADDRESS, std::as_writable_bytes(std::span(in_sram)));
      !read) {
    return std::unexpected(read.error());
  }
  return compare_block(in_sram, expected, n, i, j, tiles.block_tile(i, j), C_BLOCK_ADDRESS, "in its tile's SRAM");
}

std::expected<std::uint32_t, SettingError> read_dimension(const Environment& environment) {
  const auto value = environment.get(GEMM_DIMENSION_VARIABLE);
  if (!value) return GEMM_DEFAULT_DIMENSION;
  // The parser gets the widest possible maximum so that a number that is merely too large reaches
  // the check below, whose message gives the whole rule. Only a value beyond 64 bits gets the
  // parser's own size message.
  auto number = parse_decimal(GEMM_DIMENSION_VARIABLE, *value, std::numeric_limits<std::uint64_t>::max());
  if (!number) return std::unexpected(number.error());
  if (*number < GEMM_BLOCK || *number > GEMM_MAX_DIMENSION || *number % GEMM_BLOCK != 0) {
    return std::unexpected(SettingError::invalid(
        GEMM_DIMENSION_VARIABLE, *value,
        fmt::format("must be a multiple of {} from {} to {}", GEMM_BLOCK, GEMM_BLOCK, GEMM_MAX_DIMENSION)));
  }
  return static_cast<std::uint32_t>(*number);
}

// Needs settings.dimension to be set already, since the range of valid blocks comes from it:
// dimension 32 allows 0 to 3 for each part. An unset variable leaves the block already in
// settings.
std::expected<void, SettingError> read_check_block(const Environment& environment, GemmSettings& settings) {
  const auto value = environment.get(GEMM_SRAM_CHECK_BLOCK_VARIABLE);
  if (!value) return {};
  // Only the first comma splits the value. For "1,2,3" the column part is "2,3", which the decimal
  // parser refuses, as it does a space after the comma.
  const std::size_t comma = value->find(',');
  if (comma == std::string::npos) {
    return std::unexpected(
        SettingError::invalid(GEMM_SRAM_CHECK_BLOCK_VARIABLE, *value, "is not two decimal numbers joined by \",\""));
  }
  const std::uint32_t blocks = settings.dimension / GEMM_BLOCK;
  std::uint32_t* targets[] = {&settings.check_block_row, &settings.check_block_column};
  const std::string_view parts[] = {std::string_view(*value).substr(0, comma),
                                    std::string_view(*value).substr(comma + 1)};
  const char* names[] = {"row", "column"};
  // The row is stored before the column is parsed, so an error in the column leaves settings half
  // updated. The caller drops settings on error.
  for (int k = 0; k < 2; ++k) {
    auto number = decimal_or_problem(parts[k], std::numeric_limits<std::uint64_t>::max());
    if (!number) {
      return std::unexpected(SettingError::invalid(
          GEMM_SRAM_CHECK_BLOCK_VARIABLE, *value,
          fmt::format("the block {} {} {}", names[k], zelk_text::quoted(parts[k], zelk_text::QuoteStyle::Bytes),
                      number.error())));
    }
    if (*number >= blocks) {
      return std::unexpected(SettingError::invalid(
          GEMM_SRAM_CHECK_BLOCK_VARIABLE, *value,
          fmt::format("block {} {} is outside the {} x {} blocks of a {} x {} GEMM ({}={})", names[k], *number, blocks,
                      blocks, settings.dimension, settings.dimension, GEMM_DIMENSION_VARIABLE, settings.dimension)));
    }
    *targets[k] = static_cast<std::uint32_t>(*number);
  }
  return {};
}

}  // namespace

std::expected<GemmSettings, SettingError> read_gemm_settings(const Environment& environment) {
  GemmSettings settings;
  // The dimension must be read before the check block, which is validated against it.
  auto dimension = read_dimension(environment);
  if (!dimension) return std::unexpected(dimension.error());
  settings.dimension = *dimension;
  if (auto block = read_check_block(environment, settings); !block) return std::unexpected(block.error());

  const auto path = environment.get(PROFILE_OUTPUT_VARIABLE);
  if (!path) {
    return std::unexpected(SettingError::other(
        fmt::format("{} is not set; it must name the file to write the cycle profile to", PROFILE_OUTPUT_VARIABLE)));
  }
  if (path->empty()) {
    return std::unexpected(SettingError::invalid(PROFILE_OUTPUT_VARIABLE, *path,
                                                 "is empty; it must name the file to write the cycle profile to"));
  }
  settings.profile_path = *path;

  auto jitter = read_host_write_jitter(environment);
  if (!jitter) return std::unexpected(jitter.error());
  settings.jitter = *jitter;
  return settings;
}

// Writes the operands, runs the program, optionally damages the result, checks it, and then writes
// the profile. The faults change what happens after the run, never the multiplication itself.
WorkloadResult run_blocked_gemm(Card& card, const GemmSettings& settings, const GemmFaults& faults) {
  const std::uint32_t n = settings.dimension;
  const GemmTiles tiles{n / GEMM_BLOCK};
  const std::vector<float> a = random_matrix(n, 'A');
  const std::vector<float> b = random_matrix(n, 'B');
  // The program only copies and multiplies what is already on the panel tiles, so the operands
  // must be written before it runs.
  if (auto written = write_operands(card, tiles, a, b, n); !written) return std::unexpected(written.error());
  if (auto ran = card.run(gemm_program(tiles, n)); !ran) return std::unexpected(ran.error());
  if (faults.corrupt) {
    // A byte in the middle of C, where only a full comparison finds it.
    const std::uint32_t middle = tiles.gathered_address(tiles.blocks / 2, tiles.blocks / 2) + 4 * 27 + 2;
    if (auto flipped = card.flip_byte(tiles.collector(), middle); !flipped) return std::unexpected(flipped.error());
  }

  auto mismatch = check_result(card, tiles, settings, host_gemm(a, b, n));
  // This tests for a failed read only. A product that differs is carried on to the outcome, so the
  // profile is still written for it.
  if (!mismatch) return std::unexpected(mismatch.error());

  std::string summary = fmt::format(
      "blocked GEMM {}x{}x{} in {}x{} blocks on {} tiles, {} cycles at {} Hz; block ({}, {}) checked in tile {}'s SRAM",
      n, n, n, GEMM_BLOCK, GEMM_BLOCK, tiles.blocks * tiles.blocks, card.cycle(), CLOCK_HZ, settings.check_block_row,
      settings.check_block_column, tiles.block_tile(settings.check_block_row, settings.check_block_column));
  if (faults.skip_profile) {
    summary += "; no profile written, as ZELK_EMULATOR_FAULT asks";
  } else {
    const ProfileWriteOptions options{
        .omitted_kind = faults.profile_without,
        .cycle_factor_thousandths = faults.cycle_factor_thousandths.value_or(SLOW_FACTOR_UNCHANGED)};
    // A profile that can't be written turns the whole run into an error and no outcome is
    // returned.
    auto profile = write_profile_file(card.timeline(), options, settings.profile_path);
    if (!profile) return std::unexpected(profile.error());
    summary +=
        fmt::format("; profile of {} tiles and {} samples written to {}", profile->tile_count, profile->sample_count,
                    zelk_text::quoted(settings.profile_path, zelk_text::QuoteStyle::Bytes));
    if (faults.cycle_factor_thousandths) {
      summary += fmt::format(", every cycle count in it multiplied by {}, as ZELK_EMULATOR_FAULT asks",
                             decimal_fraction_text(*faults.cycle_factor_thousandths, SLOW_FACTOR_DIGITS));
    }
  }
  return WorkloadOutcome{std::move(summary), std::move(*mismatch)};
}

}  // namespace zelk_emulator
