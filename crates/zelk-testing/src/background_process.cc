/*
 * Starts a program that keeps running while the test goes on, and polls for its effects. The
 * constructor spawns the child and closes its own copies of the child's descriptors; out() and
 * err() then reread the capture files on demand, even while the child runs. The waiting functions
 * share poll_until, so a timeout shows in what they return, not as an exception. Once wait_for has
 * reaped the child, status_ is set and the destructor no longer kills or waits.
 */
#include "zelk/testing/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "spawn_command.h"
#include "system_failure.h"

namespace zelk_testing {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool poll_until(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so even a limit of zero tries it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

BackgroundProcess::BackgroundProcess(const Command& command) {
  // Files rather than pipes: nobody has to read them while the program runs.
  const int out = ::open(capture_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(capture_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    const int error = errno;
    if (out >= 0) ::close(out);
    throw system_failure("cannot create the capture files", error);
  }
  Command started = command;
  int stalled_writer = -1;
  if (command.stdout_mode == ChildStdout::Stalled) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      const int error = errno;
      ::close(out);
      ::close(err);
      throw system_failure("cannot make a pipe", error);
    }
    // The read end stays open but is not read here: the child's writes fill the pipe and then
    // block, where a closed read end would make them fail with EPIPE.
    stalled_reader_ = ends[0];
    stalled_writer = ends[1];
    started.stdout_mode = ChildStdout::Captured;
  }
  try {
    pid_ = spawn_command(started, stalled_writer >= 0 ? stalled_writer : out, err);
  } catch (...) {
    ::close(out);
    ::close(err);
    if (stalled_writer >= 0) ::close(stalled_writer);
    throw;
  }
  ::close(out);
  ::close(err);
  if (stalled_writer >= 0) ::close(stalled_writer);
}

BackgroundProcess::~BackgroundProcess() {
  if (stalled_reader_ >= 0) ::close(stalled_reader_);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

void BackgroundProcess::signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> BackgroundProcess::wait_for(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls return the remembered status. It is the raw
  // wait status, to be taken apart with WIFEXITED and its relatives.
  if (!status_) {
    poll_until(limit, [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    });
  }
  return status_;
}

std::string BackgroundProcess::out() const { return capture_.read("out"); }

std::string BackgroundProcess::err() const { return capture_.read("err"); }

std::string wait_for_stderr_line(const BackgroundProcess& program, std::chrono::milliseconds limit) {
  std::string err;
  poll_until(limit, [&] { return (err = program.err()).ends_with('\n'); });
  return err;
}

void become_child_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  return poll_until(limit, [&] {
    int status = 0;
    // An exited child that nobody has reaped still answers kill(pid, 0), so it is reaped first.
    // This also covers orphaned descendants handed to this process after become_child_subreaper.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  });
}

std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  poll_until(limit, [&] {
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.size() >= count;
  });
  return lines;
}

}  // namespace zelk_testing
