#include "gemm_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"
#include "zelk/runtime/scenario_failure.h"
#include "zelk/text/system_error_text.h"

namespace zelk_runtime {

std::string gemm_profile_path(const char* tmpdir, pid_t pid) {
  std::string path = tmpdir != nullptr ? tmpdir : "/tmp";
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += fmt::format("zelk-stack-gemm-profile-{}.capnp", pid);
  return path;
}

namespace {

[[noreturn]] void fail_not_this_runs(const std::string& path, std::string_view why) {
  fail_unexpected(fmt::format("profile {}: {}", path, why));
}

// A file operation the host refused: its fault, not the runner's.
[[noreturn]] void fail_with_errno() {
  fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())),
                  FailureCause::Infrastructure);
}

}  // namespace

FailureCause profile_failure_cause(const zelk_package::PackageError& error) {
  if (error.get_if<zelk_package::PackageError::Io>() != nullptr) return FailureCause::Infrastructure;
  if (const auto* capnp = error.get_if<zelk_package::PackageError::Capnp>();
      capnp != nullptr && capnp->error.kind == zelk_package::CapnpErrorKind::Overloaded) {
    return FailureCause::Infrastructure;
  }
  return FailureCause::Runner;
}

namespace {

// Opens the profile for reading only if its runner can have written it (see
// check_and_remove_profile).
std::unique_ptr<zelk_package::InputStream> open_this_runs_profile(const std::string& path,
                                                                  const timespec& launched_at) {
  auto opened = zelk_package::open_profile_file(path, zelk_package::Symlinks::Refuse);
  if (!opened) {
    struct stat link {};
    if (opened.error().system_error() == std::error_code(ELOOP, std::system_category()) &&
        ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      fail_not_this_runs(path, "reached through a symbolic link");
    }
    if (opened.error().file_type()) fail_not_this_runs(path, opened.error().diagnostic());
    // Missing is the runner's failure: it did not write it. Any other
    // refusal to open is the host's.
    const bool missing = opened.error().system_error() == std::error_code(ENOENT, std::system_category());
    fail_unexpected(opened.error().diagnostic(), missing ? FailureCause::Runner : FailureCause::Infrastructure);
  }
  const struct stat& info = opened->status;
  if (info.st_uid != ::geteuid()) {
    fail_not_this_runs(path,
                       fmt::format("owned by uid {}, not by this suite's user (uid {})", info.st_uid, ::geteuid()));
  }
  const timespec& modified = info.st_mtim;
  if (modified.tv_sec < launched_at.tv_sec ||
      (modified.tv_sec == launched_at.tv_sec && modified.tv_nsec < launched_at.tv_nsec)) {
    fail_not_this_runs(path, "last modified before its runner was launched");
  }
  return std::move(opened->stream);
}

}  // namespace

void remove_stale_profile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_with_errno();
  }
}

timespec profile_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

void check_and_remove_profile(const std::string& path, const timespec& launched_at) {
  auto report = zelk_package::ProfileReport::read(open_this_runs_profile(path, launched_at));
  if (!report) {
    fail_unexpected(report.error().diagnostic(), profile_failure_cause(report.error()));
  }
  if (auto failed = zelk_package::first_failed_gemm_profile_check(*report)) {
    throw ScenarioFailure(*failed);
  }
  if (unlink(path.c_str()) != 0) {
    fail_with_errno();
  }
}

}  // namespace zelk_runtime
