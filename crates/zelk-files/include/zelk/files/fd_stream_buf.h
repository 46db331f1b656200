// A buffered output stream into a file descriptor that keeps the errno of the
// first failed write. std::ofstream and stdio keep only a failure flag and drop
// the error number with the unwritten data; with this a program can say why
// its output was lost instead of exiting 0:
//
//   zelk_files::FdStreamBuf buffer(STDOUT_FILENO);
//   std::ostream out(&buffer);
//   ...
//   buffer.pubsync();
//   if (buffer.error() != 0) { /* report it, fail */ }
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>

namespace zelk_files {

class FdStreamBuf final : public std::streambuf {
 public:
  // Does not own `fd`. Allocates its 64 KiB buffer on the heap (std::bad_alloc
  // when it cannot): on the stack it would grow the main thread's stack past
  // what exec maps for it, and a stack that RLIMIT_AS (ulimit -v) keeps from
  // growing ends the process with SIGSEGV rather than an error.
  explicit FdStreamBuf(int fd);

  // The errno of the first failed write, 0 while none failed. Once a write has
  // failed, later output is dropped.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool flush();

  int fd_;
  int error_ = 0;
  static constexpr std::size_t BUFFER_BYTES = 1 << 16;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace zelk_files
