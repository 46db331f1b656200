// The profile file of the blocked GEMM scenario: where it goes, and what is
// done with it around the runner's launch.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scenario_failure.h"
#include "zelk/package/package_error.h"

namespace zelk_runtime {

// Whose fault a profile that cannot be read is: the host's (an
// infrastructure error) when reading it failed for a reason of the host (an
// I/O error, too large for the memory it may use, too many open files), the
// runner's when it is missing or what it wrote is not a profile (not a Cap'n
// Proto message, not valid, bad UTF-8): zelk_package::Fault.
FailureCause profile_failure_cause(zelk_package::Fault fault);

// The lab's cycle budget for the GEMM profile, opt-in: with
// ZELK_TEST_GEMM_BASELINE set (and not empty), a profile that passes the
// checks is compared with the baseline profile at that path, and a step kind
// whose cycles grew by more than ZELK_TEST_GEMM_MAX_INCREASE percent (default
// zelk_package::DEFAULT_MAX_INCREASE_PERCENT) fails the scenario.
inline constexpr std::string_view GEMM_BASELINE_VARIABLE = "ZELK_TEST_GEMM_BASELINE";
inline constexpr std::string_view GEMM_MAX_INCREASE_VARIABLE = "ZELK_TEST_GEMM_MAX_INCREASE";

// zelk_text::parse_percent's percentage, as zelk-profile diff --max-increase
// takes it. The error is the usage problem: "invalid
// ZELK_TEST_GEMM_MAX_INCREASE value ...".
std::expected<double, std::string> parse_max_increase(std::string_view text);

// The usage problem with ZELK_TEST_GEMM_MAX_INCREASE, checked before anything runs.
std::optional<std::string> check_gemm_baseline_variables();

// "<dir>/zelk-stack-gemm-profile-<pid>.capnp", where dir is `tmpdir` when it
// is present (empty included: then the bare file name), else "/tmp". One
// separator is added only when dir does not already end in one. Raw bytes.
// On a card of a card list, "-card<N>" comes before ".capnp": a sweep runs
// the scenario on several cards of one suite at once, each with its file.
std::string gemm_profile_path(const char* tmpdir, pid_t pid, std::optional<std::uint32_t> card = std::nullopt);

// Before the launch: the profile's folder must be one the runner can write,
// or the runner would fail for the host's setting. Throws the
// unexpected-error message, an infrastructure error naming TMPDIR and the
// path: "TMPDIR '/nonexistent': cannot write the GEMM profile
// /nonexistent/zelk-stack-gemm-profile-7.capnp there: No such file or
// directory (os error 2)".
void check_profile_folder(const std::string& path, const char* tmpdir);

// Removes whatever an earlier process left at `path`, so a runner that exits 0
// without writing is never judged on a stale file. Absent is fine; any other
// failure throws the unexpected-error message with the system error.
void remove_stale_profile(const std::string& path);

// The time to take just before the runner is launched, on the coarse clock
// that also stamps file modification times, so that a file written after it
// never looks older.
timespec profile_clock_now();

// Reads the profile at `path` and applies the GEMM checks, then the cycle
// budget when the lab set a baseline; throws the unexpected-error message
// (an infrastructure error when the host could not read the profile or the
// baseline), the failed check's message, or the budget's ("cycle budget
// exceeded: ...; baseline: PATH"). The file is judged
// only if it is this run's: a regular file, not reached through a symbolic
// link at `path`, owned by the suite's user and modified no earlier than
// `launched_at`; otherwise the unexpected-error message says which of these
// failed, e.g. "profile /tmp/p.capnp: last modified before its runner was launched".
// Removes the file only when every check holds.
void check_and_remove_profile(const std::string& path, const timespec& launched_at);

}  // namespace zelk_runtime
