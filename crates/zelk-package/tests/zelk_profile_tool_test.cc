// Runs the built zelk-profile on files and checks exit statuses and outputs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using zelk_testing::ProcessResult;

class ZelkProfileTool : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) const {
    return zelk_testing::run_process(
        {.program = ZELK_PROFILE_TOOL, .arguments = std::move(args), .inherit_environment = true});
  }

  std::string write(const std::string& name, const ProfileReport& report, std::uint32_t version = 1) const {
    return dir_.write(name, testing::encode(report, version)).string();
  }

  zelk_testing::ScratchDirectory dir_;
};

ProfileReport gemm_like_profile() {
  ProfileReport profile;
  profile.clock_hz = 1'330'000'000;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    CycleSample sample;
    sample.step.kind = static_cast<ProfileStepKind>(t % 4);
    sample.start_cycle = t;
    sample.end_cycle = t + 10;
    profile.tiles.push_back(TileProfile{t, {sample}});
  }
  return profile;
}

TEST_F(ZelkProfileTool, SummaryCountsSamplesAndCyclesPerKind) {
  ProfileReport profile = testing::sample_report();
  // A wrapped counter: 4294967295 -> 9 is 10 cycles.
  profile.tiles[2].samples.push_back(CycleSample{ProfileStep{}, 4294967295u, 9});
  const ProcessResult result = run({"summary", write("p.capnp", profile)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "clock: 1330000000 Hz\n"
            "tiles: 3\n"
            "samples: 5\n"
            "exchange: 2 samples, 260 cycles (1 wrapped)\n"
            "compute: 1 samples, 250 cycles (0 wrapped)\n"
            "synchronization: 1 samples, 250 cycles (0 wrapped)\n"
            "idle: 1 samples, 250 cycles (0 wrapped)\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ZelkProfileTool, CheckPrintsOkOrTheFirstFailedCheck) {
  const ProcessResult ok = run({"check", write("ok.capnp", gemm_like_profile())});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");

  ProfileReport no_clock = gemm_like_profile();
  no_clock.clock_hz = 0;
  const ProcessResult failed = run({"check", write("no-clock.capnp", no_clock)});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "assertion failed: profile.clock_hz > 0\n");

  const ProcessResult few = run({"check", write("few.capnp", testing::sample_report())});
  EXPECT_EQ(few.exit_code, 1);
  EXPECT_EQ(few.out, "assertion `left == right` failed\n  left: 3\n right: 1472\n");
}

TEST_F(ZelkProfileTool, UnreadableProfilesFailWithTheErrorOnStderr) {
  const std::string bad_version = write("v4.capnp", testing::sample_report(), 4);
  const std::string missing = (dir_.path() / "missing.capnp").string();
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir_.write("empty.capnp", {}).string();
  // Framed whole, and bad only in its last tile's last sample.
  const std::string bad_kind =
      dir_.write("kind-9.capnp",
                 testing::mutated([](testing::Root r) { testing::set_kind(testing::step_of(r, 1, 1), 9); }))
          .string();
  struct Case {
    std::string file;
    std::string err;
  };
  const std::vector<Case> cases = {
      {bad_version, "error: Invalid(\"unsupported profile schema version 4\")\n"},
      {bad_kind, "error: SchemaEnum(9)\n"},
      {empty, "error: Capnp(Error { kind: Failed, extra: \"premature end of file: the input holds no message\" })\n"},
      {missing, "error: cannot open profile '" + missing + "': No such file or directory (os error 2)\n"},
      {fifo, "error: cannot open profile '" + fifo + "': not a regular file (it is a FIFO)\n"},
      {dir_.path().string(),
       "error: cannot open profile '" + dir_.path().string() + "': not a regular file (it is a directory)\n"},
  };
  // The views that write an output write nothing of it, even to standard output.
  const std::vector<std::vector<std::string>> commands = {
      {"summary"}, {"check"}, {"trace", "-o", "-"}, {"heatmap", "-o", "-"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0] + " " + c.file);
      std::vector<std::string> args = command;
      args.insert(args.begin() + 1, c.file);
      const ProcessResult result = run(args);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
    }
  }
}

TEST_F(ZelkProfileTool, TraceAndHeatmapWriteTheirFilesAndWarnAboutWhatTheyFlag) {
  ProfileReport profile = gemm_like_profile();
  profile.tiles[7].samples[0].end_cycle = 0;  // end below start: flagged in the trace
  const std::string file = write("gemm.capnp", profile);
  const std::string json = (dir_.path() / "trace.json").string();
  const ProcessResult trace = run({"trace", file, "-o", json});
  EXPECT_EQ(trace.exit_code, 0) << trace.err;
  EXPECT_EQ(trace.err, "warning: 1 samples flagged as anomalies (see the \"anomaly\" args in the trace)\n");
  EXPECT_EQ(zelk_testing::read_file(json).rfind("{\"traceEvents\":[", 0), 0u);

  const std::string svg = (dir_.path() / "card.svg").string();
  for (const std::string kind : {"exchange", "compute", "synchronization", "idle", "busy"}) {
    SCOPED_TRACE(kind);
    const ProcessResult heatmap = run({"heatmap", file, "-o", svg, "--kind", kind});
    EXPECT_EQ(heatmap.exit_code, 0) << heatmap.err;
    EXPECT_EQ(heatmap.err, "");
    EXPECT_NE(zelk_testing::read_file(svg).find("<svg"), std::string::npos);
  }

  const ProcessResult sparse = run({"heatmap", write("sparse.capnp", testing::sample_report()), "-o", svg});
  EXPECT_EQ(sparse.exit_code, 0) << sparse.err;
  EXPECT_EQ(sparse.err,
            "warning: 1469 tiles have no entry in the profile and are drawn hatched: "
            "0, 1, 2, 4, 5, 6, 7, 8, 9, 10 and 1459 more\n");
  // The temporary files were renamed or removed: only inputs and outputs remain.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"card.svg", "gemm.capnp", "sparse.capnp", "trace.json"}));
}

TEST_F(ZelkProfileTool, TraceCutsKeepTheirTilesAndCyclesAndSayWhenNothingIsLeft) {
  const std::string file = write("gemm.capnp", gemm_like_profile());  // tile t: one sample, cycles t to t + 10
  const std::string json = (dir_.path() / "cut.json").string();
  struct Case {
    std::vector<std::string> cut;
    std::size_t samples;
    std::string err;
  };
  const std::string nothing = "warning: no sample lies in the cut; the trace holds none\n";
  const Case cases[] = {
      {{"--tiles", "0-63,100"}, 65, ""},
      {{"--tiles", "1471,1400-1500"}, 72, ""},
      {{"--tiles", "5000"}, 0, nothing},
      {{"--cycles", "100:110"}, 19, ""},  // tiles 91 to 109 have a cycle in [100, 110)
      {{"--cycles", "1400:"}, 81, ""},    // tiles 1391 to 1471
      {{"--cycles", ":1"}, 1, ""},
      {{"--cycles", "2000:3000"}, 0, nothing},
      {{"--tiles", "0-99", "--cycles", "50:"}, 59, ""},  // tiles 41 to 99
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut[1]);
    std::vector<std::string> args = {"trace", file, "-o", json};
    args.insert(args.end(), c.cut.begin(), c.cut.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.err);
    const std::string trace = zelk_testing::read_file(json);
    std::size_t samples = 0;
    for (std::size_t at = trace.find("\"ph\":\"X\""); at != std::string::npos;
         at = trace.find("\"ph\":\"X\"", at + 1)) {
      ++samples;
    }
    EXPECT_EQ(samples, c.samples);
  }
}

TEST_F(ZelkProfileTool, OutputsThatCannotBeWrittenFailAndLeaveNothingBehind) {
  const std::string file = write("gemm.capnp", gemm_like_profile());
  const std::string no_dir = (dir_.path() / "absent" / "trace.json").string();
  const ProcessResult missing_dir = run({"trace", file, "-o", no_dir});
  EXPECT_EQ(missing_dir.exit_code, 1);
  EXPECT_EQ(missing_dir.err, "error: cannot write '" + no_dir + "': No such file or directory (os error 2)\n");

  const auto occupied = dir_.path() / "occupied";
  std::filesystem::create_directory(occupied);
  std::filesystem::create_directory(occupied / "keep");  // a non-empty directory cannot be replaced
  const ProcessResult onto_directory = run({"heatmap", file, "-o", occupied.string()});
  EXPECT_EQ(onto_directory.exit_code, 1);
  EXPECT_EQ(onto_directory.err, "error: cannot write '" + occupied.string() + "': Is a directory (os error 21)\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "the temporary file was removed";

  // A profile that cannot be read leaves an existing output alone, and its
  // error is the one told when the output could not be written either.
  const std::string v0 = write("v0.capnp", testing::sample_report(), 0);
  const auto previous = dir_.write("previous.json", testing::Bytes(3, std::byte{'x'}));
  for (const std::string command : {"trace", "heatmap"}) {
    for (const std::string& output : {previous.string(), no_dir}) {
      SCOPED_TRACE(command + " -o " + output);
      const ProcessResult unreadable = run({command, v0, "-o", output});
      EXPECT_EQ(unreadable.exit_code, 1);
      EXPECT_EQ(unreadable.err, "error: Invalid(\"unsupported profile schema version 0\")\n");
    }
  }
  EXPECT_EQ(zelk_testing::read_file(previous), "xxx");
  entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 4u) << "no temporary file was left behind";
}

TEST_F(ZelkProfileTool, OutputsGoWhereTheyPointWithoutReplacingLinksOrDevices) {
  const std::string file = write("gemm.capnp", gemm_like_profile());

  const ProcessResult to_stdout = run({"trace", file, "-o", "-"});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out.rfind("{\"traceEvents\":[", 0), 0u);
  EXPECT_EQ(to_stdout.err, "");

  // A socket stays: a file in its place would cut off whoever listens there.
  const std::string socket_path = (dir_.path() / "s.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const ProcessResult to_socket = run({"trace", file, "-o", socket_path});
  ::close(listener);
  EXPECT_EQ(to_socket.exit_code, 1);
  EXPECT_EQ(to_socket.err, "error: cannot write '" + socket_path + "': No such device or address (os error 6)\n");
  EXPECT_TRUE(std::filesystem::is_socket(socket_path));

  const ProcessResult to_device = run({"heatmap", file, "-o", "/dev/null"});
  EXPECT_EQ(to_device.exit_code, 0) << to_device.err;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  std::filesystem::create_directory(dir_.path() / "views");
  std::filesystem::create_symlink("views/trace.json", dir_.path() / "link.json");
  const ProcessResult through_link = run({"trace", file, "-o", (dir_.path() / "link.json").string()});
  EXPECT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "link.json"));
  EXPECT_EQ(zelk_testing::read_file(dir_.path() / "views" / "trace.json"), to_stdout.out);
}

TEST_F(ZelkProfileTool, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  const testing::Bytes profile = testing::encode(gemm_like_profile());
  const std::string file = dir_.write("gemm.capnp", profile).string();
  const std::string hard_link = (dir_.path() / "same.capnp").string();
  std::filesystem::create_hard_link(file, hard_link);
  for (const std::string command : {"trace", "heatmap"}) {
    for (const std::string& output : {file, hard_link}) {
      SCOPED_TRACE(command + " -o " + output);
      const ProcessResult result = run({command, file, "-o", output});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, "error: cannot write '" + output + "': it is the input profile '" + file + "'\n");
    }
  }
  const std::string kept = zelk_testing::read_file(file);
  EXPECT_EQ(kept, std::string(reinterpret_cast<const char*>(profile.data()), profile.size()));
}

TEST_F(ZelkProfileTool, BadUsageExitsWithTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{}, "error: missing command"},
      {{"sumary", "x"}, "error: unknown command 'sumary', did you mean 'summary'?"},
      {{"frobnicate"}, "error: unknown command 'frobnicate'"},
      {{"check"}, "error: 'check' needs a FILE"},
      {{"summary", "a", "b"}, "error: unexpected argument 'b'"},
      {{"summary", "a", "-o", "x"}, "error: 'summary' takes no -o"},
      {{"trace", "a"}, "error: 'trace' needs -o OUT"},
      {{"trace", "a", "-o"}, "error: '-o' needs a value"},
      {{"trace", "a", "-o", "x", "--kind", "idle"}, "error: 'trace' takes no --kind"},
      {{"heatmap", "a", "-o", "x", "--kind", "Idle"},
       "error: unknown kind 'Idle' (expected exchange, compute, synchronization, idle or busy)"},
      {{"check", "--verbose", "a"}, "error: unknown option '--verbose'"},
      {{"hetmap"}, "error: unknown command 'hetmap', did you mean 'heatmap'?"},
      {{"trace", "a", "-o", "x", "-o", "y"}, "error: '-o' given twice"},
      {{"heatmap", "a", "--kind", "idle", "-o", "x", "--kind", "busy"}, "error: '--kind' given twice"},
      {{"heatmap", "a", "-o", "x", "--tiles", "0"}, "error: 'heatmap' takes no --tiles"},
      {{"summary", "a", "--time", "real"}, "error: 'summary' takes no --time"},
      {{"trace", "a", "-o", "x", "--time", "ns"}, "error: unknown --time 'ns' (expected cycles or real)"},
      {{"trace", "a", "-o", "x", "--format", "perfetto"},
       "error: unknown --format 'perfetto' (expected chrome or speedscope)"},
      {{"trace", "a", "-o", "x", "--tiles", "0-63,x"},
       "error: --tiles '0-63,x': 'x' is not a physical tile number (0 to 4294967295) or a range of them such as 0-63"},
      {{"trace", "a", "-o", "x", "--tiles", ""},
       "error: --tiles '': '' is not a physical tile number (0 to 4294967295) or a range of them such as 0-63"},
      {{"trace", "a", "-o", "x", "--tiles", "0,,1"},
       "error: --tiles '0,,1': '' is not a physical tile number (0 to 4294967295) or a range of them such as 0-63"},
      {{"trace", "a", "-o", "x", "--tiles", "4294967296"},
       "error: --tiles '4294967296': '4294967296' is not a physical tile number (0 to 4294967295) or a range of "
       "them such as 0-63"},
      {{"trace", "a", "-o", "x", "--tiles", "9-3"}, "error: --tiles '9-3': the range '9-3' runs backwards"},
      {{"trace", "a", "-o", "x", "--cycles", "100"},
       "error: --cycles '100': expected FROM:TO in cycles, such as 0:100000"},
      {{"trace", "a", "-o", "x", "--cycles", "5:-1"},
       "error: --cycles '5:-1': '-1' is not a cycle count (0 to 4294967295)"},
      {{"trace", "a", "-o", "x", "--cycles", "9:9"},
       "error: --cycles '9:9': the window '9:9' holds no cycle: TO must lie above FROM"},
      {{"trace", "a", "-o", "x", "--cycles", "0:1", "--cycles", "2:3"}, "error: '--cycles' given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
    EXPECT_NE(result.err.find("usage: zelk-profile summary FILE\n"), std::string::npos);
  }
  const ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: zelk-profile summary FILE\n", 0), 0u);
  EXPECT_EQ(help.err, "");
}

TEST_F(ZelkProfileTool, HelpNamesTheViewersThatOpenTheTrace) {
  const ProcessResult help = run({"trace", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "usage: zelk-profile summary FILE\n"
            "       zelk-profile check FILE\n"
            "       zelk-profile trace FILE -o OUT.json [--time cycles|real] [--format chrome|speedscope]\n"
            "                          [--tiles LIST] [--cycles FROM:TO]\n"
            "       zelk-profile heatmap FILE -o OUT.svg [--kind exchange|compute|synchronization|idle|busy]\n"
            "       zelk-profile --help\n"
            "       zelk-profile --version\n"
            "\n"
            "Looks into a cycle profile written by the blocked GEMM runner.\n"
            "  summary  print the clock, the tile and sample counts and, per step kind,\n"
            "           the samples and their cycles (end - start; an end below its start\n"
            "           counts as one wrap of the 32-bit counter and is shown as wrapped)\n"
            "  check    apply the GEMM scenario's seven checks: print \"ok\", or the first\n"
            "           failed check's message and exit with 1\n"
            "  trace    write a trace-event file, one track per tile; open it in the\n"
            "           Perfetto UI, Chromium's DevTools Performance panel or speedscope\n"
            "           --time cycles  (default) one cycle is one trace microsecond: a\n"
            "                          viewer's us are cycles, its ms thousands of cycles\n"
            "           --time real    microseconds of the card's clock\n"
            "           --format speedscope  speedscope's own format: one frame per kind\n"
            "                          and operation, so that its views total them\n"
            "           --tiles LIST   only these physical tiles, e.g. 0-63,100\n"
            "           --cycles FROM:TO  only the samples with a cycle in [FROM, TO);\n"
            "                          either end may be left out\n"
            "           A trace above 512 MiB, which the Performance panel cannot open,\n"
            "           is still written, with a warning naming a --tiles cut that fits.\n"
            "  heatmap  write an SVG picture of the card, each tile coloured by its\n"
            "           cycles of one kind (default: busy, every kind but idle)\n"
            "OUT is written whole or not at all: a temporary file beside it (beside the\n"
            "target, for a symbolic link) is renamed over it when complete. A character\n"
            "device or FIFO is written in place, and -o - writes to standard output.\n"
            "OUT cannot be FILE itself. Use -- before a FILE that starts with '-'.\n"
            "\n"
            "Exit status: 0 done, 1 unreadable profile, failed check or unwritable output,\n"
            "2 bad usage.\n");
}

TEST_F(ZelkProfileTool, HelpAfterDoubleDashOrAsAnOptionValueIsAFileName) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"summary", "--", "--help"}, "error: cannot open profile '--help': No such file or directory (os error 2)\n"},
      {{"check", "--", "-h"}, "error: cannot open profile '-h': No such file or directory (os error 2)\n"},
      {{"trace", "missing.capnp", "-o", "--help"},
       "error: cannot open profile 'missing.capnp': No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace zelk_package
