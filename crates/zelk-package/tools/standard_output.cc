/*
 * Collects stream output in a fixed array and writes it to a file descriptor when the array fills,
 * on a flush or in finish(), which returns the errno of the first write that failed.
 */
#include "standard_output.h"

#include <unistd.h>

#include <cerrno>

namespace zelk_package {

StandardOutputBuffer::StandardOutputBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

int StandardOutputBuffer::finish() {
  drain();
  return first_error_;
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
  drain();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int StandardOutputBuffer::sync() {
  drain();
  return 0;
}

void StandardOutputBuffer::drain() {
  const char* data = pbase();
  auto left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && first_error_ == 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      // An interrupted write is tried again with the same bytes; another error ends the loop.
      if (errno != EINTR) first_error_ = errno;
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Emptying the array even after a failure leaves overflow() room for its character.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

}  // namespace zelk_package
