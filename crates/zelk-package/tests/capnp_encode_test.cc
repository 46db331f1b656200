// A profile encoded by the official `capnp encode` tool from a text form reads
// exactly like the same profile written by our own writer.
#include <gtest/gtest.h>

#include "profile_fixture.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

// The model that tests/data/gemm_profile.txt describes.
ProfileReport expected_report() {
  using Kind = ProfileStepKind;
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  // Beside ordinary values these cover the edges: a sample that ends before it starts (2000,
  // 1999), the largest 32-bit number, empty texts, a default step, a tile without samples, and
  // texts with quotes or multi-byte characters.
  report.tiles = {
      TileProfile{
          64,
          {CycleSample{
               ProfileStep{
                   1, 2, 3, "exchange.send", Kind::Exchange, "gemm_block", {{"block", "0,0"}, {"bytes", "8192"}}},
               1000, 1250},
           CycleSample{ProfileStep{2, 3, 4, "matmul 128×128", Kind::Compute, "gemm_block_kernel_with_a_long_name", {}},
                       2000, 1999}}},
      TileProfile{
          3,
          {CycleSample{ProfileStep{0, 0, 0, "sync \"all\"", Kind::Synchronization, "", {{"", "é"}}}, 4294967295u, 0},
           CycleSample{ProfileStep{}, 7, 9},
           CycleSample{ProfileStep{4294967295u, 0, 0, "idle", Kind::Idle, "", {}}, 0, 0}}},
      TileProfile{1471, {}},
  };
  return report;
}

TEST(CapnpEncode, OfficialEncoderAndOurWriterAreReadAlike) {
  const zelk_testing::ScratchDirectory dir;
  // The tool reads the text form from stdin and writes the message to stdout, so encoded.out holds
  // binary data: its size, not a zero byte, marks its end.
  const zelk_testing::ProcessResult encoded =
      zelk_testing::run_process({.program = ZELK_CAPNP_TOOL,
                                 .arguments = {"encode", ZELK_PROFILE_SCHEMA, "Profile"},
                                 .inherit_environment = true,
                                 .stdin_path = std::string(ZELK_PACKAGE_TEST_DATA) + "/gemm_profile.txt"});
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  const testing::Bytes official(reinterpret_cast<const std::byte*>(encoded.out.data()),
                                reinterpret_cast<const std::byte*>(encoded.out.data() + encoded.out.size()));

  auto from_official = open_profile_file(dir.write("official.capnp", official));
  ASSERT_TRUE(from_official.has_value());
  const auto official_report = ProfileReport::read(std::move(*from_official));
  ASSERT_TRUE(official_report.has_value()) << official_report.error().diagnostic();

  const auto ours = testing::read_bytes(testing::encode(expected_report(), 2));
  ASSERT_TRUE(ours.has_value()) << ours.error().diagnostic();

  // Both readings are tied to the model, one directly and one by way of the other. Comparing them
  // only with each other would miss a mistake that both share.
  EXPECT_EQ(*official_report, expected_report());
  EXPECT_EQ(*ours, *official_report);
}

}  // namespace
}  // namespace zelk_package
