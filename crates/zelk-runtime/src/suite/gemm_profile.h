// The profile file of the blocked GEMM scenario: where it goes, and what is
// done with it around the runner's launch.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>

#include "zelk/package/package_error.h"
#include "zelk/runtime/scenario_failure.h"

namespace zelk_runtime {

// Whose fault a profile that cannot be read is: the host's (an
// infrastructure error) when reading it failed for a reason of the host (an
// I/O error, too large for the memory it may use), the runner's when what it
// wrote is not a profile (not a Cap'n Proto message, not valid, bad UTF-8).
FailureCause profile_failure_cause(const zelk_package::PackageError& error);

// "<dir>/zelk-stack-gemm-profile-<pid>.capnp", where dir is `tmpdir` when it
// is present (empty included: then the bare file name), else "/tmp". One
// separator is added only when dir does not already end in one. Raw bytes.
std::string gemm_profile_path(const char* tmpdir, pid_t pid);

// Removes whatever an earlier process left at `path`, so a runner that exits 0
// without writing is never judged on a stale file. Absent is fine; any other
// failure throws the unexpected-error message with the system error.
void remove_stale_profile(const std::string& path);

// The time to take just before the runner is launched, on the coarse clock
// that also stamps file modification times, so that a file written after it
// never looks older.
timespec profile_clock_now();

// Reads the profile at `path` and applies the GEMM checks; throws the
// unexpected-error message or the failed check's message. The file is judged
// only if it is this run's: a regular file, not reached through a symbolic
// link at `path`, owned by the suite's user and modified no earlier than
// `launched_at`; otherwise the unexpected-error message says which of these
// failed, e.g. "profile /tmp/p.capnp: last modified before its runner was launched".
// Removes the file only when every check holds.
void check_and_remove_profile(const std::string& path, const timespec& launched_at);

}  // namespace zelk_runtime
