/*
 * Gathers stream output in a fixed buffer and hands it to write(2) when overflow() needs room or
 * sync() is called. Both go through flush(), and error_, once set, stops every later write.
 */
#include "zelk/files/fd_stream_buf.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zelk_files {

FdStreamBuf::FdStreamBuf(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(BUFFER_BYTES)) {
  setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int FdStreamBuf::sync() { return flush() ? 0 : -1; }

bool FdStreamBuf::flush() {
  const char* data = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && error_ == 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Emptied after a failure too: the unwritten bytes are dropped, and the buffer has room again.
  setp(buffer_.get(), buffer_.get() + BUFFER_BYTES);
  return error_ == 0;
}

}  // namespace zelk_files
