/*
 * Starts a child program with its output sent to files in a fresh directory, and offers polling
 * waits on processes and files. The constructor spawns the child, wait_for stores its wait status
 * once reaped, and the destructor uses that stored status to decide whether a kill is still
 * needed. The timed waits share one polling loop.
 */
#include "background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace zelk_runtime::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The condition is tested before the deadline, so a limit of zero still tests it once.
template <typename Condition>
bool poll_until(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment,
                                     const std::filesystem::path& working_directory) {
  char pattern[] = "/tmp/zelk-background-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  capture_ = pattern;
  const std::string out_path = (capture_ / "out").string();
  const std::string err_path = (capture_ / "err").string();

  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_storage is complete, because growing the vector could move
  // the strings and leave them dangling.
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  if (environment.find("PATH") == environment.end()) env_storage.push_back("PATH=/usr/bin:/bin");
  for (const auto& [name, value] : environment) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the child in the order added, before the program starts. The capture paths
  // are absolute, so the directory change does not affect them.
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  // posix_spawn returns the error number directly and does not search PATH for the program.
  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
}

BackgroundProgram::~BackgroundProgram() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // it must not be killed here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    // A signal handler can interrupt the wait; retrying keeps the killed child from staying a
    // zombie.
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(capture_, ignored);
}

void BackgroundProgram::signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> BackgroundProgram::wait_for(std::chrono::milliseconds limit) {
  if (!status_) {
    poll_until(limit, [&] {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs, so only a match on pid_ stores the
      // status. Later calls return the stored value, since a child can be reaped only once.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    });
  }
  return status_;
}

std::string BackgroundProgram::out() const { return slurp(capture_ / "out"); }

std::string BackgroundProgram::err() const { return slurp(capture_ / "err"); }

void become_child_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  return poll_until(limit, [&] {
    int status = 0;
    // An ended child still answers kill(pid, 0) until it is reaped, so reaping comes first. For a
    // process that is not a child, only ESRCH counts as gone; a permission error means it still
    // exists.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  });
}

std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  poll_until(limit, [&] {
    // Each poll reads the whole file again, so lines from the previous poll must go first. After a
    // timeout the result may hold fewer than count lines.
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.size() >= count;
  });
  return lines;
}

}  // namespace zelk_runtime::testing
