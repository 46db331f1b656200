/*
 * Decides whether the transfers of one exchange phase can run in any order with the same result. A
 * first pass checks the ranges of each transfer and records its reads and writes as accesses; a
 * second sorts them and sweeps once over them to find a byte written twice, or both read and
 * written. Overlapping reads are allowed. It returns the first error it meets and touches no
 * memory, so the caller can still drop the step.
 */
#include "zelk/emulator/exchange_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "zelk/emulator/card_geometry.h"

namespace zelk_emulator {
namespace {

// The host buffer takes part in the overlap checks as one more "tile".
constexpr std::uint32_t HOST_SIDE = std::numeric_limits<std::uint32_t>::max();

// One byte range read or written by a transfer. The bounds are 64 bits wide, so a 32-bit address
// plus a size does not wrap.
struct Access {
  std::uint32_t owner;  // a tile number, or HOST_SIDE
  std::uint64_t start;
  std::uint64_t end;  // one past the last byte
  bool write;
  std::size_t transfer;
};

// Names the bytes both accesses share, with the last one included: 0 to 64 and 32 to 96 give
// 0x20..0x3f on a tile. The two must have the same owner and overlap, otherwise `last` would fall
// before `first`.
std::string describe_bytes(const Access& a, const Access& b) {
  const std::uint64_t first = std::max(a.start, b.start);
  const std::uint64_t last = std::min(a.end, b.end) - 1;
  if (a.owner == HOST_SIDE) {
    return fmt::format("host buffer bytes {}..{}", first, last);
  }
  return fmt::format("tile {} bytes {:#x}..{:#x}", a.owner, first, last);
}

// At least one of the two must be a write. "Earlier" means earlier in address order, so the
// transfer numbers are sorted again for the message. Both can be the same number when a transfer
// overlaps itself.
EmulatorError conflict(const Access& earlier, const Access& later) {
  const std::size_t first = std::min(earlier.transfer, later.transfer);
  const std::size_t second = std::max(earlier.transfer, later.transfer);
  if (earlier.write && later.write) {
    return EmulatorError::exchange_conflict(
        fmt::format("{} are written twice in one exchange phase (transfers {} and {})", describe_bytes(earlier, later),
                    first, second));
  }
  const Access& reader = earlier.write ? later : earlier;
  const Access& writer = earlier.write ? earlier : later;
  return EmulatorError::exchange_conflict(
      fmt::format("{} are read by transfer {} and written by transfer {} in one exchange phase",
                  describe_bytes(earlier, later), reader.transfer, writer.transfer));
}

std::expected<void, EmulatorError> check_tile_range(TileNumber tile, std::uint64_t address, std::uint64_t size) {
  if (tile >= TILE_COUNT) return std::unexpected(EmulatorError::no_such_tile(tile));
  // Comparing against the space left avoids a sum that could wrap. The first test has to come
  // first, or the subtraction would wrap for an address past the end.
  if (address > TILE_SRAM_BYTES || size > TILE_SRAM_BYTES - address) {
    return std::unexpected(EmulatorError::out_of_bounds(tile, address, size));
  }
  return {};
}

}  // namespace

std::expected<void, EmulatorError> validate_exchange(std::span<const Transfer> transfers,
                                                     std::uint64_t host_buffer_bytes) {
  std::vector<Access> accesses;
  // Room for one source and one destination per transfer; more destinations just make the vector
  // grow.
  accesses.reserve(transfers.size() * 2);
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const Transfer& transfer = transfers[index];
    auto where = [&] { return fmt::format("transfer {}", index); };
    if (transfer.size == 0) return std::unexpected(EmulatorError::empty_transfer(where() + " moves 0 bytes"));
    if (transfer.destinations.empty()) {
      return std::unexpected(EmulatorError::empty_transfer(where() + " has no destination"));
    }
    if (auto ok = check_tile_range(transfer.source, transfer.source_address, transfer.size); !ok) {
      return std::unexpected(ok.error().with_context(where() + " source"));
    }
    // The source is a single read, however many destinations follow.
    accesses.push_back({transfer.source, transfer.source_address,
                        std::uint64_t{transfer.source_address} + transfer.size, false, index});
    for (const Destination& destination : transfer.destinations) {
      if (const auto* tile = std::get_if<TileDestination>(&destination)) {
        if (auto ok = check_tile_range(tile->tile, tile->address, transfer.size); !ok) {
          return std::unexpected(ok.error().with_context(where() + " destination"));
        }
        accesses.push_back({tile->tile, tile->address, std::uint64_t{tile->address} + transfer.size, true, index});
      } else {
        const auto& host = std::get<HostDestination>(destination);
        // Same order of tests as for a tile, so a large offset cannot wrap the subtraction.
        if (host.offset > host_buffer_bytes || transfer.size > host_buffer_bytes - host.offset) {
          return std::unexpected(EmulatorError::host_out_of_bounds(host.offset, transfer.size, host_buffer_bytes)
                                     .with_context(where() + " destination"));
        }
        accesses.push_back({HOST_SIDE, host.offset, host.offset + transfer.size, true, index});
      }
    }
  }

  // Sorted by owner and start, an access overlaps an earlier one exactly when it
  // starts before the furthest end seen so far on that owner.
  std::sort(accesses.begin(), accesses.end(), [](const Access& a, const Access& b) {
    // Groups each tile's accesses together; HOST_SIDE is the largest value, so the host buffer
    // comes last.
    if (a.owner != b.owner) return a.owner < b.owner;
    if (a.start != b.start) return a.start < b.start;
    return a.transfer < b.transfer;
  });
  // These point into `accesses`, which must not grow or be reordered from here on.
  const Access* furthest_write = nullptr;
  const Access* furthest_read = nullptr;
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    const Access& access = accesses[i];
    // Addresses of different owners have nothing to do with each other, so the sweep starts
    // afresh.
    if (i == 0 || accesses[i - 1].owner != access.owner) {
      furthest_write = nullptr;
      furthest_read = nullptr;
    }
    // A read or a write may not touch bytes already written. Ends are exclusive, so a write of 0
    // to 64 and an access from 64 on do not clash.
    if (furthest_write != nullptr && access.start < furthest_write->end) {
      return std::unexpected(conflict(*furthest_write, access));
    }
    // Reads are held against writes only, which lets several transfers send the same bytes.
    if (access.write && furthest_read != nullptr && access.start < furthest_read->end) {
      return std::unexpected(conflict(*furthest_read, access));
    }
    const Access*& furthest = access.write ? furthest_write : furthest_read;
    // Keeps the access that reaches furthest, not the latest: after reads of 0 to 100 and 10 to
    // 20, a write at 50 to 60 clashes with the first read, which the second would have hidden.
    if (furthest == nullptr || access.end > furthest->end) furthest = &access;
  }
  return {};
}

}  // namespace zelk_emulator
