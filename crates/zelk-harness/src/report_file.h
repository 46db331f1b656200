// A report file that is written whole at the end of a run, or not at all:
// the previous report stays until the new one is complete, and a run that
// ends in any way before that (SIGKILL and the OOM killer included) leaves
// nothing behind.
//
// open() is called before anything runs, so that a path that cannot be
// written fails at once. For a regular file, or a path where nothing is yet,
// the report is written to an unnamed file in the report's directory
// (O_TMPFILE), which commit() links in beside the report under a short name
// and renames into place; where the file system has no unnamed files, a
// short temporary name beside the report is used from the start and removed
// on every way out that runs code. A directory where neither can be made is
// an error before the run: the report is never rewritten in place, where a
// run killed halfway would leave half of it. So is a report that the final
// rename could not replace: another user's file in a sticky folder. A symbolic link at the path is
// followed to the file it names. A character device (/dev/null, a terminal)
// is written in place; anything else (a FIFO, a socket, a directory) is
// refused, since writing it could block the run for ever. Every descriptor
// is close-on-exec and opened without blocking, so the runners never
// inherit it and a planted FIFO cannot hang the suite.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/harness/harness.h"

namespace zelk_harness {

// Whether `path` names one of `guarded` (the same file, or the same path once
// symbolic links are followed): the guarded file's description, or nothing.
std::optional<std::string> guarded_file_at(const std::string& path, std::span<const GuardedFile> guarded);

class ReportFile {
 public:
  // The error is a sentence without the path: the system's error text, "it
  // is a FIFO (...)" and the like, or "it is the card lock file".
  static std::expected<ReportFile, std::string> open(const std::string& path,
                                                     std::span<const GuardedFile> guarded = {});

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Drops a report that was never committed.
  ~ReportFile();

  // Writes `content` as the whole report. The error is the system's error text.
  std::expected<void, std::string> commit(std::string_view content);

 private:
  enum class Kind { Unnamed, Temporary, InPlace };
  ReportFile(int fd, Kind kind, std::string target, std::string temporary);

  int fd_ = -1;
  Kind kind_ = Kind::InPlace;
  std::string target_;     // the report's path
  std::string temporary_;  // Kind::Temporary: its name beside the report
};

// Creates the shard status file at `path` when it is missing and leaves its
// content alone; refuses what is not a regular file or a character device
// (opened without blocking) and the guarded files. The error as above.
std::expected<void, std::string> create_status_file(const std::string& path, std::span<const GuardedFile> guarded);

}  // namespace zelk_harness
