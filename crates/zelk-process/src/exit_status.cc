/*
 * Turns a wait status into an exit code or a signal with its core-dump flag, and renders either as
 * text: code 3 reads "exit status: 3".
 */
#include "zelk/process/exit_status.h"

#include <sys/wait.h>

#include <string_view>

#include <fmt/format.h>

#include "zelk/text/signal_name.h"

namespace zelk_process {
ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    // WCOREDUMP yields the flag bit (128), not 1.
    return signaled(WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0);
  }
  // Whatever is not a death by signal lands here, so the status must come from a child that has
  // ended.
  return exited(WEXITSTATUS(wait_status));
}

std::string ExitStatus::text() const {
  if (kind_ == Kind::Exited) {
    return fmt::format("exit status: {}", value_);
  }
  std::string text = fmt::format("signal: {}", value_);
  if (auto name = zelk_text::signal_name(value_); !name.empty()) {
    text += fmt::format(" ({})", name);
  }
  if (core_dumped_) {
    text += " (core dumped)";
  }
  return text;
}

}  // namespace zelk_process
