// Black-box tests of where runner output goes, through the probe build with
// probe runners that write known bytes: by default to the suite's own streams
// (stdout to stderr under a machine-readable format), and with capture
// through pipes, passed on live and kept, bounded, in the reports.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "probe_suite.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"
#include "zelk/testing/strict_json.h"

namespace zelk_runtime::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using zelk_testing::BackgroundProcess;
using zelk_testing::Json;
using zelk_testing::read_file;

// Bounds for waits that only run out when the suite misbehaves (a deadlock).
constexpr auto STUCK_AFTER = 60s;

const std::string SCENARIO = "direct_multicast_works";
const std::string VERDICT = "hardware capability \"single-source multicast graph\" failed with exit status: 1";
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t MIB = 1024 * 1024;

// What the probe runner writes, and how the reports must show what is kept of it.
struct RunnerBytes {
  std::string out;
  std::string err;
  std::string xml_out;    // the text of <system-out> as written, escaped
  std::string xml_err;    // of <system-err>
  std::string json_out;   // the decoded "stdout" string
  std::string json_err;   // the decoded "stderr" string
  std::string shown_err;  // under a failure in the pretty and terse reports, escaped
};

const RunnerBytes& odd_bytes() {
  static const RunnerBytes bytes = [] {
    RunnerBytes b;
    b.out = "plain line\nnul \0 bad \xff\xfe ]]> <&>\n"s;
    b.err = "first mismatch: tile 1471 address 0x1000: expected 0x91, actual 0x6e\ncut \xe2\x82";
    b.xml_out = "plain line\nnul " + R + " bad " + R + R + " ]]&gt; &lt;&amp;&gt;\n";
    b.xml_err = "first mismatch: tile 1471 address 0x1000: expected 0x91, actual 0x6e\ncut " + R;
    b.json_out = "plain line\nnul \0 bad "s + R + R + " ]]> <&>\n";
    b.json_err = b.xml_err;
    b.shown_err = "first mismatch: tile 1471 address 0x1000: expected 0x91, actual 0x6e\ncut \\x{e2}\\x{82}";
    return b;
  }();
  return bytes;
}

// `size` bytes from `alphabet`, in a sequence that does not repeat soon, so
// that a lost, doubled or moved piece shows.
std::string pattern(std::size_t size, std::string_view alphabet) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = alphabet[(i * 7 + i / 4093) % alphabet.size()];
  return text;
}

// Megabytes on both streams, each from an alphabet of its own so that the two
// can be told apart where they meet in one stream.
constexpr std::string_view OUT_ALPHABET = "abcdefghijklmnopqrstuvwxyz.";
constexpr std::string_view ERR_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!";

const RunnerBytes& megabytes() {
  static const RunnerBytes bytes = [] {
    RunnerBytes b;
    b.out = pattern(3 * MIB + 5, OUT_ALPHABET);
    b.err = pattern(2 * MIB + MIB / 2, ERR_ALPHABET);
    b.xml_out = "[2097157 earlier bytes dropped; the last 1048576 bytes follow]\n" + b.out.substr(b.out.size() - MIB);
    b.xml_err = "[1572864 earlier bytes dropped; the last 1048576 bytes follow]\n" + b.err.substr(b.err.size() - MIB);
    b.json_out = b.xml_out;
    b.json_err = b.xml_err;
    b.shown_err = b.xml_err;
    return b;
  }();
  return bytes;
}

// The bytes of `merged` that belong to `alphabet`, in order.
std::string only(const std::string& merged, std::string_view alphabet) {
  std::string kept;
  for (char c : merged) {
    if (alphabet.find(c) != std::string_view::npos) kept += c;
  }
  return kept;
}

// The text between `<tag>` and `</tag>`, or "<none>".
std::string element_text(const std::string& xml, const std::string& tag) {
  const std::size_t start = xml.find("<" + tag + ">");
  const std::size_t end = xml.find("</" + tag + ">");
  if (start == std::string::npos || end == std::string::npos) return "<none>";
  return xml.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

::testing::AssertionResult well_formed_xml(const std::filesystem::path& file) {
  const auto lint = zelk_testing::run_process({.program = ZELK_XMLLINT, .arguments = {"--noout", file.string()}});
  if (lint.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << lint.err;
}

// The json report's lines; the event that ended the one scenario run.
std::vector<Json> json_events(const std::string& out) {
  std::vector<Json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    events.push_back(zelk_testing::parse_json(out.substr(start, end - start)));
  }
  EXPECT_EQ(start, out.size()) << "stdout does not end with a whole line";
  return events;
}

struct SuiteRun {
  std::optional<int> status;  // the wait status; none when it got stuck
  std::string out;
  std::string err;
};

class SuiteCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zelk_testing::become_child_subreaper(); }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }

  zelk_testing::Command suite(std::vector<std::string> arguments, Environment environment) const {
    environment.emplace("TMPDIR", scratch_.path().string());
    environment.emplace("ZELK_TEST_THREADS", "1");
    environment.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    environment.emplace("PATH", "/usr/bin:/bin");
    return probe_suite(std::move(arguments), environment, scratch_.path());
  }

  // Runs the suite until it ends or gets stuck.
  SuiteRun run(std::vector<std::string> arguments, Environment environment) const {
    BackgroundProcess process(suite(std::move(arguments), std::move(environment)));
    SuiteRun result;
    result.status = process.wait_for(STUCK_AFTER);
    result.out = process.out();
    result.err = process.err();
    return result;
  }

  // The probe's settings to write `bytes`.
  Environment writing(const RunnerBytes& bytes) const {
    scratch_.write_text("runner-out", bytes.out);
    scratch_.write_text("runner-err", bytes.err);
    return {{"ZELK_PROBE_STDOUT_BYTES", path("runner-out").string()},
            {"ZELK_PROBE_STDERR_BYTES", path("runner-err").string()}};
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(SuiteCaptureTest, CapturedOutputIsPassedOnLiveAndKeptInTheReports) {
  struct Case {
    std::string format;
    bool from_variable;  // ZELK_TEST_CAPTURE_RUNNER_OUTPUT=1 instead of --capture-runner-output
    const RunnerBytes& bytes;
    bool fails;
  };
  const Case cases[] = {
      {"pretty", false, odd_bytes(), false}, {"pretty", true, megabytes(), true}, {"terse", false, odd_bytes(), true},
      {"json", false, odd_bytes(), true},    {"json", true, megabytes(), false},  {"junit", false, megabytes(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}{}, {}", c.format, c.from_variable ? " from the variable" : "",
                             c.fails ? ", failing" : ", passing",
                             &c.bytes == &megabytes() ? "megabytes" : "odd bytes"));
    std::filesystem::remove(path("streams"));
    Environment environment = writing(c.bytes);
    environment["ZELK_PROBE_STREAMS_FILE"] = path("streams").string();
    if (c.fails) environment["ZELK_PROBE_ACTION"] = "exit:1";
    std::vector<std::string> arguments = {"--exact", SCENARIO,      "--format",
                                          c.format,  "--junit-xml", path("report.xml").string()};
    if (c.from_variable) {
      environment["ZELK_TEST_CAPTURE_RUNNER_OUTPUT"] = "1";
    } else {
      arguments.push_back("--capture-runner-output");
    }
    const SuiteRun result = run(arguments, environment);
    ASSERT_TRUE(result.status.has_value()) << "stuck";
    EXPECT_TRUE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == (c.fails ? 1 : 0)) << result.err;

    // The runner read nothing and wrote into two pipes of its own.
    const std::vector<std::string> streams = zelk_testing::wait_for_lines(path("streams"), 3, 0ms);
    ASSERT_EQ(streams.size(), 3U);
    EXPECT_EQ(streams[0], "/dev/null");
    EXPECT_TRUE(streams[1].starts_with("pipe:[") && streams[2].starts_with("pipe:[") && streams[1] != streams[2])
        << fmt::format("{}", fmt::join(streams, " "));

    // Live: every byte, in order per stream; stdout only where it belongs.
    if (c.format == "json" || c.format == "junit") {
      EXPECT_EQ(result.err.size(), c.bytes.out.size() + c.bytes.err.size());
      if (&c.bytes == &megabytes()) {
        EXPECT_TRUE(only(result.err, OUT_ALPHABET) == c.bytes.out) << "stdout on the suite's stderr";
        EXPECT_TRUE(only(result.err, ERR_ALPHABET) == c.bytes.err) << "stderr on the suite's stderr";
      } else {
        EXPECT_TRUE(result.err == c.bytes.out + c.bytes.err || result.err == c.bytes.err + c.bytes.out);
      }
    } else {
      EXPECT_TRUE(result.out.starts_with("running 1 test\n" + c.bytes.out)) << "stdout on the suite's stdout";
      EXPECT_TRUE(result.err == c.bytes.err) << "stderr on the suite's stderr";
    }

    // Kept in the JUnit file, and on stdout in the format asked for.
    const std::string xml = read_file(path("report.xml"));
    EXPECT_TRUE(well_formed_xml(path("report.xml")));
    EXPECT_TRUE(element_text(xml, "system-out") == c.bytes.xml_out);
    EXPECT_TRUE(element_text(xml, "system-err") == c.bytes.xml_err);
    if (c.fails) {
      EXPECT_NE(xml.find(VERDICT), std::string::npos);
    }
    if (c.format == "json") {
      const std::vector<Json> events = json_events(result.out);
      ASSERT_EQ(events.size(), 5U);
      EXPECT_EQ(events[3]["event"].str(), c.fails ? "failed" : "ok");
      EXPECT_TRUE(events[3]["stdout"].str() == c.bytes.json_out);
      EXPECT_TRUE(events[3]["stderr"].str() == c.bytes.json_err);
      if (c.fails) {
        EXPECT_EQ(events[3]["message"].str(), VERDICT);
      }
    } else if (c.format == "junit") {
      EXPECT_TRUE(result.out == xml);
    } else if (c.fails) {
      // The failures section shows the kept stderr under the message.
      const std::string section =
          fmt::format("---- {} stdout ----\n{}\n---- {} runner stderr ----\n", SCENARIO, VERDICT, SCENARIO);
      const std::size_t at = result.out.find(section);
      ASSERT_NE(at, std::string::npos) << result.out.substr(result.out.size() -
                                                            std::min<std::size_t>(500, result.out.size()));
      std::string kept = c.bytes.shown_err;
      if (!kept.ends_with('\n')) kept += '\n';
      EXPECT_TRUE(result.out.compare(at + section.size(), kept.size() + 1, kept + "\n") == 0);
    }
  }
}

TEST_F(SuiteCaptureTest, WithoutCaptureTheRunnerWritesToTheSuitesOwnStreams) {
  struct Case {
    std::string format;
    std::optional<std::string> variable;  // ZELK_TEST_CAPTURE_RUNNER_OUTPUT
    bool stdout_to_stderr;
  };
  const Case cases[] = {
      {"pretty", std::nullopt, false},
      {"terse", "0", false},
      {"json", "", true},
      {"junit", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, variable {}", c.format, c.variable.value_or("<unset>")));
    std::filesystem::remove(path("streams"));
    std::filesystem::remove(path("go"));
    Environment environment = writing(odd_bytes());
    environment["ZELK_PROBE_STREAMS_FILE"] = path("streams").string();
    environment["ZELK_PROBE_ACTION"] = "wait-for:" + path("go").string();
    if (c.variable) environment["ZELK_TEST_CAPTURE_RUNNER_OUTPUT"] = *c.variable;
    // The suite reads a file where a user would type: the runner must not.
    scratch_.write_text("input", "typed by the user\n");
    zelk_testing::Command command = suite({"--exact", SCENARIO, "--format", c.format}, environment);
    command.stdin_path = path("input");
    BackgroundProcess process(command);

    // While the runner waits, its output streams are what the suite's are;
    // its input is /dev/null whatever the suite's is.
    const std::vector<std::string> streams = zelk_testing::wait_for_lines(path("streams"), 3, STUCK_AFTER);
    ASSERT_EQ(streams.size(), 3U);
    const auto suite_stream = [&](int fd) {
      return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", process.pid(), fd)).string();
    };
    EXPECT_EQ(streams[0], "/dev/null");
    EXPECT_EQ(streams[1], suite_stream(c.stdout_to_stderr ? 2 : 1));
    EXPECT_EQ(streams[2], suite_stream(2));
    scratch_.write_text("go", "");
    ASSERT_EQ(process.wait_for(STUCK_AFTER), 0) << process.err();

    if (c.stdout_to_stderr) {
      EXPECT_TRUE(process.err() == odd_bytes().out + odd_bytes().err);
      if (c.format == "json") {
        const std::vector<Json> events = json_events(process.out());
        ASSERT_EQ(events.size(), 5U);
        EXPECT_EQ(events[3].keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait"}));
      } else {
        scratch_.write_text("report.xml", process.out());
        EXPECT_TRUE(well_formed_xml(path("report.xml")));
        EXPECT_EQ(process.out().find("<system-"), std::string::npos);
      }
    } else {
      EXPECT_TRUE(process.out().starts_with("running 1 test\n" + odd_bytes().out));
      EXPECT_TRUE(process.err() == odd_bytes().err);
    }
  }
}

TEST_F(SuiteCaptureTest, ARunnersLeftoverChildStillWritingDoesNotHoldTheRun) {
  // The leftover child holds the card lock it inherited too: the second
  // scenario gets the card only once the child has ended, which it does at
  // its first write after the suite closed the pipes.
  const SuiteRun result = run({"--exact", "all_tile_reduction_works", SCENARIO, "--capture-runner-output"},
                              {{"ZELK_PROBE_ACTION", "leave-writer:" + path("writer").string()},
                               {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}});
  ASSERT_TRUE(result.status.has_value()) << "stuck";
  EXPECT_TRUE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0) << result.out << result.err;
  EXPECT_NE(result.out.find("2 passed; 0 failed"), std::string::npos) << result.out;
  const std::vector<std::string> writer = zelk_testing::wait_for_lines(path("writer"), 1, 0ms);
  ASSERT_EQ(writer.size(), 1U);
  EXPECT_TRUE(zelk_testing::wait_until_gone(std::stoi(writer[0]), STUCK_AFTER));
}

}  // namespace
}  // namespace zelk_runtime::testing
