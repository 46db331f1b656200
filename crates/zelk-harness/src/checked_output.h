// A stream in front of the harness's standard output that remembers the first
// write that failed. Stdio only keeps an error flag, and drops the error
// number with the unwritten buffer, so without this a report lost to a full
// disk or a closed pipe would go unnoticed and the run would still pass.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace zelk_harness {

class CheckedOutput {
 public:
  // Everything written to file() is passed on to `target` and flushed there
  // as soon as file() is flushed. `target` must outlive this object.
  explicit CheckedOutput(std::FILE* target);
  ~CheckedOutput();
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  std::FILE* file() const { return file_; }

  // Flushes file() and returns the error number of the first write to
  // `target` that failed, 0 when everything arrived. Call it when no other
  // thread writes to file() any more.
  int finish();

 private:
  static ssize_t forward(void* self, const char* data, std::size_t size);

  std::FILE* target_;
  std::FILE* file_;
  int first_error_ = 0;
};

}  // namespace zelk_harness
