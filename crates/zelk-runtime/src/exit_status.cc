#include "zelk/runtime/exit_status.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace zelk_runtime {
namespace {

// Spelled out rather than taken from sigabbrev_np, which has no "SIG" prefix
// and names some signals by their aliases.
constexpr std::array<std::string_view, 32> LINUX_SIGNAL_NAMES = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

}  // namespace

std::string_view linux_signal_name(int signal) {
  if (signal < 1 || signal > 31) {
    return {};
  }
  return LINUX_SIGNAL_NAMES[static_cast<std::size_t>(signal)];
}

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    // WCOREDUMP yields the flag bit (128), not 1.
    return signaled(WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0);
  }
  return exited(WEXITSTATUS(wait_status));
}

std::string ExitStatus::text() const {
  if (kind_ == Kind::Exited) {
    return fmt::format("exit status: {}", value_);
  }
  std::string text = fmt::format("signal: {}", value_);
  if (auto name = linux_signal_name(value_); !name.empty()) {
    text += fmt::format(" ({})", name);
  }
  if (core_dumped_) {
    text += " (core dumped)";
  }
  return text;
}

}  // namespace zelk_runtime
