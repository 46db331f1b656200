#include "zelk/emulator/tile_sram.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <array>
#include <cstring>

// Linux 6.1; glibc 2.36's <sys/mman.h> does not name it yet.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace zelk_emulator {
namespace {

constexpr std::size_t CARD_SRAM_BYTES = std::size_t{TILE_COUNT} * TILE_SRAM_BYTES;
constexpr std::size_t SLICE_COUNT = CARD_SRAM_BYTES / SRAM_SLICE_BYTES;
constexpr std::size_t HUGE_PAGE_BYTES = 2 << 20;
constexpr std::size_t HUGE_PAGE_COUNT = CARD_SRAM_BYTES / HUGE_PAGE_BYTES;
constexpr std::size_t SLICES_PER_HUGE_PAGE = HUGE_PAGE_BYTES / SRAM_SLICE_BYTES;
// A huge page costs zeroing 2 MiB at once, 4 KiB pages a fault each. A stretch
// with 32 of its 512 slices in use is taken to be filling up (the same
// addresses on many tiles); one with fewer stays sparse.
constexpr std::uint16_t SLICES_FOR_A_HUGE_PAGE = 32;
static_assert(TILE_SRAM_BYTES % SRAM_SLICE_BYTES == 0 && CARD_SRAM_BYTES % HUGE_PAGE_BYTES == 0);

}  // namespace

class SramStore::Reservation {
 public:
  // Null when the host refuses the mapping.
  static Reservation* map() {
    // One huge page more than needed, so that the card can start on a huge
    // page boundary. MAP_NORESERVE: most of it stays untouched, so it must not
    // count against the host's commit limit.
    const std::size_t length = CARD_SRAM_BYTES + HUGE_PAGE_BYTES;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // Huge pages only where the store asks for them (see note_in_use), even on
    // a host that would otherwise use them everywhere. A hint: without it the
    // card works the same.
    madvise(memory, length, MADV_NOHUGEPAGE);
    return new Reservation(static_cast<std::byte*>(memory), length);
  }

  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { munmap(mapping_, length_); }

  std::byte* card() const { return card_; }

  // Counts the slices of [address, address + size) of `tile` as in use.
  void note_in_use(TileNumber tile, std::uint64_t address, std::uint64_t size) {
    if (size == 0) return;
    for (std::uint64_t slice = address / SRAM_SLICE_BYTES; slice <= (address + size - 1) / SRAM_SLICE_BYTES; ++slice) {
      const std::size_t index = slice * TILE_COUNT + tile;
      if (in_use_[index]) continue;
      in_use_[index] = true;
      const std::size_t huge_page = index / SLICES_PER_HUGE_PAGE;
      if (++in_use_per_huge_page_[huge_page] == SLICES_FOR_A_HUGE_PAGE) back_with_huge_page(huge_page);
    }
  }

 private:
  Reservation(std::byte* mapping, std::size_t length)
      : mapping_(mapping),
        length_(length),
        card_(mapping +
              (HUGE_PAGE_BYTES - reinterpret_cast<std::uintptr_t>(mapping) % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES) {}

  // Replaces the stretch's 4 KiB pages by one huge page, copying those in use.
  // A host without huge pages (or too fragmented to find one) refuses; the
  // card then keeps 4 KiB pages, and the store stops asking.
  void back_with_huge_page(std::size_t huge_page) {
    if (huge_pages_refused_) return;
    std::byte* stretch = card_ + huge_page * HUGE_PAGE_BYTES;
    if (madvise(stretch, HUGE_PAGE_BYTES, MADV_HUGEPAGE) != 0 ||
        madvise(stretch, HUGE_PAGE_BYTES, MADV_COLLAPSE) != 0) {
      huge_pages_refused_ = true;
    }
  }

  std::byte* mapping_;
  std::size_t length_;
  std::byte* card_;  // the first huge page boundary in the mapping
  std::bitset<SLICE_COUNT> in_use_;
  std::array<std::uint16_t, HUGE_PAGE_COUNT> in_use_per_huge_page_{};
  bool huge_pages_refused_ = false;
};

void SramStore::DeleteReservation::operator()(Reservation* reservation) const { delete reservation; }

std::expected<SramRange, EmulatorError> SramStore::range(TileNumber tile, std::uint64_t address, std::uint64_t size) {
  if (tile >= TILE_COUNT) {
    return std::unexpected(EmulatorError::no_such_tile(tile));
  }
  // Written so that no sum can wrap: address alone is checked first.
  if (address > TILE_SRAM_BYTES || size > TILE_SRAM_BYTES - address) {
    return std::unexpected(EmulatorError::out_of_bounds(tile, address, size));
  }
  if (!card_) {
    card_.reset(Reservation::map());
    if (!card_) {
      return std::unexpected(EmulatorError::host_memory(
          fmt::format("tile {}: the host has no {} KiB left for its SRAM", tile, TILE_SRAM_BYTES / 1024)));
    }
  }
  touched_.set(tile);
  card_->note_in_use(tile, address, size);
  return SramRange(card_->card(), tile, address, size);
}

void SramRange::read(std::span<std::byte> out) const {
  subrange(0, out.size()).for_each_piece([&](std::span<std::byte> piece, std::uint64_t offset) {
    std::memcpy(out.data() + offset, piece.data(), piece.size());
  });
}

void SramRange::write(std::span<const std::byte> data) const {
  subrange(0, data.size()).for_each_piece([&](std::span<std::byte> piece, std::uint64_t offset) {
    std::memcpy(piece.data(), data.data() + offset, piece.size());
  });
}

void SramRange::copy_to(const SramRange& target) const {
  for_each_piece(
      [&](std::span<std::byte> piece, std::uint64_t offset) { target.subrange(offset, piece.size()).write(piece); });
}

}  // namespace zelk_emulator
