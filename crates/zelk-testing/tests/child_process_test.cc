/*
 * Tests run_process(), find_program() and describe() with real children: system programs such as
 * env, cat and ls, and this test binary itself, found by self(). In a child, CHILD_MODE_HANDLED
 * reads its orders from one environment variable during static initialization, so that process
 * ends before main can start a test. Tests that compare a whole exact environment add
 * passed_through() to what they expect, because sanitizer options set here reach the child as
 * well.
 */
#include "zelk/testing/child_process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zelk/testing/scratch_directory.h"

namespace zelk_testing {
namespace {

// Started again as a child, this test program does what ZELK_TESTING_CHILD
// asks before any test runs: "raise:S" ends it by signal S, "write:N" writes
// N bytes to stderr and then N to stdout.
const bool CHILD_MODE_HANDLED = [] {
  const char* mode = std::getenv("ZELK_TESTING_CHILD");
  if (mode == nullptr) return false;
  const std::string text(mode);
  // In "write:1048576" the colon is at 5, so the number is read from position 6. Without a colon,
  // npos + 1 wraps to 0 and the whole text is parsed.
  const int number = std::atoi(text.substr(text.find(':') + 1).c_str());
  if (text.starts_with("raise:")) std::raise(number);
  if (text.starts_with("write:")) {
    const std::string bytes(static_cast<std::size_t>(number), 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  // Exiting flushes what fwrite left in stdout's buffer and keeps main from running the tests
  // inside the child, where they would start further children.
  std::exit(0);
}();

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The sanitizer options a child with an exact environment is also given.
std::string passed_through() {
  std::string entries;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // An unset variable adds nothing, while one set to an empty value still adds "NAME=". The
    // order of the names counts, since callers compare the child's whole output.
    if (const char* value = std::getenv(name)) entries += std::string(name) + "=" + value + "\n";
  }
  return entries;
}

TEST(RunProcess, ExactEnvironmentHoldsOnlyTheGivenEntriesInOrder) {
  // Without arguments env prints the entries it received one per line, so both the order and the
  // repeated A show in the output.
  const ProcessResult result =
      run_process({.program = "/usr/bin/env", .environment = {"B=two words", "A=1", "EMPTY=", "A=again"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.out, "B=two words\nA=1\nEMPTY=\nA=again\n" + passed_through());
  EXPECT_EQ(result.err, "");

  const ProcessResult own = run_process({.program = "/usr/bin/env", .environment = {"ASAN_OPTIONS=mine"}});
  // Both searches meet at one position when the name occurs once, so the given entry must displace
  // the one passed through. They also agree when it is absent, which the next check rules out.
  EXPECT_EQ(own.out.find("ASAN_OPTIONS="), own.out.rfind("ASAN_OPTIONS=")) << "given once only: " << own.out;
  EXPECT_NE(own.out.find("ASAN_OPTIONS=mine\n"), std::string::npos) << own.out;
}

TEST(RunProcess, InheritedEnvironmentTakesTheGivenEntriesOnTop) {
  ::setenv("ZELK_TESTING_INHERITED", "old", 1);
  ::setenv("ZELK_TESTING_KEPT", "kept", 1);
  const ProcessResult result = run_process(
      {.program = "/usr/bin/env", .environment = {"ZELK_TESTING_INHERITED=new"}, .inherit_environment = true});
  ::unsetenv("ZELK_TESTING_INHERITED");
  ::unsetenv("ZELK_TESTING_KEPT");
  // The variables are unset before this line because a failed ASSERT returns from the test and
  // would leave them set for later ones.
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.out.find("ZELK_TESTING_INHERITED=old"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nZELK_TESTING_INHERITED=new\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ZELK_TESTING_KEPT=kept\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("PATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos) << result.out;
}

TEST(RunProcess, WorkingDirectoryAndStandardInput) {
  const ScratchDirectory scratch;
  const ProcessResult pwd = run_process({.program = "/bin/pwd", .working_directory = scratch.path()});
  // pwd prints the path with symbolic links resolved, so a scratch directory reached through a
  // link matches only in canonical form.
  EXPECT_EQ(pwd.out, std::filesystem::canonical(scratch.path()).string() + "\n") << describe(pwd);

  // The length is given because the zero byte would otherwise end the text after 5 bytes; all 7
  // must come through cat unchanged.
  const std::string bytes("line\n\0\xff", 7);
  const ProcessResult cat = run_process({.program = "/bin/cat", .stdin_path = scratch.write_text("input", bytes)});
  EXPECT_EQ(cat.out, bytes) << describe(cat);
  const ProcessResult nothing = run_process({.program = "/bin/cat"});
  EXPECT_EQ(nothing.exit_code, 0) << describe(nothing);
  EXPECT_EQ(nothing.out, "") << "stdin is /dev/null unless given";
}

TEST(RunProcess, ExitCodeSignalAndStderr) {
  const ProcessResult failed = run_process({.program = "/bin/ls", .arguments = {"/nonexistent-zelk-testing"}});
  EXPECT_TRUE(failed.exited);
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("/nonexistent-zelk-testing"), std::string::npos) << failed.err;

  // SIGKILL cannot be caught or ignored, so raise does not return and the child has no exit code
  // to report.
  const ProcessResult killed = run_process({.program = self(), .environment = {"ZELK_TESTING_CHILD=raise:9"}});
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_GT(killed.pid, 0);
}

TEST(RunProcess, BothStreamsAreReadWhileTheChildRuns) {
  // More than a pipe holds, written to stderr first: a reader that waited for
  // stdout to end would never see the child finish.
  constexpr int SIZE = 1 << 20;
  // A Linux pipe holds 65536 bytes by default, a sixteenth of the 1048576 written to each stream,
  // so the child blocks in its stderr part until someone reads.
  const ProcessResult result =
      run_process({.program = self(), .environment = {"ZELK_TESTING_CHILD=write:" + std::to_string(SIZE)}});
  ASSERT_EQ(result.exit_code, 0) << result.err.substr(0, 200);
  EXPECT_EQ(result.out.size(), static_cast<std::size_t>(SIZE));
  EXPECT_EQ(result.err.size(), static_cast<std::size_t>(SIZE));
}

TEST(RunProcess, BareNamesAreLookedUpOnThePath) {
  // The child is given no PATH entry, so finding the program must not depend on the environment
  // passed to it.
  const ProcessResult result = run_process({.program = "env", .environment = {"ONLY=1"}});
  EXPECT_EQ(result.out, "ONLY=1\n" + passed_through()) << describe(result);
  const auto env = find_program("env");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->filename(), "env");
  EXPECT_EQ(::access(env->c_str(), X_OK), 0) << *env;
  EXPECT_EQ(find_program("zelk-no-such-program"), std::nullopt);
}

TEST(RunProcess, AnAddressSpaceLimitHoldsInTheChildFromItsStart) {
  const ProcessResult result = run_process(
      {.program = "cat", .arguments = {"/proc/self/limits"}, .address_space_limit = std::uint64_t{64} << 20});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const std::size_t line = result.out.find("Max address space");
  ASSERT_NE(line, std::string::npos) << result.out;
  // The title is cut off first because it contains spaces; the next two words are then the soft
  // and the hard limit, both 64 << 20 = 67108864.
  std::istringstream fields(result.out.substr(line + std::string_view("Max address space").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "67108864");
  EXPECT_EQ(hard, "67108864");
  // Children inherit limits, so this second run also shows that the first one did not lower the
  // limit of the test process.
  EXPECT_EQ(run_process({.program = "cat", .arguments = {"/proc/self/limits"}}).out.find("67108864"),
            std::string::npos);
}

TEST(RunProcess, AProgramThatCannotStartThrowsNamingIt) {
  try {
    run_process({.program = "/nonexistent/zelk-runner"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cannot start /nonexistent/zelk-runner: No such file or directory");
  }
}

TEST(Describe, SaysHowItEndedThenBothStreams) {
  EXPECT_EQ(describe({.exited = true, .exit_code = 2, .out = "o\n", .err = "e\n"}),
            "exit 2\n--- stdout:\no\n--- stderr:\ne\n");
  // With exited left at its default the signal is shown, and empty streams keep their headings.
  EXPECT_EQ(describe({.signal = 11}), "signal 11\n--- stdout:\n--- stderr:\n");
}

}  // namespace
}  // namespace zelk_testing
