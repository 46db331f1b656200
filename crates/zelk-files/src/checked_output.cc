/*
 * Gathers stream and stdio output into one descriptor and keeps the errno of the first failed
 * write. Both routes end in write_out(), which does nothing once error_ is set.
 */
#include "zelk/files/checked_output.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace zelk_files {

CheckedOutput::CheckedOutput(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(BUFFER_BYTES)) {
  setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
  // Without a close function, fclose() leaves the descriptor open for its owner.
  const cookie_io_functions_t functions{.read = nullptr, .write = &from_file, .seek = nullptr, .close = nullptr};
  file_ = ::fopencookie(this, "w", functions);
  if (file_ == nullptr) throw std::bad_alloc();
}

CheckedOutput::~CheckedOutput() {
  // Closing flushes stdio through from_file(), which still needs buffer_, so this must happen
  // while the members are alive.
  std::fclose(file_);
  flush_buffer();
}

int CheckedOutput::finish() {
  std::fflush(file_);
  // Still needed after fflush(), which does not call from_file() when stdio holds nothing.
  flush_buffer();
  return error_;
}

CheckedOutput::int_type CheckedOutput::overflow(int_type ch) {
  if (!flush_buffer()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int CheckedOutput::sync() { return flush_buffer() ? 0 : -1; }

bool CheckedOutput::flush_buffer() {
  write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // Reset even after a failure, so unwritten bytes are dropped rather than retried.
  setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
  return error_ == 0;
}

void CheckedOutput::write_out(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      // An interrupted write is retried with the same data; any other error ends the loop.
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

ssize_t CheckedOutput::from_file(void* self, const char* data, std::size_t size) {
  CheckedOutput& output = *static_cast<CheckedOutput*>(self);
  output.flush_buffer();  // what went in through the streambuf first stays first
  output.write_out(data, size);
  // Reported as written either way: stdio would otherwise keep the bytes and
  // fail every later write; the program goes on, and finish() tells.
  return static_cast<ssize_t>(size);
}

}  // namespace zelk_files
