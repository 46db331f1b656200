// Writing an output file whole or not at all, without destroying an input or
// a file that must stay, and without blocking on a FIFO that nobody reads.
// The JUnit report, zelk-profile's outputs and the emulated runners' profiles
// are all written here, under one policy.
//
// What `path` names decides how it is written:
//   absent or a regular file   the contents go to a new file without a name
//                              in the target's directory (O_TMPFILE; where the
//                              file system has none, a short hidden name there
//                              from the start), which commit() names and
//                              renames over the target: readers see the old
//                              file or the complete new one, never a part, and
//                              a process killed before then leaves nothing
//   a symbolic link            followed to its final target (however many
//                              links lead there), which is treated as above;
//                              the links stay
//   a character device         written in place (/dev/null, a terminal)
//   a FIFO                     written in place when a process has it open for
//                              reading; refused otherwise, since writing it
//                              would wait for ever for a reader
//   a socket, a directory,     refused: nothing can be written there, and a
//   a block device             rename would put a file in its place
//   a guarded file             refused, whatever path leads to it
//   another user's file in a   refused: the final rename would be denied
//   sticky folder (/tmp)       after all the work
//   "-", when asked for        standard output, written in place; refused when
//                              it is a guarded file (`1<>FILE`), and a write
//                              error (EBADF) when it was closed at start
// Every refusal and every error that a missing directory, a missing
// permission or a read-only file system causes comes from open(), before
// anything is written. The new file gets the usual permissions (0666 less
// the umask). Every descriptor is close-on-exec, so children started while a
// file is open never hold it, and devices and FIFOs are opened without
// blocking (then written blocking).
//
// On any failure the target is left as it was (a write in place may have
// passed on part of the output), nothing is left beside it, and the error
// says which step failed, on which file, with errno. Memory that cannot be
// had (std::bad_alloc, from the writer or from here) is a Write error with
// ENOMEM; any other exception from the writer passes on, and the file being
// written goes with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace zelk_files {

enum class WriteStep : std::uint8_t {
  FollowLink,       // reading a symbolic link on the way to the target (ELOOP after 40 links)
  Guarded,          // the target is a guarded file; error_number is 0
  Refused,          // the target is of a kind not written (error_number 0), or the rename would be denied (EPERM)
  CreateTemporary,  // creating the file that will replace the target
  Open,             // opening a character device, a FIFO or an existing file in place
  Write,            // writing (EIO when the writer left the stream failed by itself, ENOMEM out of memory)
  Close,
  Rename,  // naming the new file beside the target and renaming it over the target
};

struct WriteError {
  WriteStep step = WriteStep::Write;
  // errno: what a system call gave, or for a refusal what writing there
  // would give (EISDIR for a directory, ENXIO for a socket, EPERM for the
  // rename in a sticky folder); 0 where no system call could tell (a guarded
  // file, a FIFO that nobody reads, a block device).
  int error_number = 0;
  // The file the step acted on: the link, the temporary name, or the target;
  // for Guarded, the guarded file's path as given.
  std::string file;
  // What would have been replaced or written: `path` with its links followed.
  std::string target;
  // Guarded and Refused: the writer's own account, a whole sentence ("it is
  // a directory, not a regular file or a character device").
  std::string detail;

  // Why it could not be written, without the path, which callers show in
  // their own words. reason() prefers the writer's account, system_reason()
  // the system's error text ("Is a directory (os error 21)"); each falls
  // back on the other. Programs keep to the one they have always shown.
  std::string reason() const;
  std::string system_reason() const;
};

// A file that no output may replace or write to, and what it is: a refusal
// reads "it is WHAT" ("it is the card lock file", "it is the input profile
// 'p.capnp'").
struct GuardedFile {
  std::string path;
  std::string what;
};

struct WriteOptions {
  // The output is none of these: the same file (device and inode), or, when
  // either does not exist yet, the same path once symbolic links, "." and
  // ".." are resolved.
  std::vector<GuardedFile> guarded;
  // "-" is standard output rather than a file named "-".
  bool dash_is_standard_output = false;
  // What the output is called in a refusal: "a report is there already".
  std::string noun = "a file";
  // A new file is on the disk before it is named, so that a crash or a power
  // cut leaves the old file or the whole new one: for a record that must
  // survive a reboot. A write in place is not synced.
  bool durable = false;
  // A new file gets exactly these permissions, whatever the umask (a record
  // that every user of the host reads); 0 keeps the usual ones.
  mode_t permissions = 0;
};

// Standard output as the program was started with it: -1 when it was closed
// (zelk/text/standard_streams.h put /dev/null there, where writes would be
// lost), so that writing to it fails with EBADF.
int standard_output_descriptor();

// An output opened early and put in place late: a program can refuse a path
// before a long run and write the result at its end.
//
//   auto report = zelk_files::OutputFile::open(path, {.guarded = lock_files});
//   if (!report) { /* report->error().reason(), before anything runs */ }
//   ...
//   if (auto done = report->commit(bytes); !done) { /* done.error().reason() */ }
//
// The descriptor stays open (close-on-exec) until commit() or destruction.
class OutputFile {
 public:
  static std::expected<OutputFile, WriteError> open(const std::filesystem::path& path,
                                                    const WriteOptions& options = {});

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Drops an output that was never committed: the target stays as it was.
  ~OutputFile();

  // Calls `write` once with a buffered stream to the output and puts the
  // result in place; standard output is flushed but stays open. Once only:
  // a second call is a Write error with EBADF.
  std::expected<void, WriteError> commit(const std::function<void(std::ostream&)>& write);
  std::expected<void, WriteError> commit(std::span<const std::byte> contents);

 private:
  enum class Kind : std::uint8_t {
    Unnamed,    // O_TMPFILE in the target's directory
    Temporary,  // a hidden name in the target's directory
    InPlace,    // a device or a FIFO, closed by commit()
    Borrowed,   // standard output: flushed, never closed
  };
  OutputFile(int fd, Kind kind, std::string target, std::string temporary);
  std::expected<void, WriteError> put_in_place();
  // Closes the descriptor and removes the temporary name, if any.
  void discard();

  int fd_ = -1;
  Kind kind_ = Kind::InPlace;
  std::string target_;
  std::string temporary_;  // the name the new file has beside the target, while it has one
  bool committed_ = false;
  bool durable_ = false;
  mode_t permissions_ = 0;
};

// OutputFile::open and commit in one.
std::expected<void, WriteError> write_output(const std::filesystem::path& path,
                                             const std::function<void(std::ostream&)>& write,
                                             const WriteOptions& options = {});

std::expected<void, WriteError> write_output(const std::filesystem::path& path, std::span<const std::byte> contents,
                                             const WriteOptions& options = {});

// For a file that others write to later (a status file that a test runner
// reads): creates an empty one when nothing is at `path`, and leaves an
// existing one as it is, not even truncated. What may be opened is decided as
// above (the same refusals, a symbolic link followed), except that the file is
// never replaced: a regular file is opened in place.
std::expected<void, WriteError> create_if_missing(const std::filesystem::path& path, const WriteOptions& options = {});

}  // namespace zelk_files
