#include "gemm_profile.h"

#include <unistd.h>

#include <cerrno>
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

void remove_stale_profile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_unexpected(zelk_text::system_error_text(std::error_code(errno, std::system_category())));
  }
}

void check_and_remove_profile(const std::string& path) {
  auto input = zelk_package::open_profile_file(path);
  if (!input) {
    fail_unexpected(input.error().diagnostic());
  }
  auto report = zelk_package::ProfileReport::read(std::move(*input));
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
