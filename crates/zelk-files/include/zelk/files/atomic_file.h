// Writing an output file whole or not at all, without destroying an input.
//
// What `path` names decides how it is written:
//   absent or a regular file   the contents go to a new temporary file beside
//                              it ("PATH.tmp-XXXXXX", same directory, so the
//                              rename cannot cross file systems), which is then
//                              renamed over it: readers see the old file or the
//                              complete new one, never a part
//   a symbolic link            the link's final target (however many links
//                              lead there) is replaced as above, in the
//                              target's directory; the link stays
//   a character device, FIFO   written straight, in place: the node stays
//   a socket                   refused: opening it fails with ENXIO (a
//                              rename would put a file in its place)
//   "-", when asked for        standard output, written straight; refused
//                              when it is one of the inputs, and a write
//                              error (EBADF) when it was closed at start
// The new file gets the usual permissions (0666 less the umask).
//
// On any failure the temporary file is removed, the target is left as it was
// (a straight write may have passed on part of the output), and the error says
// which step failed, on which file, with errno. Memory that cannot be had
// (std::bad_alloc, from the writer or from here) is a Write error with ENOMEM;
// any other exception from the writer passes on, the temporary file removed.
#pragma once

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
  SameAsInput,      // the target is one of the inputs (same device and inode); error_number is 0
  CreateTemporary,  // creating the temporary file beside the target
  SetPermissions,   // giving the temporary file the usual permissions
  Open,             // opening a character device or FIFO for writing
  Write,            // writing (EIO when the writer left the stream failed by itself, ENOMEM out of memory)
  Close,
  Rename,  // renaming the temporary file over the target
};

struct WriteError {
  WriteStep step = WriteStep::Write;
  int error_number = 0;  // errno
  // The file the step acted on: the link, the temporary file, or the target;
  // for SameAsInput, the input (as given) that the target is.
  std::string file;
  // What would have been replaced or written: `path` with its links followed.
  std::string target;
};

struct WriteOptions {
  // Files the output must not be, such as the inputs it is made from: a target
  // with the same device and inode as one of them is refused before anything
  // is created. Inputs that cannot be examined are ignored.
  std::vector<std::filesystem::path> inputs;
  // "-" is standard output rather than a file named "-".
  bool dash_is_standard_output = false;
};

// Standard output as the program was started with it: -1 when it was closed
// (zelk/text/standard_streams.h put /dev/null there, where writes would be
// lost), so that writing to it fails with EBADF.
int standard_output_descriptor();

// Calls `write` once with a buffered stream to the output. Standard output is
// flushed but stays open.
std::expected<void, WriteError> write_output(const std::filesystem::path& path,
                                             const std::function<void(std::ostream&)>& write,
                                             const WriteOptions& options = {});

std::expected<void, WriteError> write_output(const std::filesystem::path& path, std::span<const std::byte> contents,
                                             const WriteOptions& options = {});

}  // namespace zelk_files
