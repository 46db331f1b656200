/*
 * Streams a caller's output into a uniquely named sibling of the target, then renames it into
 * place. The stream buffer keeps the first write errno, because an ostream reports only that it
 * failed. Each later step runs only while no error is recorded, except closing, so the message
 * names the earliest cause.
 */
#include "atomic_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <streambuf>

#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

// A buffered stream into a file descriptor that remembers the first failure.
class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!flush()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return flush() ? 0 : -1; }

 private:
  bool flush() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    // An interrupted write leaves error_ at 0 and is retried; any other failure ends the loop and
    // makes every later flush fail too. A short write just advances data.
    while (left > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    // Resets the buffer even after a failure, dropping the unwritten bytes.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_;
};

std::string failure(const std::filesystem::path& path, int error) {
  return "cannot write '" + path.string() + "': " + zelk_text::system_error_text({error, std::system_category()});
}

mode_t usual_file_mode() {
  // The mask can only be read by setting it, so the second call restores it. A mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::function<void(std::ostream&)>& write) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(failure(path, errno));
  }
  int error = 0;
  {
    FdStreamBuf buffer(fd);
    std::ostream out(&buffer);
    write(out);
    // FdStreamBuf does not flush on destruction, so the buffered tail must go out before error()
    // is read.
    out.flush();
    error = buffer.error();
    if (error == 0 && !out) {
      error = EIO;  // the writer put the stream in a failed state itself
    }
  }
  // mkostemp creates the file as 0600; widening it before the rename means path never shows that
  // mode.
  if (error == 0 && ::fchmod(fd, usual_file_mode()) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure(path, error));
  }
  return {};
}

}  // namespace zelk_package
