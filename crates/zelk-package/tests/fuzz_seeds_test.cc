// The fuzzer's seed corpus in fuzz/corpus/ is made here, so it stays what the
// reader expects: each seed's name says how reading it ends. To write the
// seeds again after changing them:
//   ZELK_WRITE_FUZZ_SEEDS=crates/zelk-package/fuzz/corpus
//   build/pkg/crates/zelk-package/zelk_package_tests --gtest_filter='FuzzSeeds.*' (both on one line)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "profile_fixture.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using testing::Bytes;

// Copies the numbers in the host's byte order; on a little-endian machine that is the order of
// Cap'n Proto's segment table, which some seeds spell out by hand.
Bytes words32(std::initializer_list<std::uint32_t> values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The sample report in segments of 16 words: far pointers, and double-far
// ones where a landing pad would not fit.
Bytes far_pointers() {
  // FIXED_SIZE keeps later segments at 16 words as well, where the default strategy would let them
  // grow and leave fewer pointers that cross from one segment to another.
  capnp::MallocMessageBuilder builder(16, capnp::AllocationStrategy::FIXED_SIZE);
  testing::write_profile(builder, testing::sample_report());
  return testing::framed(builder);
}

std::map<std::string, Bytes> seeds() {
  using testing::mutated;
  const Bytes v1 = testing::encode(testing::sample_report(), 1);
  // A struct pointer with offset 0, two data words and one pointer: its struct starts in the word
  // right after it.
  const std::uint64_t root_struct = (std::uint64_t{2} << 32) | (std::uint64_t{1} << 48);
  // In ok-two-segments the root word is a far pointer (kind 2) to word 0 of segment 1, where
  // root_struct is the landing pad and the words 2, 7 and 0 are its struct;
  // capnp-far-pointer-nowhere names segment 9 of a message that has one. The segment table stores
  // the count less one, so 0xFFFFFFFF in capnp-zero-segments wraps round to none.
  // capnp-cut-in-segment loses its last 40 bytes, five words.
  return {
      {"ok-version-1", v1},
      {"ok-version-2", testing::encode(testing::sample_report(), 2)},
      {"ok-version-3", testing::encode(testing::sample_report(), 3)},
      {"ok-trailing-bytes", testing::concat(v1, Bytes(24, std::byte{0x5A}))},
      {"ok-null-step", mutated([](testing::Root r) { r.getTiles()[0].getSamples()[1].disownStep(); })},
      {"ok-two-segments", testing::framed_words({{2 | (std::uint64_t{1} << 32)}, {root_struct, 2, 7, 0}})},
      {"invalid-version-0", testing::encode(testing::sample_report(), 0)},
      {"invalid-version-4", testing::encode(testing::sample_report(), 4)},
      {"invalid-null-root", testing::framed_words({{0}})},
      {"schema-enum-kind-7", mutated([](testing::Root r) { testing::set_kind(testing::step_of(r, 1, 0), 7); })},
      {"utf8-c3-28", mutated([](testing::Root r) { testing::step_of(r, 0, 1).setOperation(testing::C3_28); })},
      {"capnp-empty", {}},
      {"capnp-cut-in-segment", Bytes(v1.begin(), v1.end() - 40)},
      {"capnp-zero-segments", testing::concat(words32({0xFFFFFFFF, 0}), Bytes(8))},
      {"capnp-huge-segment", testing::concat(words32({0, 0xFFFFFFFF}), Bytes(64))},
      {"capnp-unterminated-text",
       mutated([](testing::Root r) { testing::set_bytes(testing::pointer_of(testing::step_of(r, 0, 0), 1), {'k'}); })},
      {"capnp-far-pointer-nowhere", testing::framed_words({{2 | (std::uint64_t{9} << 32)}})},
      {"capnp-step-is-a-list", mutated([](testing::Root r) {
         testing::pointer_of(r.getTiles()[1].getSamples()[0], 0).initAs<capnp::List<std::uint32_t>>(1);
       })},
      // Shapes that the reader's own walk leaves to the generated readers.
      {"ok-far-pointers", far_pointers()},
      {"ok-step-of-an-older-schema",
       mutated([](testing::Root r) { testing::pointer_of(r.getTiles()[0].getSamples()[0], 0).initAsAnyStruct(1, 1); })},
      {"ok-samples-as-numbers", mutated([](testing::Root r) {
         // Each 64-bit number is read as a struct with one data word, so fields beyond it,
         // pointers included, take their defaults.
         testing::pointer_of(r.getTiles()[0], 0).initAs<capnp::List<std::uint64_t>>(2).set(1, 7);
       })},
  };
}

// Maps a name's prefix to the tag its error must carry. Seeds that read well do not get here, and
// an unknown prefix falls through to 4, so a new kind of failure needs its own branch.
std::size_t expected_tag(const std::string& name) {
  if (name.starts_with("capnp-")) return 0;
  if (name.starts_with("utf8-")) return 2;
  if (name.starts_with("schema-enum-")) return 3;
  return 4;  // invalid-
}

TEST(FuzzSeeds, CheckedInSeedsAreCurrentAndEndAsTheirNamesSay) {
  const char* write_to = std::getenv("ZELK_WRITE_FUZZ_SEEDS");
  for (const auto& [name, bytes] : seeds()) {
    SCOPED_TRACE(name);
    // Writing comes before the comparison, so a run that writes into the corpus also checks what
    // it has just written.
    if (write_to != nullptr) {
      std::ofstream(std::filesystem::path(write_to) / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::filesystem::path seed = std::filesystem::path(ZELK_FUZZ_CORPUS) / name;
    const std::string stored = std::filesystem::exists(seed) ? zelk_testing::read_file(seed) : "";
    EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        << "fuzz/corpus/" << name << " is missing or stale; see the top of this file";

    const auto result = testing::read_bytes(bytes);
    if (name.starts_with("ok-")) {
      EXPECT_TRUE(result.has_value()) << result.error().diagnostic();
    } else {
      // Ends the test if a bad seed reads well, since error() must not be called on a result that
      // holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().tag(), expected_tag(name)) << result.error().diagnostic();
    }
  }
}

}  // namespace
}  // namespace zelk_package
