/*
 * Puts a fopencookie stream before the target, whose write callback passes the data on, flushes it
 * and keeps the first error number. finish() flushes the front stream first, so that buffered text
 * has gone through the callback before the error is read.
 */
#include "checked_output.h"

#include <cerrno>
#include <new>

namespace zelk_harness {

CheckedOutput::CheckedOutput(std::FILE* target) : target_(target) {
  const cookie_io_functions_t functions{.read = nullptr, .write = &forward, .seek = nullptr, .close = nullptr};
  file_ = ::fopencookie(this, "w", functions);
  if (file_ == nullptr) throw std::bad_alloc();
}

CheckedOutput::~CheckedOutput() { std::fclose(file_); }

int CheckedOutput::finish() {
  std::fflush(file_);
  return first_error_;
}

ssize_t CheckedOutput::forward(void* self, const char* data, std::size_t size) {
  CheckedOutput& output = *static_cast<CheckedOutput*>(self);
  // Cleared so that an old error number is not taken for this write's; a failure that sets none is
  // kept as EIO.
  errno = 0;
  const bool written = std::fwrite(data, 1, size, output.target_) == size && std::fflush(output.target_) == 0;
  if (!written && output.first_error_ == 0) {
    output.first_error_ = errno != 0 ? errno : EIO;
  }
  // Reported as written either way: the run goes on, and finish() tells.
  return static_cast<ssize_t>(size);
}

}  // namespace zelk_harness
