/*
 * Names, guards and judges the profile that the GEMM runner writes. The caller builds the path,
 * checks its folder and removes any leftover, then takes the time and launches the runner, and
 * last hands the same path and time to the final check. That check opens the file under conditions
 * of type, owner and age, then applies the GEMM checks and the optional cycle budget.
 */
#include "gemm_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "scenario_failure.h"
#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/profile_report.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"
#include "zelk/text/values.h"

namespace zelk_runtime {

std::string gemm_profile_path(const char* tmpdir, pid_t pid, std::optional<std::uint32_t> card) {
  std::string path = tmpdir != nullptr ? tmpdir : "/tmp";
  // With /tmp, pid 7 and card 2 the result is /tmp/zelk-stack-gemm-profile-7-card2.capnp. An empty
  // dir gets no slash, which would otherwise move the file to the root folder.
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += fmt::format("zelk-stack-gemm-profile-{}{}.capnp", pid, card ? fmt::format("-card{}", *card) : "");
  return path;
}

namespace {

[[noreturn]] void fail_not_this_runs(const std::string& path, std::string_view why) {
  fail_unexpected(fmt::format("profile {}: {}", path, why));
}

// A file operation the host refused: its fault, not the runner's.
[[noreturn]] void fail_with_errno() {
  // Reads errno, so call this straight after the failing operation, before another call can change
  // it.
  fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())),
                  FailureCause::Infrastructure);
}

}  // namespace

FailureCause profile_failure_cause(zelk_package::Fault fault) {
  return fault == zelk_package::Fault::Host ? FailureCause::Infrastructure : FailureCause::Runner;
}

std::expected<double, std::string> parse_max_increase(std::string_view text) {
  const auto percent = zelk_text::parse_percent(text);
  if (!percent) {
    return std::unexpected(fmt::format("invalid {} value {}: {}", GEMM_MAX_INCREASE_VARIABLE,
                                       zelk_text::quoted_argument(text), percent.error()));
  }
  return *percent;
}

std::optional<std::string> check_gemm_baseline_variables() {
  const char* value = std::getenv(GEMM_MAX_INCREASE_VARIABLE.data());
  // Unset and empty both count as no setting. A bad limit is reported even when no baseline is
  // named.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const auto limit = parse_max_increase(value);
  if (!limit) return limit.error();
  return std::nullopt;
}

namespace {

// Opens the profile for reading only if its runner can have written it (see
// check_and_remove_profile).
std::unique_ptr<zelk_package::InputStream> open_this_runs_profile(const std::string& path,
                                                                  const timespec& launched_at) {
  auto opened = zelk_package::open_profile_file(path, zelk_package::Symlinks::Refuse);
  if (!opened) {
    struct stat link {};
    // ELOOP can also come from a loop of links among the parent folders, so lstat confirms that
    // the last component is itself a link before the message says so.
    if (opened.error().system_error() == std::error_code(ELOOP, std::system_category()) &&
        ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      fail_not_this_runs(path, "reached through a symbolic link");
    }
    if (opened.error().file_type()) fail_not_this_runs(path, opened.error().diagnostic());
    // Missing is the runner's failure (it did not write it); too many open
    // files is the host's.
    fail_unexpected(opened.error().diagnostic(), profile_failure_cause(opened.error().fault()));
  }
  const struct stat& info = opened->status;
  if (info.st_uid != ::geteuid()) {
    fail_not_this_runs(path,
                       fmt::format("owned by uid {}, not by this suite's user (uid {})", info.st_uid, ::geteuid()));
  }
  const timespec& modified = info.st_mtim;
  // Seconds decide first, then nanoseconds, and equal times pass: for a launch at 100 s 500 ns, a
  // file stamped 100 s 499 ns is refused and one stamped 100 s 500 ns is accepted.
  if (modified.tv_sec < launched_at.tv_sec ||
      (modified.tv_sec == launched_at.tv_sec && modified.tv_nsec < launched_at.tv_nsec)) {
    fail_not_this_runs(path, "last modified before its runner was launched");
  }
  return std::move(opened->stream);
}

}  // namespace

void check_profile_folder(const std::string& path, const char* tmpdir) {
  const std::size_t slash = path.rfind('/');
  // "p.capnp" gives ".", "/p.capnp" gives "/" and "/tmp/p.capnp" gives "/tmp".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  int error = 0;
  if (::stat(folder.c_str(), &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    // stat succeeded on this branch and left no errno to report, so the code is set by hand.
    error = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = errno;
  }
  if (error == 0) return;
  const std::string source =
      tmpdir == nullptr ? "/tmp (TMPDIR is unset)" : fmt::format("TMPDIR {}", zelk_text::quoted_argument(tmpdir));
  fail_unexpected(fmt::format("{}: cannot write the GEMM profile {} there: {}", source, zelk_text::shown(path),
                              zelk_text::system_error_text(std::error_code(error, std::system_category()))),
                  FailureCause::Infrastructure);
}

void remove_stale_profile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_with_errno();
  }
}

timespec profile_clock_now() {
  // A precise clock can be ahead of the last coarse tick, and a file written right after the
  // launch would then carry the earlier tick and be refused.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

void check_and_remove_profile(const std::string& path, const timespec& launched_at) {
  auto report = zelk_package::ProfileReport::read(open_this_runs_profile(path, launched_at));
  if (!report) {
    fail_unexpected(report.error().diagnostic(), profile_failure_cause(report.error().fault()));
  }
  // Each failure from here to the unlink leaves by a throw, so the profile stays on disk.
  if (auto failed = zelk_package::first_failed_gemm_profile_check(*report)) {
    throw ScenarioFailure(*failed);
  }
  // A profile that got slower than the lab's baseline fails too; the file
  // stays for `zelk-profile diff BASELINE PROFILE`.
  if (const char* baseline = std::getenv(GEMM_BASELINE_VARIABLE.data()); baseline != nullptr && *baseline != '\0') {
    const char* limit_text = std::getenv(GEMM_MAX_INCREASE_VARIABLE.data());
    const double limit = limit_text != nullptr && *limit_text != '\0'
                             ? parse_max_increase(limit_text).value_or(zelk_package::DEFAULT_MAX_INCREASE_PERCENT)
                             : zelk_package::DEFAULT_MAX_INCREASE_PERCENT;
    const auto verdict = zelk_package::check_cycle_budget(zelk_package::profile_totals(*report), baseline, limit);
    if (!verdict) {
      // The lab's baseline could not be read: not the card's business.
      fail_unexpected(verdict.error().message(), FailureCause::Infrastructure);
    }
    // The outer layer holds an error when the comparison could not be made; the inner one holds a
    // message only when the budget was exceeded.
    if (*verdict) {
      throw ScenarioFailure(**verdict);
    }
  }
  // Unlike in remove_stale_profile, a missing file is a failure here, since it was opened a moment
  // ago.
  if (unlink(path.c_str()) != 0) {
    fail_with_errno();
  }
}

}  // namespace zelk_runtime
