// What an output path leads to, and whether it may be written: the one policy
// behind OutputFile and create_if_missing (zelk/files/atomic_file.h).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/files/atomic_file.h"

namespace zelk_files {

std::unexpected<WriteError> write_failure(WriteStep step, int error_number, std::string file, std::string target,
                                          std::string detail = {});

// open(2) with O_CLOEXEC added, tried again when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode);

std::optional<struct stat> status_of(const std::string& path);
std::optional<struct stat> status_of(int fd);

struct OutputTarget {
  std::string path;                   // links followed
  std::optional<struct stat> status;  // what is there: nothing, a regular file, a character device or a FIFO
};

// Follows the symbolic links at `path` and refuses a guarded file and any
// kind of file but those that OutputTarget::status admits.
std::expected<OutputTarget, WriteError> find_target(const std::string& path, std::span<const GuardedFile> guarded);

// The guarded file that the open file `status` is, if any: for standard
// output, which has no path.
const GuardedFile* guarded_file_that_is(const struct stat& status, std::span<const GuardedFile> guarded);

// Opens `target` for writing where it is, without blocking: a FIFO that no
// process reads is refused, and so is whatever took the place of the file
// that find_target() examined and may not be written. With `create`, a
// missing file is created (0666 less the umask) and a regular file is opened
// as it is. The descriptor is close-on-exec and blocking. Without `create`,
// nothing when a regular file has taken the place of the device or FIFO:
// the caller examines the path again, as that file is to be replaced.
std::expected<std::optional<int>, WriteError> open_in_place(const OutputTarget& target, bool create);

// A refusal when the rename over `target` would be denied: another user's
// file in a sticky folder, unless this process may replace it (CAP_FOWNER).
// `noun` names what is there ("a report").
std::optional<WriteError> replacing_refused(const OutputTarget& target, std::string_view noun);

// A refusal when what is at `target` now is neither a regular file nor a
// symbolic link: made while the output was written, it must not be renamed
// over (a device node, a FIFO, a socket).
std::optional<WriteError> replaced_meanwhile(const std::string& target);

std::string directory_of(const std::string& path);

}  // namespace zelk_files
