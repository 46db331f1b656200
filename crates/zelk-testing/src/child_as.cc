/*
 * Runs a function under another identity or in a private mount namespace without changing the test
 * process itself. Both entry points pass a preparation step and the action to in_child, which
 * forks, and the action's text comes back through a pipe. An empty optional means that the child
 * could not be set up or did not finish cleanly.
 */
#include "zelk/testing/child_as.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace zelk_testing {
namespace {

// Forks; the child runs `prepare` (false: it could not) and then `action`,
// and writes what it returns to a pipe that the parent reads.
std::optional<std::string> in_child(const std::function<bool()>& prepare, const std::function<std::string()>& action) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(result[0]);
    ::close(result[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(result[0]);
    if (!prepare()) ::_exit(10);
    std::string text;
    try {
      // An exception derived from std::exception reaches the parent as ordinary text, not as an
      // empty optional.
      text = action();
    } catch (const std::exception& error) {
      text = std::string("exception: ") + error.what();
    }
    const char* at = text.data();
    for (std::size_t left = text.size(); left > 0;) {
      const ssize_t written = ::write(result[1], at, left);
      if (written <= 0) ::_exit(11);
      at += written;
      left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buffer[4096];
  // Read to the end before waiting: a child with more text than the pipe holds would otherwise
  // block in write and never exit.
  for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(result[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> as_user(uid_t uid, gid_t gid, const std::function<std::string()>& action) {
  // Already the wanted user: the action runs in this process, gid is not applied and exceptions
  // reach the caller.
  if (::geteuid() == uid) return action();
  if (::geteuid() != 0) return std::nullopt;
  // The order matters: once setuid has given up root, the groups could no longer be changed.
  return in_child([&] { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; }, action);
}

std::optional<std::string> in_own_mount_namespace(const std::function<std::string()>& action) {
  if (::geteuid() != 0) return std::nullopt;
  return in_child(
      [] { return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; },
      action);
}

}  // namespace zelk_testing
