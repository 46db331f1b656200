// Runs a program under a limit on its address space, as `ulimit -v` does in
// a shell, for tests of what a program does at the memory edge:
//
//   zelk_with_address_space_limit BYTES PROGRAM [ARGUMENT...]
//
// sets RLIMIT_AS, soft and hard, to BYTES and executes PROGRAM in its place (a
// bare name is looked up on PATH), so that the limit holds from the program's
// first instruction. posix_spawn cannot set a limit in the child it starts;
// Command::address_space_limit starts children through this instead. Exit
// status 2 for bad usage, 127 when PROGRAM cannot be executed.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zelk_with_address_space_limit BYTES PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const std::string_view text = argv[1];
  rlim_t bytes = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
    std::fprintf(stderr, "zelk_with_address_space_limit: not a number of bytes: %s\n", argv[1]);
    return 2;
  }
  const rlimit limit{bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    std::fprintf(stderr, "zelk_with_address_space_limit: setrlimit: %s\n", std::strerror(errno));
    return 127;
  }
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "zelk_with_address_space_limit: cannot execute %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
