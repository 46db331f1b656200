// The floor a launch cannot go below: posix_spawn of a runner with its
// settings added to this process's environment, then waitpid, nothing else.
// bench/launch-overhead.sh runs it beside the suite on the same launches.
//
//   zelk_spawn_floor ROUNDS RUNNER_DIR [-- SUITE ARG...] < LAUNCHES
//
// LAUNCHES: one line per launch, the runner's name and then its NAME=VALUE
// settings, separated by the byte 0x1f. Runs every launch ROUNDS times.
//
// With a SUITE command, each round first starts that command once and waits
// for it, then makes the round's launches, and prints a line per round: the
// nanoseconds the suite's process took, from posix_spawn to waitpid, then
// those the round's launches took. Rounds in turn see the same machine, and
// neither side pays for a shell. Exits 1 when a launch or the suite fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Launch {
  std::string program;
  std::vector<std::string> environment;
};

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = line.find(separator, start);
    parts.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The suite, its stdout to /dev/null (this program's holds the timings);
// false when it did not exit 0.
bool run_suite(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long long nanoseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_suite = argc > 4 && std::strcmp(argv[3], "--") == 0;
  if (argc != 3 && !with_suite) {
    std::fputs("usage: zelk_spawn_floor ROUNDS RUNNER_DIR [-- SUITE ARG...] < LAUNCHES\n", stderr);
    return 2;
  }
  const long rounds = std::atol(argv[1]);
  std::vector<Launch> launches;
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> words = split(line, '\x1f');
    Launch launch{.program = std::string(argv[2]) + "/" + words.front(), .environment = {}};
    for (char** entry = environ; *entry != nullptr; ++entry) launch.environment.emplace_back(*entry);
    launch.environment.insert(launch.environment.end(), words.begin() + 1, words.end());
    launches.push_back(std::move(launch));
  }
  for (long round = 0; round < rounds; ++round) {
    long long suite_ns = 0;
    if (with_suite) {
      const Clock::time_point start = Clock::now();
      if (!run_suite(argv + 4)) {
        std::fprintf(stderr, "zelk_spawn_floor: %s did not exit 0\n", argv[4]);
        return 1;
      }
      suite_ns = nanoseconds_since(start);
    }
    const Clock::time_point start = Clock::now();
    for (Launch& launch : launches) {
      std::vector<char*> envp;
      for (std::string& entry : launch.environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      char* child_argv[] = {launch.program.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, launch.program.c_str(), nullptr, nullptr, child_argv, envp.data()) != 0) return 1;
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) return 1;
    }
    if (with_suite) std::printf("%lld %lld\n", suite_ns, nanoseconds_since(start));
  }
  return 0;
}
