// A report file that is written whole at the end of a run, without losing
// the previous report before the new one is complete.
//
// open() is called before anything runs, so that a path that cannot be
// written fails at once. For a regular file, or a path where nothing is yet,
// it creates a temporary file beside the report ("PATH.<pid>.partial") and
// commit() renames it into place; a symbolic link at the path is followed to
// the file it names. Anything else (a device such as /dev/stdout, a FIFO), or
// a directory where no temporary file can be created but the report itself
// can be written, is written in place by commit(). Every descriptor is
// close-on-exec, so the runners never inherit it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelk_harness {

class ReportFile {
 public:
  // The error is an errno value.
  static std::expected<ReportFile, int> open(const std::string& path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Removes a temporary file that was never committed.
  ~ReportFile();

  // Writes `content` as the whole report. Returns 0 or the errno value.
  int commit(std::string_view content);

 private:
  ReportFile(int fd, std::string target, std::string temporary);

  int fd_ = -1;
  std::string target_;     // the report's path
  std::string temporary_;  // empty when written in place
};

}  // namespace zelk_harness
