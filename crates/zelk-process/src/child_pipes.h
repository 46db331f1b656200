// A child's stdout and stderr through pipes, for a run that captures its
// children's output (supervisor.h): the child gets the write ends as its
// descriptors 1 and 2, and the waiting thread reads both read ends with poll,
// so that a child writing megabytes to both streams never blocks for good,
// and hands every byte to `sink` as it arrives.
//
// The wait ends when the child has ended, not when the pipes close: a
// process the child left behind may hold the write ends for ever. So once
// the child has ended, what the pipes already hold is read without waiting
// for more, and the read ends are closed; a leftover process that writes
// again gets EPIPE (or SIGPIPE). Every descriptor here is close-on-exec.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace zelk_process {

enum class ChildStream { Stdout, Stderr };
using OutputSink = std::function<void(ChildStream, std::string_view)>;

class ChildPipes {
 public:
  // Both pipes; the error of the first that cannot be made.
  static std::expected<ChildPipes, std::error_code> open();

  ChildPipes(ChildPipes&& other) noexcept;
  ChildPipes& operator=(ChildPipes&&) = delete;
  ~ChildPipes();  // closes whatever is still open

  // The write ends, for the child's descriptors 1 and 2.
  int child_stdout() const { return out_write_; }
  int child_stderr() const { return err_write_; }

  // Call once the child has started (or failed to): from then on only the
  // child holds the write ends, and end of file on a pipe means it is done.
  void close_child_ends();

  // Passes on what the child writes until `pidfd` polls readable (the child
  // has ended), then what the pipes hold at that moment, and closes the read
  // ends. An error of poll ends the reading early and comes back (the child
  // may still be running); the read ends are closed all the same.
  std::error_code pass_on_until_ended(int pidfd, const OutputSink& sink);

 private:
  ChildPipes() = default;
  void close_read_ends();

  int out_read_ = -1;
  int out_write_ = -1;
  int err_read_ = -1;
  int err_write_ = -1;
};

}  // namespace zelk_process
