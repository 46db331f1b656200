// Memory limits are limits: in a memory cgroup made for the test, a profile
// larger than the cgroup allows is refused with an error, by the tool and by
// ProfileReport::read, instead of the process being killed. Skipped, saying
// why, where no memory cgroup can be made (not root, no memory controller).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
  std::vector<zelk_testing::ProcessResult> results;
  for (const char* command : {"summary", "check", "diff"}) {
    std::vector<std::string> args = {command, big};
    if (std::string(command) == "diff") args.push_back(big);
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

  auto roomy = MemoryCgroup::make(96 * MIB);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MemoryCgroup>>(roomy)) << std::get<std::string>(roomy);
  MemoryCgroup& fits = *std::get<std::unique_ptr<MemoryCgroup>>(roomy);
  ASSERT_TRUE(fits.enter());
  const auto summary = zelk_testing::run_process({.program = ZELK_PROFILE_TOOL, .arguments = {"summary", big}});
  fits.leave();
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
}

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
