/*
 * Writes probe records by hand into a scratch directory and checks what read_probe_launches()
 * makes of them. A record is a run of tag and value pairs built by field(); the first test reads
 * two records back and queries their variables, the second expects a record that is cut short to
 * be refused.
 */
#include "zelk/testing/probe_record.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "zelk/testing/scratch_directory.h"

namespace zelk_testing {
namespace {

// Tag and value each end in a zero byte, so an empty value still leaves its terminator: "cwd",
// zero, zero. The bytes are made with a count because a "\0" literal would append nothing.
std::string field(const std::string& tag, const std::string& value) {
  return tag + std::string(1, '\0') + value + std::string(1, '\0');
}

TEST(ProbeRecord, ReadsEveryLaunchInOrderWithItsFields) {
  const ScratchDirectory records;
  // Record 00001 is written before 00000, so the expected order follows the names and not the
  // order of creation.
  records.write_text("00001-zelk-gemm-e2e.rec",
                     field("arg", "/r/zelk-gemm-e2e") + field("cwd", "/work") + field("env", "PATH=/bin") +
                         field("env", "ZELK_PROBE_RECORD_DIR=/r") + field("env", "ZELK_TEST_THREADS=2") +
                         field("env", "ZELK_GEMM_DIMENSION=128") + field("env", "ZELK_PROFILE_OUTPUT=") +
                         field("env", "ZELK_GEMM_DIMENSION=a=b") + field("env", "ZELK_GEMM=x"));
  records.write_text("00000-zelk-host-e2e.rec", field("arg", "/r/zelk-host-e2e") + field("arg", "extra") +
                                                    field("cwd", "") + field("env", "BYTES=\xff\xfe"));
  records.write_text("notes.txt", "not a record");

  const auto launches = read_probe_launches(records.path());
  ASSERT_EQ(launches.size(), 2U);
  EXPECT_EQ(launches[0].runner, "zelk-host-e2e");
  EXPECT_EQ(launches[0].argv, (std::vector<std::string>{"/r/zelk-host-e2e", "extra"}));
  EXPECT_EQ(launches[0].cwd, "");
  EXPECT_EQ(launches[0].variable("BYTES"), "\xff\xfe");

  const ProbeLaunch& gemm = launches[1];
  EXPECT_EQ(gemm.runner, "zelk-gemm-e2e");
  EXPECT_EQ(gemm.cwd, "/work");
  // Only the first '=' of an entry separates name from value, so the second one stays in "a=b".
  EXPECT_EQ(gemm.variable("ZELK_GEMM_DIMENSION"), "a=b") << "the last entry of a name wins";
  EXPECT_EQ(gemm.variable("ZELK_GEMM"), "x") << "a name is not a prefix of a longer one";
  EXPECT_EQ(gemm.variable("ZELK_PROFILE_OUTPUT"), "");
  EXPECT_EQ(gemm.variable("HOME"), std::nullopt);
  EXPECT_EQ(gemm.occurrences("ZELK_GEMM_DIMENSION"), 2U);
  // Repeated names and empty values are kept in record order, while PATH, ZELK_PROBE_RECORD_DIR
  // and ZELK_TEST_THREADS are left out.
  EXPECT_EQ(gemm.zelk_settings(), (std::vector<std::pair<std::string, std::string>>{{"ZELK_GEMM_DIMENSION", "128"},
                                                                                    {"ZELK_PROFILE_OUTPUT", ""},
                                                                                    {"ZELK_GEMM_DIMENSION", "a=b"},
                                                                                    {"ZELK_GEMM", "x"}}));
}

TEST(ProbeRecord, ATruncatedRecordIsAnErrorNamingTheFile) {
  const ScratchDirectory records;
  // The last value, "A=1", lacks its closing zero byte.
  records.write_text("00000-zelk-host-e2e.rec",
                     field("arg", "/r/zelk-host-e2e") + "env" + std::string(1, '\0') + "A=1");
  try {
    read_probe_launches(records.path());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "truncated probe record " + (records.path() / "00000-zelk-host-e2e.rec").string());
  }
}

}  // namespace
}  // namespace zelk_testing
