// Output into a file descriptor that remembers why its first write failed.
// std::ofstream and stdio keep only a failure flag and drop the error number
// with the unwritten data; with this a program can say why its output was
// lost (a full disk, a reader of a pipe that went away) instead of exiting 0.
//
// It is a std::streambuf, for C++ streams, and also offers a std::FILE*, for
// code written against stdio; both end in the same writes and the same
// remembered error:
//
//   zelk_files::CheckedOutput output(STDOUT_FILENO);
//   std::ostream out(&output);      // or fputs(..., output.file())
//   ...
//   if (const int error = output.finish(); error != 0) { /* report it, fail */ }
//
// Once a write has failed, later output is dropped: the program goes on to
// its end and finish() tells.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <streambuf>

namespace zelk_files {

class CheckedOutput final : public std::streambuf {
 public:
  // Does not own `fd`; with -1 every write fails with EBADF. Allocates its
  // 64 KiB buffer on the heap (std::bad_alloc when it cannot, or when the
  // FILE* cannot be made): on the stack it would grow the main thread's
  // stack past what exec maps for it, and a stack that RLIMIT_AS (ulimit -v)
  // keeps from growing ends the process with SIGSEGV rather than an error.
  explicit CheckedOutput(int fd);
  // Passes on what is still buffered; an error then is lost, so call
  // finish() first.
  ~CheckedOutput() override;
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  // A stdio stream into the same output, with stdio's buffer in front: what
  // a flush of it hands on is written at once, in one piece where the
  // system allows. Many threads may write to it, as to any FILE*: stdio's
  // lock on it also guards the writes and the error. The streambuf side is
  // for one thread at a time.
  std::FILE* file() const { return file_; }

  // Flushes file() and the streambuf, then returns the errno of the first
  // write that failed, 0 when everything arrived. Call it when no other
  // thread writes any more.
  int finish();

  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  // The one place that writes: all of `size` bytes, or the failure kept.
  void write_out(const char* data, std::size_t size);
  // Writes the streambuf's buffer out and empties it.
  bool flush_buffer();
  static ssize_t from_file(void* self, const char* data, std::size_t size);

  int fd_;
  int error_ = 0;
  static constexpr std::size_t BUFFER_BYTES = 1 << 16;
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
};

}  // namespace zelk_files
