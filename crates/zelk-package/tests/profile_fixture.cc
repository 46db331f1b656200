/*
 * Builds the inputs of the package tests and records what reading them does. Reports made from
 * model values are written into a Cap'n Proto builder, optionally changed there through the
 * returned root, and only then framed into bytes, so a mutation has to run before the framing
 * copies the message. Messages that no builder can express are assembled word by word instead. On
 * the reading side, streams over such bytes report to a shared log, and a sink turns the decoder's
 * callbacks back into a report that can be compared with the original.
 */
#include "profile_fixture.h"

#include <capnp/serialize.h>

#include <cstring>

namespace zelk_package::testing {
namespace {

// The explicit length keeps zero bytes inside the value. Cap'n Proto wants a terminator right
// behind the text, and std::string keeps one at data()[size()]. The reader borrows the string, so
// it is passed straight to a setter, which copies it.
capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

}  // namespace

// The returned root points into the memory of `builder`, so it may only be used while the builder
// lives.
profile_capnp::Profile::Builder write_profile(capnp::MessageBuilder& builder, const ProfileReport& report,
                                              std::uint32_t schema_version) {
  auto root = builder.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(schema_version);
  root.setClockHz(report.clock_hz);
  // Cap'n Proto lists get their length when they are allocated and do not grow, so every list here
  // is initialised at its final size and then filled by index.
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      samples[s].setStartCycle(sample.start_cycle);
      samples[s].setEndCycle(sample.end_cycle);
      auto step = samples[s].initStep();
      step.setLocalIndex(sample.step.local_index);
      step.setPhase(sample.step.phase);
      step.setEpoch(sample.step.epoch);
      step.setOperation(text(sample.step.operation));
      // The cast goes by number, so the model's enumeration and the schema's must give each kind
      // the same value.
      step.setKind(static_cast<profile_capnp::StepKind>(sample.step.kind));
      step.setKernel(text(sample.step.kernel));
      auto metadata = step.initMetadata(static_cast<unsigned>(sample.step.metadata.size()));
      for (unsigned m = 0; m < sample.step.metadata.size(); ++m) {
        metadata[m].setName(text(sample.step.metadata[m].name));
        metadata[m].setValue(text(sample.step.metadata[m].value));
      }
    }
  }
  return root;
}

Bytes framed(capnp::MessageBuilder& builder) {
  // The flat array holds the segment table followed by the segments. It is freed on return, hence
  // the copy into `out`.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  Bytes out(bytes.size());
  std::memcpy(out.data(), bytes.begin(), bytes.size());
  return out;
}

Bytes encode(const ProfileReport& report, std::uint32_t schema_version) {
  capnp::MallocMessageBuilder builder;
  write_profile(builder, report, schema_version);
  return framed(builder);
}

// Needs at least one segment, as the table begins with the segment count less one. One segment of
// four words gives the table {0, 4} and 40 bytes in all; two segments give {1, a, b} and a zero
// that pads the table to whole 64-bit words.
Bytes framed_words(const std::vector<std::vector<std::uint64_t>>& segments) {
  std::vector<std::uint32_t> table;
  table.push_back(static_cast<std::uint32_t>(segments.size() - 1));
  for (const auto& segment : segments) {
    table.push_back(static_cast<std::uint32_t>(segment.size()));
  }
  if (table.size() % 2 != 0) {
    table.push_back(0);
  }
  Bytes out(table.size() * 4);
  std::memcpy(out.data(), table.data(), out.size());
  for (const auto& segment : segments) {
    const std::size_t at = out.size();
    out.resize(at + segment.size() * 8);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!segment.empty()) {
      std::memcpy(out.data() + at, segment.data(), segment.size() * 8);
    }
  }
  return out;
}

Bytes mutated(const Mutation& mutation, std::uint32_t schema_version) {
  capnp::MallocMessageBuilder builder;
  const Root root = write_profile(builder, sample_report(), schema_version);
  // The mutation gets a copy of the root, but both refer to the same message, so its changes are
  // in what is framed next.
  mutation(root);
  return framed(builder);
}

profile_capnp::ProfileStep::Builder step_of(Root root, unsigned tile, unsigned sample) {
  return root.getTiles()[tile].getSamples()[sample].getStep();
}

void set_bytes(capnp::AnyPointer::Builder pointer, std::initializer_list<std::uint8_t> bytes) {
  auto list = pointer.initAs<capnp::List<std::uint8_t>>(static_cast<unsigned>(bytes.size()));
  unsigned i = 0;
  for (const std::uint8_t byte : bytes) {
    list.set(i++, byte);
  }
}

// Takes numbers outside the enumeration too: the schema's enum is 16 bits wide, so the raw value
// reaches the message unchanged.
void set_kind(profile_capnp::ProfileStep::Builder step, std::uint16_t raw) {
  step.setKind(static_cast<profile_capnp::StepKind>(raw));
}

ProfileReport sample_report() {
  using Kind = ProfileStepKind;
  // Derives the numbers from `n` so that neighbouring fields differ and a swap would show: n = 2
  // gives local index 2, phase 3, epoch 4 and cycles 2000 to 2250.
  auto sample = [](Kind kind, std::uint32_t n, std::string operation, std::string kernel,
                   ReportList<ProfileMetadata> metadata) {
    CycleSample made;
    made.step = ProfileStep{n, n + 1, n + 2, std::move(operation), kind, std::move(kernel), std::move(metadata)};
    made.start_cycle = 1000 * n;
    made.end_cycle = 1000 * n + 250;
    return made;
  };
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  report.tiles.push_back(
      TileProfile{64,
                  {sample(Kind::Exchange, 1, "exchange.send", "gemm_block", {{"block", "0,0"}, {"bytes", "8192"}}),
                   sample(Kind::Compute, 2, "matmul 128×128", "gemm_block_kernel_with_a_long_name", {})}});
  // The length 10 is given because a plain literal would end at its zero byte: 3 characters, the
  // zero and 6 more.
  report.tiles.push_back(TileProfile{3,
                                     {sample(Kind::Synchronization, 3, "", "", {{std::string("nul\0inside", 10), "é"}}),
                                      sample(Kind::Idle, 4, "idle", "none", {{"", ""}})}});
  report.tiles.push_back(TileProfile{1471, {}});
  return report;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// `memory_` is built from the member `bytes_`, since the parameter has been moved from by then.
// This relies on `bytes_` being declared before `memory_`.
TrackingStream::TrackingStream(Bytes bytes, std::shared_ptr<StreamLog> log, std::size_t max_read,
                               zelk_testing::MemoryInputStream::SizeKnown size_known)
    : bytes_(std::move(bytes)), memory_(bytes_, max_read, size_known), log_(std::move(log)) {}

TrackingStream::~TrackingStream() { log_->destroyed = true; }

std::expected<std::size_t, std::error_code> TrackingStream::read_some(std::span<std::byte> buffer) {
  auto got = memory_.read_some(buffer);
  // Taken after each read, whether it succeeded or not, so the log shows how far the stream was
  // consumed.
  log_->position = memory_.position();
  return got;
}

std::optional<std::uint64_t> TrackingStream::known_size_left() { return memory_.known_size_left(); }

std::unique_ptr<InputStream> stream_of(const Bytes& bytes) {
  return std::make_unique<TrackingStream>(bytes, std::make_shared<StreamLog>());
}

std::expected<ProfileReport, PackageError> read_bytes(const Bytes& bytes) {
  return ProfileReport::read(stream_of(bytes));
}

void RecordingSink::start(const ProfileStart& profile) {
  calls.push_back("start v" + std::to_string(profile.schema_version));
  rebuilt.clock_hz = profile.clock_hz;
  for (std::size_t i = 0; i < profile.tiles.size(); ++i) {
    tiles_first.push_back(profile.tiles[i]);
  }
}

void RecordingSink::start_tile(std::size_t index, std::size_t sample_count) {
  calls.push_back("tile " + std::to_string(index) + " of " + std::to_string(sample_count));
  // Opens the tile that sample() and end_tile() reach through back(), so it has to come before
  // either of them.
  rebuilt.tiles.emplace_back();
}

void RecordingSink::sample(const SampleView& in) {
  calls.push_back("sample");
  CycleSample& out = rebuilt.tiles.back().samples.emplace_back();
  out.step = ProfileStep{in.step.local_index,
                         in.step.phase,
                         in.step.epoch,
                         std::string(in.step.operation),
                         in.step.kind,
                         std::string(in.step.kernel),
                         {}};
  for (const MetadataView& entry : in.step.metadata) {
    out.step.metadata.push_back({std::string(entry.name), std::string(entry.value)});
  }
  out.start_cycle = in.start_cycle;
  out.end_cycle = in.end_cycle;
}

void RecordingSink::end_tile(std::uint32_t physical_tile) {
  calls.push_back("end " + std::to_string(physical_tile));
  // The physical tile number arrives only with the end of the tile, so until then the rebuilt tile
  // holds its default.
  rebuilt.tiles.back().physical_tile = physical_tile;
}

void RecordingSink::finish() { calls.push_back("finish"); }

}  // namespace zelk_package::testing
