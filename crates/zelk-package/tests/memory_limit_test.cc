// Memory limits are limits: in a memory cgroup made for the test, a profile
// larger than the cgroup allows is refused with an error, by the tool and by
// ProfileReport::read, instead of the process being killed. Skipped, saying
// why, where no memory cgroup can be made (not root, no memory controller).
// Under any limit on its address space (ulimit -v), each view of the tool
// ends with an error or succeeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "profile_fixture.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

constexpr std::uint64_t MIB = 1 << 20;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to a cgroup control file; false with errno set when refused.
bool write_control(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written;
}

// A memory cgroup below this process's own (v2 where its memory controller is
// there, v1 otherwise), which this process enters and leaves again; the
// programs it starts meanwhile are in it.
class MemoryCgroup {
 public:
  // The cgroup, or why none can be made.
  static std::variant<std::unique_ptr<MemoryCgroup>, std::string> make(std::uint64_t limit_bytes) {
    const std::string own = read_text("/proc/self/cgroup");
    std::istringstream lines(own);
    std::optional<std::filesystem::path> v1;
    std::optional<std::filesystem::path> v2;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.starts_with("0::") &&
          read_text("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
        v2 = std::filesystem::path("/sys/fs/cgroup") / path.substr(1);
      } else if (("," + controllers + ",").find(",memory,") != std::string::npos &&
                 std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
        v1 = std::filesystem::path("/sys/fs/cgroup/memory") / path.substr(1);
      }
    }
    std::string why = "no memory cgroup hierarchy is mounted";
    for (const auto& [parent, limit_file] : {std::pair{v2, "memory.max"}, std::pair{v1, "memory.limit_in_bytes"}}) {
      if (!parent) continue;
      auto cgroup = std::unique_ptr<MemoryCgroup>(new MemoryCgroup(*parent));
      if (!cgroup->create(limit_file, limit_bytes, why)) continue;
      return cgroup;
    }
    return why;
  }

  ~MemoryCgroup() {
    if (entered_) write_control(parent_ / "cgroup.procs", std::to_string(::getpid()));
    if (created_) ::rmdir(path_.c_str());
  }

  bool enter() { return entered_ = write_control(path_ / "cgroup.procs", std::to_string(::getpid())); }
  void leave() {
    if (entered_) entered_ = !write_control(parent_ / "cgroup.procs", std::to_string(::getpid()));
  }

 private:
  explicit MemoryCgroup(std::filesystem::path parent)
      : parent_(std::move(parent)),
        path_(parent_ / ("zelk-memory-limit-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))) {}

  static inline int made_ = 0;

  bool create(const char* limit_file, std::uint64_t limit_bytes, std::string& why) {
    if (::mkdir(path_.c_str(), 0755) != 0) {
      why = "cannot make " + path_.string() + ": " + std::strerror(errno);
      return false;
    }
    created_ = true;
    if (!write_control(path_ / limit_file, std::to_string(limit_bytes))) {
      why = "cannot set " + (path_ / limit_file).string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::filesystem::path parent_;
  std::filesystem::path path_;
  bool created_ = false;
  bool entered_ = false;
};

// One sample whose operation is `bytes` long: a profile of about that size.
ProfileReport profile_of_about(std::uint64_t bytes) {
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  CycleSample sample;
  sample.step.operation = std::string(bytes, 'o');
  report.tiles.push_back(TileProfile{0, {sample}});
  return report;
}

class MemoryLimits : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers need more memory than the small cgroups here allow";
#endif
  }

  zelk_testing::ScratchDirectory dir_;
};

TEST_F(MemoryLimits, TheToolRefusesAProfileLargerThanItsCgroupAllowsAndReadsOneThatFits) {
  const std::string big = dir_.write("big.capnp", testing::encode(profile_of_about(24 * MIB))).string();
  auto made = MemoryCgroup::make(16 * MIB);
  if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << "no memory cgroup: " << *why;
  MemoryCgroup& cgroup = *std::get<std::unique_ptr<MemoryCgroup>>(made);
  ASSERT_TRUE(cgroup.enter()) << std::strerror(errno);
  const std::string out = (dir_.path() / "out.file").string();
  const std::vector<std::vector<std::string>> commands = {
      {"summary", big},
      {"check", big},
      {"diff", big, big},
      {"trace", big, "-o", out},
      {"heatmap", big, "-o", out},
      {"heatmap", big, "--base", big, "-o", out},
  };
  std::vector<zelk_testing::ProcessResult> results;
  for (const std::vector<std::string>& args : commands) {
    results.push_back(zelk_testing::run_process({.program = ZELK_PROFILE_TOOL, .arguments = args}));
  }
  cgroup.leave();
  for (const zelk_testing::ProcessResult& result : results) {
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("error: " + big + ": too large to read: reading the message needs "))
        << result.err;
    EXPECT_TRUE(result.err.ends_with(" bytes left under the memory cgroup's limit\n")) << result.err;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"big.capnp"}) << "no output, no temporary file";

  auto roomy = MemoryCgroup::make(96 * MIB);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MemoryCgroup>>(roomy)) << std::get<std::string>(roomy);
  MemoryCgroup& fits = *std::get<std::unique_ptr<MemoryCgroup>>(roomy);
  ASSERT_TRUE(fits.enter());
  const auto summary = zelk_testing::run_process({.program = ZELK_PROFILE_TOOL, .arguments = {"summary", big}});
  fits.leave();
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
}

// The least limit in [low, high] at which `holds` is true, to a page, for a
// `holds` that is false below some limit and true from it on.
std::uint64_t least_limit(std::uint64_t low, std::uint64_t high, const std::function<bool(std::uint64_t)>& holds) {
  constexpr std::uint64_t PAGE = 4096;
  while (high - low > PAGE) {
    const std::uint64_t middle = (low + high) / 2 / PAGE * PAGE;
    (holds(middle) ? high : low) = middle;
  }
  return high;
}

// A view of the tool: its arguments, given the profile and a directory for
// its output.
struct ToolView {
  const char* name;
  std::vector<std::string> (*arguments)(const std::string& profile, const std::filesystem::path& out);
};

const ToolView TOOL_VIEWS[] = {
    {"summary",
     [](const std::string& p, const std::filesystem::path&) {
       return std::vector<std::string>{"summary", p};
     }},
    {"check",
     [](const std::string& p, const std::filesystem::path&) {
       return std::vector<std::string>{"check", p};
     }},
    {"diff",
     [](const std::string& p, const std::filesystem::path&) {
       return std::vector<std::string>{"diff", p, p};
     }},
    {"trace",
     [](const std::string& p, const std::filesystem::path& out) {
       return std::vector<std::string>{"trace", p, "-o", (out / "trace.json").string()};
     }},
    {"heatmap",
     [](const std::string& p, const std::filesystem::path& out) {
       return std::vector<std::string>{"heatmap", p, "-o", (out / "card.svg").string()};
     }},
    {"heatmap_base",
     [](const std::string& p, const std::filesystem::path& out) {
       return std::vector<std::string>{"heatmap", p, "--base", p, "-o", (out / "change.svg").string()};
     }},
};

// For the test's listing: the view's name rather than its bytes.
void PrintTo(const ToolView& view, std::ostream* out) { *out << view.name; }

class MemoryEdge : public MemoryLimits, public ::testing::WithParamInterface<ToolView> {};

// The view, under every RLIMIT_AS from the least at which the program is
// loaded at all (below it, the dynamic loader fails with its own message and
// exit status 127, before the program runs) to the least at which the view
// succeeds, a page apart: the limits cross the reader's allocations (the
// message, what the sinks keep) and the output side's (the buffers, the SVG,
// the trace's events). Each run ends with exit 0, or exit 1 and an "error: "
// line; never by a signal or std::terminate; and no temporary file is left
// beside the output.
TEST_P(MemoryEdge, TheViewEndsWithAnErrorOrSucceedsUnderAnyAddressSpaceLimit) {
  ProfileReport gemm;  // a card's worth of tiles, as the GEMM runner writes, with few samples
  gemm.clock_hz = 1'330'000'000;
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    CycleSample sample;
    sample.step.kind = static_cast<ProfileStepKind>(tile % 4);
    sample.step.operation = "gemm";
    sample.end_cycle = 10 + tile;
    gemm.tiles.push_back(TileProfile{tile, {sample, sample}});
  }
  const std::string profile = dir_.write("gemm.capnp", testing::encode(gemm)).string();
  const std::filesystem::path out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  const std::vector<std::string> arguments = GetParam().arguments(profile, out);
  const auto run = [&](std::uint64_t limit) {
    return zelk_testing::run_process(
        {.program = ZELK_PROFILE_TOOL, .arguments = arguments, .address_space_limit = limit});
  };
  const auto temporary_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(entry.path());
    }
    return names;
  };

  constexpr std::uint64_t LOW = 1 << 20;
  constexpr std::uint64_t HIGH = std::uint64_t{1} << 30;
  ASSERT_EQ(run(HIGH).exit_code, 0) << zelk_testing::describe(run(HIGH));
  const std::uint64_t loaded = least_limit(LOW, HIGH, [&](std::uint64_t limit) { return run(limit).exit_code != 127; });
  const std::uint64_t succeeds =
      least_limit(loaded, HIGH, [&](std::uint64_t limit) { return run(limit).exit_code == 0; });
  // Each wrong outcome once, with the first limit and the number of limits that gave it.
  std::map<std::string, std::pair<std::uint64_t, std::size_t>> wrong;
  for (std::uint64_t limit = loaded; limit <= succeeds; limit += 4096) {
    const zelk_testing::ProcessResult result = run(limit);
    const bool ended_well =
        result.exited && (result.exit_code == 0 || (result.exit_code == 1 && result.err.starts_with("error: ")));
    const std::vector<std::string> left = temporary_files();
    for (const std::string& file : left) std::filesystem::remove(file);
    if (ended_well && left.empty()) continue;
    const std::string outcome =
        (result.exited ? fmt::format("exit {}", result.exit_code) : fmt::format("signal {}", result.signal)) +
        (left.empty() ? "" : ", a temporary file left") + ": " + result.err.substr(0, result.err.find('\n'));
    auto& [first, count] = wrong.try_emplace(outcome, limit, 0).first->second;
    ++count;
  }
  for (const auto& [outcome, seen] : wrong) {
    ADD_FAILURE() << outcome << " (from " << seen.first / 1024 << " KiB, " << seen.second << " limits of those from "
                  << loaded / 1024 << " KiB to " << succeeds / 1024 << " KiB)";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryView, MemoryEdge, ::testing::ValuesIn(TOOL_VIEWS),
                         [](const ::testing::TestParamInfo<ToolView>& view) { return std::string(view.param.name); });

TEST_F(MemoryLimits, TheReportCountsTheMessageItHoldsAgainstTheCgroupsLimit) {
  // The message fits; the message and a report as large do not.
  const auto big = dir_.write("big.capnp", testing::encode(profile_of_about(24 * MIB)));
  auto made = MemoryCgroup::make(40 * MIB);
  if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << "no memory cgroup: " << *why;
  MemoryCgroup& cgroup = *std::get<std::unique_ptr<MemoryCgroup>>(made);
  ASSERT_TRUE(cgroup.enter()) << std::strerror(errno);
  auto stream = open_profile_file(big);
  ASSERT_TRUE(stream.has_value());
  const auto report = ProfileReport::read(std::move(*stream));
  cgroup.leave();
  ASSERT_FALSE(report.has_value()) << "a 24 MB message and its 24 MB report read in a 40 MB cgroup";
  const auto* capnp = report.error().get_if<PackageError::Capnp>();
  ASSERT_NE(capnp, nullptr) << report.error().diagnostic();
  EXPECT_EQ(capnp->error.kind, CapnpErrorKind::Overloaded);
  EXPECT_TRUE(capnp->error.extra.starts_with("the report would need more than ")) << capnp->error.extra;
  EXPECT_TRUE(capnp->error.extra.ends_with(" bytes left under the memory cgroup's limit")) << capnp->error.extra;
  EXPECT_EQ(report.error().fault(), Fault::Host);
}

}  // namespace
}  // namespace zelk_package
