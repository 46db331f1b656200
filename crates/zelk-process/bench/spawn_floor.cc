// The floor a launch cannot go below: posix_spawn of a runner with its
// settings added to this process's environment, then waitpid, nothing else.
// bench/launch-overhead.sh runs it beside the suite on the same launches.
//
//   zelk_spawn_floor ROUNDS RUNNER_DIR < LAUNCHES
//
// LAUNCHES: one line per launch, the runner's name and then its NAME=VALUE
// settings, separated by the byte 0x1f. Exits 1 when a launch fails.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zelk_spawn_floor ROUNDS RUNNER_DIR < LAUNCHES\n", stderr);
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
  }
  return 0;
}
