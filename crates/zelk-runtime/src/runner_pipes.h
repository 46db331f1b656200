// A runner's stdout and stderr through pipes, for a run that captures runner
// output (zelk/harness/scenario_context.h): the runner gets the write ends as its
// descriptors 1 and 2, and the waiting thread reads both read ends with poll,
// so that a runner writing megabytes to both streams never blocks for good,
// and hands every byte to zelk_harness::runner_wrote as it arrives.
//
// The scenario ends when its runner has ended, not when the pipes close: a
// process the runner left behind may hold the write ends for ever. So once
// the runner has ended, what the pipes already hold is read without waiting
// for more, and the read ends are closed; a leftover process that writes
// again gets EPIPE (or SIGPIPE). Every descriptor here is close-on-exec.
#pragma once

#include <expected>
#include <system_error>

namespace zelk_runtime {

class RunnerPipes {
 public:
  // Both pipes; the error of the first that cannot be made.
  static std::expected<RunnerPipes, std::error_code> open();

  RunnerPipes(RunnerPipes&& other) noexcept;
  RunnerPipes& operator=(RunnerPipes&&) = delete;
  ~RunnerPipes();  // closes whatever is still open

  // The write ends, for the runner's descriptors 1 and 2.
  int runner_stdout() const { return out_write_; }
  int runner_stderr() const { return err_write_; }

  // Call once the runner has started (or failed to): from then on only the
  // runner holds the write ends, and end of file on a pipe means it is done.
  void close_runner_ends();

  // Passes on what the runner writes until `pidfd` polls readable (the runner
  // has ended), then what the pipes hold at that moment, and closes the read
  // ends. An error of poll ends the reading early and comes back (the runner
  // may still be running); the read ends are closed all the same.
  std::error_code pass_on_until_ended(int pidfd);

 private:
  RunnerPipes() = default;
  void close_read_ends();

  int out_read_ = -1;
  int out_write_ = -1;
  int err_read_ = -1;
  int err_write_ = -1;
};

}  // namespace zelk_runtime
