// A buffered output stream into a file descriptor that keeps the first errno.
#pragma once

#include <array>
#include <streambuf>

namespace zelk_files {

class FdStreamBuf final : public std::streambuf {
 public:
  // Does not own `fd`.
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
  std::array<char, 1 << 16> buffer_;
};

}  // namespace zelk_files
