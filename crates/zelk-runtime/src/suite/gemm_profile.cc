#include "gemm_profile.h"

#include <fcntl.h>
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

zelk_package::OpenError::FileType file_type_of(mode_t mode) {
  using FileType = zelk_package::OpenError::FileType;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISCHR(mode)) return FileType::CharacterDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  if (S_ISSOCK(mode)) return FileType::Socket;
  return FileType::Unknown;
}

[[noreturn]] void fail_not_this_runs(const std::string& path, std::string_view why) {
  fail_unexpected(fmt::format("profile {}: {}", path, why));
}

[[noreturn]] void fail_with_errno() {
  fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())));
}

// Opens the profile for reading only if its runner can have written it (see
// check_and_remove_profile); O_NONBLOCK so that a FIFO cannot hang the open.
std::unique_ptr<zelk_package::InputStream> open_this_runs_profile(const std::string& path,
                                                                  const timespec& launched_at) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    struct stat link {};
    if (errno == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      fail_not_this_runs(path, "reached through a symbolic link");
    }
    fail_with_errno();
  }
  auto stream = std::make_unique<zelk_package::FileInputStream>(fd);  // closes it on every path below

  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fail_with_errno();
  }
  if (!S_ISREG(info.st_mode)) {
    fail_not_this_runs(path, zelk_package::OpenError::not_regular(file_type_of(info.st_mode)).diagnostic());
  }
  if (info.st_uid != ::geteuid()) {
    fail_not_this_runs(path,
                       fmt::format("owned by uid {}, not by this suite's user (uid {})", info.st_uid, ::geteuid()));
  }
  const timespec& modified = info.st_mtim;
  if (modified.tv_sec < launched_at.tv_sec ||
      (modified.tv_sec == launched_at.tv_sec && modified.tv_nsec < launched_at.tv_nsec)) {
    fail_not_this_runs(path, "last modified before its runner was launched");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail_with_errno();
  }
  return stream;
}

}  // namespace

void remove_stale_profile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())));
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
    fail_unexpected(report.error().diagnostic());
  }
  if (auto failed = zelk_package::first_failed_gemm_profile_check(*report)) {
    throw ScenarioFailure(*failed);
  }
  if (unlink(path.c_str()) != 0) {
    fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())));
  }
}

}  // namespace zelk_runtime
