/*
 * Generates a large, fully predictable profile file and reads it back through a memory mapping.
 * The writer builds the whole Cap'n Proto message in memory before it opens the output, and the
 * traversal folds the fields it reads into one sum. The two functions share nothing but the file
 * format, so a file must be written before it can be traversed. Failed system calls come back as
 * text in the returned expected.
 */
#include "profile_bench_data.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "profile.capnp.h"
#include "zelk/package/reader_options.h"

namespace zelk_package::bench {
namespace {

// Formats the current errno, so the message describes whichever call last set it.
std::string system_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> write_test_profile(const std::filesystem::path& path) {
  // Both name arrays and the StepKind cast are indexed by the same kind, so they must keep four
  // entries each to match the % 4 below.
  static constexpr const char* OPERATIONS[] = {"exchange.send", "gemm.block.mul", "sync.barrier", "idle.wait"};
  static constexpr const char* KERNELS[] = {"exchange_f32_kernel", "gemm_block_f32_kernel", "barrier_all_kernel",
                                            "idle_wait_kernel"};
  // One first segment big enough for everything: a single-segment message, as
  // the runner, which sizes its builder, writes it.
  capnp::MallocMessageBuilder builder(std::size_t{72} << 20, capnp::AllocationStrategy::FIXED_SIZE);
  // The segment size above is counted in 8-byte words: 72 << 20 of them make 576 MiB.
  auto root = builder.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(1);
  root.setClockHz(1'330'000'000);
  auto tiles = root.initTiles(TEST_PROFILE_TILES);
  for (unsigned t = 0; t < TEST_PROFILE_TILES; ++t) {
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(TEST_PROFILE_SAMPLES_PER_TILE);
    for (unsigned s = 0; s < TEST_PROFILE_SAMPLES_PER_TILE; ++s) {
      // Adding the tile number shifts the cycle of kinds from tile to tile: sample 2 is kind 2 on
      // tile 0 and kind 3 on tile 1.
      const unsigned kind = (t + s) % 4;
      // Samples ascend without overlapping: sample 3 covers cycles 300 to 360, and sample 4 starts
      // at 400.
      samples[s].setStartCycle(s * 100);
      samples[s].setEndCycle(s * 100 + 60);
      auto step = samples[s].initStep();
      step.setLocalIndex(s);
      step.setPhase(s / 10);
      step.setEpoch(s / 100);
      step.setOperation(OPERATIONS[kind]);
      step.setKind(static_cast<profile_capnp::StepKind>(kind));
      step.setKernel(KERNELS[kind]);
      auto metadata = step.initMetadata(2);
      metadata[0].setName("block");
      // The setter copies the text into the message, so the temporary string may go. Tile 100,
      // sample 70 gives "8,6" here and "r1c36" for the position.
      metadata[0].setValue(fmt::format("{},{}", t % 23, s % 64));
      metadata[1].setName("position");
      metadata[1].setValue(fmt::format("r{}c{}", t / 64, t % 64));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(system_error("cannot create", path));
  }
  capnp::writeMessageToFd(fd, builder);
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) {
    return std::unexpected(system_error("cannot write", path));
  }
  return {};
}

std::expected<std::uint64_t, std::string> traverse_mapped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(system_error("cannot open", path));
  }
  struct stat info {};
  // Anything under 8 bytes is shorter than one word and cannot hold a segment table. An empty file
  // could not be mapped either.
  if (::fstat(fd, &info) != 0 || info.st_size < 8) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a profile", path.string()));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // The mapping outlives the descriptor, which can be closed at once.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) {
    return std::unexpected(system_error("cannot map", path));
  }
  std::uint64_t sum = 0;
  {
    // The reader points into the mapping, so the inner scope ends it before munmap. The division
    // drops trailing bytes that do not fill a word.
    capnp::FlatArrayMessageReader message(
        kj::arrayPtr(static_cast<const capnp::word*>(mapping), size / sizeof(capnp::word)), capnp_reader_options());
    const auto root = message.getRoot<profile_capnp::Profile>();
    sum += root.getSchemaVersion() + root.getClockHz();
    for (const auto tile : root.getTiles()) {
      sum += tile.getPhysicalTile();
      for (const auto sample : tile.getSamples()) {
        const auto step = sample.getStep();
        sum += step.getLocalIndex() + step.getPhase() + step.getEpoch();
        // Texts contribute their lengths, not their characters.
        sum += step.getOperation().size() + static_cast<std::uint16_t>(step.getKind()) + step.getKernel().size();
        for (const auto entry : step.getMetadata()) {
          sum += entry.getName().size() + entry.getValue().size();
        }
        sum += sample.getStartCycle() + sample.getEndCycle();
      }
    }
  }
  ::munmap(mapping, size);
  return sum;
}

}  // namespace zelk_package::bench
