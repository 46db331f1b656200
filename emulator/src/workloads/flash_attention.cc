/*
 * Runs half-precision attention for a list of shapes on the emulated card and holds each output
 * element against a double-precision reference. Every (batch, head) pair becomes a Head with its
 * own random inputs, one head tile for keys and values, and a query tile for each block of
 * queries. All heads run in one program: keys and values are broadcast to the query tiles, which
 * then compute with flash_attention_rows. The outputs stay on the query tiles, where the check
 * reads them head by head and stops at the first one outside the tolerance.
 */
#include "zelk/emulator/workloads/flash_attention.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelk/text/wyrand.h"

namespace zelk_emulator {
namespace {

// Per query tile; the largest shape needs 4 KiB of queries and 20 KiB each of
// keys, values and outputs.
constexpr std::uint32_t QUERY_ADDRESS = 0x0;
// One block's queries must fit in the 4096 bytes below this address. Keys and values each have
// 0x6000 = 24576 bytes, or 12288 halves, before the next region starts; a larger sequence x
// head_dim would run into it.
constexpr std::uint32_t KEY_ADDRESS = 0x1000;
constexpr std::uint32_t VALUE_ADDRESS = 0x7000;
constexpr std::uint32_t OUTPUT_ADDRESS = 0xd000;
// Per head tile, where the host puts one head's keys and values.
constexpr std::uint32_t HEAD_KEY_ADDRESS = 0x0;
// Leaves 32768 bytes, or 16384 halves, for the head's keys.
constexpr std::uint32_t HEAD_VALUE_ADDRESS = 0x8000;

// Each call moves the shared generator on by count draws, so the order of the calls decides the
// data. The values are already rounded to half here, and the reference starts from the same
// halves, so input rounding adds nothing to the measured error.
std::vector<Half> random_halves(zelk_text::Wyrand& rng, std::size_t count, float scale) {
  std::vector<Half> values(count);
  for (Half& value : values) value = float_to_half(scale * rng.signed_unit());
  return values;
}

// One (batch, head) of one shape: its inputs, its head tile and its query tiles.
struct Head {
  std::uint32_t shape, batch, head;
  std::uint32_t sequence, head_dim;
  std::vector<Half> queries, keys, values;  // sequence x head_dim each
  TileNumber head_tile;
  std::vector<TileNumber> query_tiles{};  // query block q on query_tiles[q]

  // The last block may be short: with a query block of 16, a sequence of 40 gives 16, 16 and 8
  // rows. block must be below the number of query tiles, because past the end the unsigned
  // subtraction would wrap and the result would be a full block.
  std::uint32_t rows_of(std::uint32_t block) const {
    return std::min(ATTENTION_QUERY_BLOCK, sequence - block * ATTENTION_QUERY_BLOCK);
  }
  std::span<const Half> block_queries(std::uint32_t block) const {
    return std::span(queries).subspan(std::size_t{block} * ATTENTION_QUERY_BLOCK * head_dim,
                                      std::size_t{rows_of(block)} * head_dim);
  }
};

// Lays out all heads of all shapes on separate tiles. The seed is fixed, so the same shapes get
// the same inputs on each run.
std::vector<Head> plan_heads(std::span<const AttentionShape> shapes) {
  std::vector<Head> heads;
  zelk_text::Wyrand rng(0xf1a5'4a77'e000'0016ULL);
  // Query tiles are handed out upwards from 0 and head tiles downwards from the last tile. The two
  // ranges must not meet, so the query blocks and heads of all shapes together must not exceed
  // TILE_COUNT.
  std::uint32_t next_query_tile = 0;
  std::uint32_t next_head_tile = TILE_COUNT - 1;
  for (std::uint32_t s = 0; s < shapes.size(); ++s) {
    const AttentionShape& shape = shapes[s];
    const std::size_t elements = std::size_t{shape.sequence} * shape.head_dim;
    for (std::uint32_t b = 0; b < shape.batch; ++b) {
      for (std::uint32_t h = 0; h < shape.heads; ++h) {
        // Braced initializers are evaluated in order, so queries draw from the generator first,
        // then keys, then values. Reordering these fields, or the loops around them, changes the
        // data of every later head.
        Head head{.shape = s,
                  .batch = b,
                  .head = h,
                  .sequence = shape.sequence,
                  .head_dim = shape.head_dim,
                  .queries = random_halves(rng, elements, 2.0F),
                  .keys = random_halves(rng, elements, 2.0F),
                  .values = random_halves(rng, elements, 1.0F),
                  .head_tile = static_cast<TileNumber>(next_head_tile--)};
        // Rounds up so that a partial block gets a tile too: with a query block of 16, a sequence
        // of 40 needs (40 + 15) / 16 = 3.
        const std::uint32_t blocks = (shape.sequence + ATTENTION_QUERY_BLOCK - 1) / ATTENTION_QUERY_BLOCK;
        for (std::uint32_t q = 0; q < blocks; ++q)
          head.query_tiles.push_back(static_cast<TileNumber>(next_query_tile++));
        heads.push_back(std::move(head));
      }
    }
  }
  return heads;
}

// A query tile holds only its own rows of queries but the head's full keys and values, since each
// row attends over the whole sequence. The sizes are captured by value, so the vertex keeps no
// reference to the Head.
Vertex make_attention_vertex(TileNumber tile, std::uint32_t rows, std::uint32_t sequence, std::uint32_t head_dim) {
  return {.tile = tile,
          .kernel = "FlashAttentionF16",
          .run = [=](TileMemory& memory) -> VertexResult {
            std::vector<Half> queries(std::size_t{rows} * head_dim), keys(std::size_t{sequence} * head_dim),
                values(std::size_t{sequence} * head_dim);
            if (auto loaded = memory.load<Half>(QUERY_ADDRESS, queries); !loaded)
              return std::unexpected(loaded.error());
            if (auto loaded = memory.load<Half>(KEY_ADDRESS, keys); !loaded) return std::unexpected(loaded.error());
            if (auto loaded = memory.load<Half>(VALUE_ADDRESS, values); !loaded) return std::unexpected(loaded.error());
            const std::vector<Half> output = flash_attention_rows(queries, keys, values, head_dim, ATTENTION_KEY_BLOCK);
            if (auto stored = memory.store<Half>(OUTPUT_ADDRESS, output); !stored)
              return std::unexpected(stored.error());
            // Two multiply-adds per score and output element, one exponential per score.
            return std::uint64_t{rows} * sequence * (4ULL * head_dim + 1);
          },
          .metadata = {{"rows", fmt::format("{}", rows)},
                       {"sequence", fmt::format("{}", sequence)},
                       {"head_dim", fmt::format("{}", head_dim)}}};
}

Program attention_program(const std::vector<Head>& heads) {
  Superstep broadcast{.name = "broadcast-keys-values"};
  Superstep attend{.name = "attention"};
  for (const Head& head : heads) {
    // The same size serves both transfers because keys and values have the same sequence x
    // head_dim shape.
    const auto bytes = static_cast<std::uint32_t>(head.keys.size() * sizeof(Half));
    Transfer keys{.source = head.head_tile, .source_address = HEAD_KEY_ADDRESS, .size = bytes};
    Transfer values{.source = head.head_tile, .source_address = HEAD_VALUE_ADDRESS, .size = bytes};
    for (std::uint32_t q = 0; q < head.query_tiles.size(); ++q) {
      // One transfer reaches all query tiles of the head. It belongs to the earlier superstep, so
      // the data is there before any attention vertex loads it.
      keys.destinations.push_back(TileDestination{head.query_tiles[q], KEY_ADDRESS});
      values.destinations.push_back(TileDestination{head.query_tiles[q], VALUE_ADDRESS});
      attend.compute.push_back(
          make_attention_vertex(head.query_tiles[q], head.rows_of(q), head.sequence, head.head_dim));
    }
    broadcast.exchange.push_back(std::move(keys));
    broadcast.exchange.push_back(std::move(values));
  }
  return {"flash-attention-f16", {std::move(broadcast), std::move(attend)}};
}

// Keys and values are written once for each head and left for the program to spread. Queries go
// straight to the query tiles, because no two tiles need the same rows.
std::expected<void, EmulatorError> write_inputs(Card& card, const std::vector<Head>& heads) {
  for (const Head& head : heads) {
    if (auto w = card.host_write(head.head_tile, HEAD_KEY_ADDRESS, std::as_bytes(std::span(head.keys))); !w) return w;
    if (auto w = card.host_write(head.head_tile, HEAD_VALUE_ADDRESS, std::as_bytes(std::span(head.values))); !w) {
      return w;
    }
    for (std::uint32_t q = 0; q < head.query_tiles.size(); ++q) {
      if (auto w = card.host_write(head.query_tiles[q], QUERY_ADDRESS, std::as_bytes(head.block_queries(q))); !w) {
        return w;
      }
    }
  }
  return {};
}

// Recomputes the head on the host and compares it with what each query tile holds. largest_error
// is carried from head to head by the caller and grows only with elements that pass; a failing
// element's error appears in the mismatch instead.
std::expected<std::optional<Mismatch>, EmulatorError> check_head(Card& card, const Head& head, double& largest_error) {
  const std::vector<double> expected = reference_attention(head.queries, head.keys, head.values, head.head_dim);
  for (std::uint32_t q = 0; q < head.query_tiles.size(); ++q) {
    std::vector<Half> output(std::size_t{head.rows_of(q)} * head.head_dim);
    if (auto read = card.host_read(head.query_tiles[q], OUTPUT_ADDRESS, std::as_writable_bytes(std::span(output)));
        !read) {
      return std::unexpected(read.error());
    }
    for (std::size_t e = 0; e < output.size(); ++e) {
      const double actual = half_to_float(output[e]);
      // e counts from the start of this tile's block, so the rows of earlier blocks are added.
      // With a query block of 16 and head_dim 64, q = 2 and e = 70 give expected[2118], which is
      // row 33, column 6.
      const double want = expected[q * ATTENTION_QUERY_BLOCK * head.head_dim + e];
      const double error = std::fabs(actual - want);
      // Written as a negated <= because comparisons with NaN are false: error >
      // ATTENTION_TOLERANCE would let a NaN pass.
      if (!std::isfinite(actual) || !(error <= ATTENTION_TOLERANCE)) {
        const std::size_t row = q * ATTENTION_QUERY_BLOCK + e / head.head_dim;
        return Mismatch{fmt::format("{} (shape {}, batch {}, head {}, output row {} column {}; tolerance {})",
                                    tile_location(head.query_tiles[q], OUTPUT_ADDRESS + 2 * e), head.shape, head.batch,
                                    head.head, row, e % head.head_dim, ATTENTION_TOLERANCE),
                        fmt::format("{:.6f}", want),
                        fmt::format("{:.6f} (fp16 {:#06x}, error {:.3g})", actual, output[e], error)};
      }
      largest_error = std::max(largest_error, error);
    }
  }
  return std::optional<Mismatch>{};
}

}  // namespace

// Computes softmax(q * k / sqrt(head_dim)) * v for each query row while holding only key_block
// scores at a time. After each block of keys, running_sum and accumulator are the sums of the
// weights and of the weighted values so far, both relative to running_max. head_dim and key_block
// must not be zero, and at least one key is needed, or the final division is 0 / 0. Arithmetic is
// in float; only the finished row is rounded to half.
std::vector<Half> flash_attention_rows(std::span<const Half> queries, std::span<const Half> keys,
                                       std::span<const Half> values, std::uint32_t head_dim, std::uint32_t key_block) {
  const std::size_t rows = queries.size() / head_dim;
  const std::size_t sequence = keys.size() / head_dim;
  const float scale = 1.0F / std::sqrt(static_cast<float>(head_dim));
  auto widen = [](std::span<const Half> in) {
    std::vector<float> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), half_to_float);
    return out;
  };
  const std::vector<float> q = widen(queries), k = widen(keys), v = widen(values);

  std::vector<Half> output(rows * head_dim);
  std::vector<float> accumulator(head_dim), scores(key_block);
  for (std::size_t r = 0; r < rows; ++r) {
    float running_max = -std::numeric_limits<float>::infinity();
    float running_sum = 0.0F;
    std::fill(accumulator.begin(), accumulator.end(), 0.0F);
    for (std::size_t first = 0; first < sequence; first += key_block) {
      // The last block may be short. Entries of scores past count are left from the block before
      // and must not be read.
      const std::size_t count = std::min<std::size_t>(key_block, sequence - first);
      float block_max = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < count; ++j) {
        float dot = 0.0F;
        for (std::size_t c = 0; c < head_dim; ++c) dot += q[r * head_dim + c] * k[(first + j) * head_dim + c];
        scores[j] = dot * scale;
        block_max = std::max(block_max, scores[j]);
      }
      // When a block raises the maximum, the old sums are scaled to the new one. For scores 1 and
      // 2, then 3 in a second block: the first leaves a sum of 0.3679 + 1 = 1.3679; the second
      // scales it by exp(2 - 3) to 0.5032 and adds 1, giving 1.5032, the same as exp(-2) + exp(-1)
      // + 1 taken in one go. If the maximum stays, the factor is 1.
      const float new_max = std::max(running_max, block_max);
      // exp(-inf) is 0: the first block starts from an empty sum and accumulator.
      const float rescale = std::exp(running_max - new_max);
      running_sum *= rescale;
      for (float& value : accumulator) value *= rescale;
      for (std::size_t j = 0; j < count; ++j) {
        // new_max is at least as large as every score so far, so the exponent is never positive
        // and the weight can't overflow.
        const float p = std::exp(scores[j] - new_max);
        running_sum += p;
        for (std::size_t c = 0; c < head_dim; ++c) accumulator[c] += p * v[(first + j) * head_dim + c];
      }
      running_max = new_max;
    }
    for (std::size_t c = 0; c < head_dim; ++c) output[r * head_dim + c] = float_to_half(accumulator[c] / running_sum);
  }
  return output;
}

// Computes the same attention the direct way, in double: all scores of a row first, then the
// softmax, then the weighted sum. It shares none of the blockwise rescaling, so a mistake there
// shows up as a difference. At least one key is required, because the maximum of an empty row is
// dereferenced.
std::vector<double> reference_attention(std::span<const Half> queries, std::span<const Half> keys,
                                        std::span<const Half> values, std::uint32_t head_dim) {
  const std::size_t rows = queries.size() / head_dim;
  const std::size_t sequence = keys.size() / head_dim;
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  // Widened once: the loops below read every input many times.
  auto widen = [](std::span<const Half> in) {
    std::vector<double> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), [](Half value) { return double{half_to_float(value)}; });
    return out;
  };
  const std::vector<double> q = widen(queries), k = widen(keys), v = widen(values);
  std::vector<double> output(rows * head_dim, 0.0);
  std::vector<double> weights(sequence);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < sequence; ++j) {
      double dot = 0.0;
      for (std::size_t c = 0; c < head_dim; ++c) dot += q[r * head_dim + c] * k[j * head_dim + c];
      weights[j] = dot * scale;
    }
    const double largest = *std::max_element(weights.begin(), weights.end());
    double total = 0.0;
    for (double& w : weights) {
      // Subtracting the largest score keeps exp at or below 1. It scales every weight by the same
      // factor, which dividing by total cancels.
      w = std::exp(w - largest);
      total += w;
    }
    for (std::size_t j = 0; j < sequence; ++j) {
      for (std::size_t c = 0; c < head_dim; ++c) {
        output[r * head_dim + c] += weights[j] / total * v[j * head_dim + c];
      }
    }
  }
  return output;
}

// Plans, writes, runs and then checks, in that order. With corrupt set there must be at least one
// head, since the damage goes to the last one.
WorkloadResult run_flash_attention(Card& card, std::span<const AttentionShape> shapes, bool corrupt) {
  const std::vector<Head> heads = plan_heads(shapes);
  if (auto written = write_inputs(card, heads); !written) return std::unexpected(written.error());
  if (auto ran = card.run(attention_program(heads)); !ran) return std::unexpected(ran.error());
  // Done after the run, so the program can't overwrite it. It hits the last query tile of the last
  // head, so the check finds it only if it gets through all the others.
  if (corrupt) {
    // The high byte of one output: sign and exponent, so the value moves far.
    if (auto flipped = card.flip_byte(heads.back().query_tiles.back(), OUTPUT_ADDRESS + 1); !flipped) {
      return std::unexpected(flipped.error());
    }
  }

  std::size_t tiles = 0;
  std::string shape_list;
  for (const AttentionShape& shape : shapes) {
    shape_list += fmt::format("{}{}x{}x{}x{}", shape_list.empty() ? "" : ", ", shape.batch, shape.heads, shape.sequence,
                              shape.head_dim);
  }
  // Each head uses its query tiles and one head tile.
  for (const Head& head : heads) tiles += head.query_tiles.size() + 1;
  double largest_error = 0.0;
  WorkloadOutcome outcome{"", std::nullopt};
  for (const Head& head : heads) {
    auto mismatch = check_head(card, head, largest_error);
    if (!mismatch) return std::unexpected(mismatch.error());
    // After a mismatch the remaining heads are not checked, so the largest error in the summary
    // covers only the elements that passed before it.
    if (*mismatch) {
      outcome.mismatch = std::move(*mismatch);
      break;
    }
  }
  outcome.summary = fmt::format(
      "FP16 FlashAttention for batch x heads x sequence x head_dim {} on {} tiles, {} cycles; largest error {:.3g} "
      "(tolerance {})",
      shape_list, tiles, card.cycle(), largest_error, ATTENTION_TOLERANCE);
  return outcome;
}

}  // namespace zelk_emulator
