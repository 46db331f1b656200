#include "zelk/text/signal_name.h"

#include <array>
#include <cstddef>

namespace zelk_text {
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

std::string_view signal_name(int signal) {
  if (signal < 1 || signal > 31) {
    return {};
  }
  return LINUX_SIGNAL_NAMES[static_cast<std::size_t>(signal)];
}

}  // namespace zelk_text
