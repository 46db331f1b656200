/*
 * Adds two float tensors on every tile of the card, with each tensor scattered in segments over
 * the SRAM arenas, and checks the sums bit for bit. One layout is planned and used for all tiles.
 * The host writes a and b segment by segment, a single superstep gathers them, adds and scatters
 * c, and the host reads c back through the same segment list. The order of that list is the order
 * of the elements, so all who touch a tensor must walk it the same way.
 */
#include "graph_program_set.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "graph_common.h"
#include "zelk/emulator/workloads/data_pattern.h"
#include "zelk/emulator/workloads/segmented_allocation.h"

namespace zelk_emulator::graph {
namespace {

constexpr std::uint32_t ELEMENTS = 240;
constexpr std::uint32_t TENSOR_BYTES = ELEMENTS * 4;

// The compiler's layout, the same on every tile: three tensors with different
// segment sizes and starting arenas, so their segment boundaries never line up.
struct AddLayout {
  SegmentedTensor a, b, c;
};

// A single allocator places all three tensors; separate ones would not know about each other's
// segments. TENSOR_BYTES is 960, which is ten segments of 96 bytes or six of 160, but not a whole
// number of 128.
std::expected<AddLayout, EmulatorError> plan_layout() {
  SegmentedAllocator allocator;
  auto a = allocator.allocate(TENSOR_BYTES, 96, 0);
  if (!a) return std::unexpected(a.error());
  auto b = allocator.allocate(TENSOR_BYTES, 128, 1);
  if (!b) return std::unexpected(b.error());
  auto c = allocator.allocate(TENSOR_BYTES, 160, 2);
  if (!c) return std::unexpected(c.error());
  return AddLayout{std::move(*a), std::move(*b), std::move(*c)};
}

// Multiples of 1/8 in [-2, 2]: every sum is exact in binary32, so the check can
// demand equal bits.
std::vector<float> input(TileNumber tile, std::uint64_t salt) {
  std::vector<float> values(ELEMENTS);
  for (std::uint32_t i = 0; i < ELEMENTS; ++i) {
    // The element index, the tile number and the salt occupy separate bit ranges, so tiles and
    // tensors get different hash inputs. A remainder of 20 gives step 4 and the value 0.5. The
    // same tile and salt always give the same values, which check_tile relies on.
    const auto step = static_cast<int>(mix64((std::uint64_t{tile} << 20) ^ (salt << 48) ^ i) % 33U) - 16;
    values[i] = static_cast<float>(step) / 8.0F;
  }
  return values;
}

std::expected<void, EmulatorError> write_tensor(Card& card, TileNumber tile, const SegmentedTensor& tensor,
                                                const std::vector<float>& values) {
  const auto bytes = std::as_bytes(std::span(values));
  std::size_t offset = 0;
  // offset follows the tensor's logical bytes while segment.address jumps between arenas. The
  // segment sizes must not add up to more than the values hold, or subspan would run past the end.
  for (const TensorSegment& segment : tensor.segments) {
    if (auto written = card.host_write(tile, segment.address, bytes.subspan(offset, segment.bytes)); !written) {
      return written;
    }
    offset += segment.bytes;
  }
  return {};
}

// The vertex keeps a reference to layout, not a copy, so the layout must outlive the run of any
// program that holds this vertex.
Vertex make_add_vertex(TileNumber tile, const AddLayout& layout) {
  return {.tile = tile,
          .kernel = "SegmentedAddF32",
          .run = [&layout](TileMemory& memory) -> VertexResult {
            std::vector<float> a(ELEMENTS), b(ELEMENTS), c(ELEMENTS);
            // The segment boundaries of a, b and c fall at different elements, so the inputs are
            // first gathered into contiguous buffers, where one index fits all three.
            if (auto got = gather_tensor(memory, layout.a, std::as_writable_bytes(std::span(a))); !got) {
              return std::unexpected(got.error());
            }
            if (auto got = gather_tensor(memory, layout.b, std::as_writable_bytes(std::span(b))); !got) {
              return std::unexpected(got.error());
            }
            for (std::uint32_t i = 0; i < ELEMENTS; ++i) c[i] = a[i] + b[i];
            if (auto put = scatter_tensor(memory, layout.c, std::as_bytes(std::span(c))); !put) {
              return std::unexpected(put.error());
            }
            return ELEMENTS;
          },
          .metadata = {{"elements", fmt::format("{}", ELEMENTS)}}};
}

// Reads c back segment by segment and compares it with a + b computed here.
std::expected<std::optional<Mismatch>, EmulatorError> check_tile(Card& card, TileNumber tile, const AddLayout& layout) {
  // The inputs are generated again from the tile and salt, so the expected sums don't depend on
  // what the card holds.
  const std::vector<float> a = input(tile, 'a');
  const std::vector<float> b = input(tile, 'b');
  // Counts through the whole tensor and is not reset at a segment boundary, unlike k, which gives
  // the address within the segment.
  std::uint32_t element = 0;
  for (const TensorSegment& segment : layout.c.segments) {
    // Segment sizes must be multiples of 4, so that no float is split between two segments.
    std::vector<float> actual(segment.bytes / 4);
    if (auto read = card.host_read(tile, segment.address, std::as_writable_bytes(std::span(actual))); !read) {
      return std::unexpected(read.error());
    }
    for (std::uint32_t k = 0; k < actual.size(); ++k, ++element) {
      const float expected = a[element] + b[element];
      if (std::bit_cast<std::uint32_t>(expected) != std::bit_cast<std::uint32_t>(actual[k])) {
        return Mismatch{fmt::format("{} (c[{}] = a[{}] + b[{}])", tile_location(tile, segment.address + 4 * k), element,
                                    element, element),
                        fmt::format("{}", expected), fmt::format("{}", actual[k])};
      }
    }
  }
  return std::optional<Mismatch>{};
}

}  // namespace

// Loads the inputs of all tiles before the single run, then checks every tile until one differs.
// layout is a local that lives past card.run, as the vertices require.
WorkloadResult run_compiler_segmented_add(Card& card, bool corrupt) {
  auto layout = plan_layout();
  if (!layout) return std::unexpected(layout.error());
  Superstep add{.name = "add"};
  add.compute.reserve(TILE_COUNT);
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    if (auto written = write_tensor(card, tile, layout->a, input(tile, 'a')); !written) {
      return std::unexpected(written.error());
    }
    if (auto written = write_tensor(card, tile, layout->b, input(tile, 'b')); !written) {
      return std::unexpected(written.error());
    }
    add.compute.push_back(make_add_vertex(tile, *layout));
  }
  const Program program{"compiler-segmented-add", {std::move(add)}};
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    // Flips the fourth byte of the first float in c's last segment on the last tile, so the check
    // must get through all the other tiles to find it.
    if (auto flipped = card.flip_byte(TILE_COUNT - 1, layout->c.segments.back().address + 3); !flipped) {
      return std::unexpected(flipped.error());
    }
  }

  WorkloadOutcome outcome{fmt::format("compiler-segmented-add: c = a + b of {} floats on each of {} tiles, a, b and c "
                                      "in {}, {} and {} segments over {} SRAM arenas, {} cycles",
                                      ELEMENTS, TILE_COUNT, layout->a.segments.size(), layout->b.segments.size(),
                                      layout->c.segments.size(), SRAM_ARENA_COUNT, card.cycle()),
                          std::nullopt};
  // Assigning the result of a matching tile leaves the mismatch empty, and the loop goes on; the
  // first tile that differs ends it.
  for (TileNumber tile = 0; tile < TILE_COUNT && !outcome.mismatch; ++tile) {
    auto mismatch = check_tile(card, tile, *layout);
    if (!mismatch) return std::unexpected(mismatch.error());
    outcome.mismatch = std::move(*mismatch);
  }
  return outcome;
}

}  // namespace zelk_emulator::graph
