// The tool's standard output, with a memory for failed writes.
#pragma once

#include <array>
#include <streambuf>

namespace zelk_package {

// A stream buffer that writes to a descriptor (stdout unless told otherwise)
// and remembers the first write that failed. std::cout keeps only a failure flag, and stdio drops the error
// number with the unwritten data; this lets main report why the output was
// lost instead of exiting 0. After a failure the rest is discarded.
class StandardOutputBuffer final : public std::streambuf {
 public:
  explicit StandardOutputBuffer(int fd = 1);

  // Writes what is buffered and returns the error number of the first write
  // that failed, 0 when everything arrived.
  int finish();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void drain();

  int fd_;
  std::array<char, 64 * 1024> buffer_;
  int first_error_ = 0;
};

}  // namespace zelk_package
