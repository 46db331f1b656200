// A test-only stand-in for the five runners. Copies of it sit under the runner
// names in the probe build's runner directory. Driven by variables the suite
// passes on by inheritance:
//
//   ZELK_PROBE_RECORD_DIR    write one record of this launch there: argv, the
//                            working directory and the complete environment,
//                            as raw bytes ("arg\0<v>\0", "cwd\0<v>\0", "env\0<v>\0")
//   ZELK_PROBE_LOCK_FILE     hold an exclusive non-blocking flock on it while
//                            alive; if it is already held, exit 97 (two runners overlap)
//   ZELK_PROBE_CARD_LOCK_DIR hold an exclusive non-blocking flock on
//                            DIR/card-<ZELK_CARD_ID, else 0>.lock while alive; if it is
//                            already held, exit 97 (two runners on one card)
//   ZELK_PROBE_SLEEP_MS      stay alive this long before ending
//   ZELK_PROBE_PROFILE       copy this file to ZELK_PROFILE_OUTPUT, when that is
//                            set, before ending
//   ZELK_PROBE_ACTION        how to end: "exit:N", "signal:S", or "core:S" (allow
//                            a core dump, then raise S); default "exit:0"
//   ZELK_PROBE_ACTION_WHEN   "NAME=VALUE": take the action only when this
//                            launch's environment has NAME=VALUE, else exit 0
//   ZELK_PROBE_ACTION_RUNNER take the action only when started under this name
//   ZELK_PROBE_PLANT_STALE_PROFILE
//                            when started as zelk-hardware-e2e, copy this file to
//                            where the parent suite's GEMM scenario will look
//                            for its profile, as an earlier process would have left it
//   ZELK_PROBE_PROFILE_FIFO  make a FIFO at ZELK_PROFILE_OUTPUT
//   ZELK_PROBE_PROFILE_SYMLINK
//                            make ZELK_PROFILE_OUTPUT a symbolic link to this file
//   ZELK_PROBE_PROFILE_MTIME set the written profile's modification time to
//                            this many seconds since the epoch
//   ZELK_PROBE_PROFILE_OWNER give the written profile to this uid (needs root)
//   ZELK_PROBE_STARTED_FILE  append "<pid>\n" to it once running (after the
//                            signal handlers below are in place)
//   ZELK_PROBE_SIGNAL_FILE   on SIGINT, SIGTERM, SIGHUP or SIGQUIT, append the
//                            signal's number and a line feed to it, then die by it
//   ZELK_PROBE_IGNORE_SIGTERM
//                            record SIGTERM (as above) but keep running
//   ZELK_PROBE_CHILD_FILE    start a child that appends its pid to this file
//                            and then waits until a signal ends it
//   ZELK_PROBE_FDS_FILE      write "<fd> <target>\n" for every open descriptor
//                            above 2 (what the runner inherited)
//   ZELK_PROBE_STREAMS_FILE  write the targets of descriptors 0, 1 and 2, one a line
//   ZELK_PROBE_DAEMON_FILE   where a daemon left by "leave-daemon-until:PATH"
//                            appends its pid
//   ZELK_PROBE_STDOUT_BYTES, ZELK_PROBE_STDERR_BYTES
//                            write the bytes of these files to stdout and stderr,
//                            taking turns in 64 KiB pieces, so that both
//                            streams are written at once
//
// More actions: "hang" waits until a signal ends the probe; "wait-for:PATH"
// waits until a file exists at PATH, then exits 0; "leave-child-until:PATH"
// exits 0 leaving behind a child that holds every descriptor the probe has
// until a file exists at PATH; "leave-writer:PATH" exits 0 leaving behind a
// child that appends its pid to PATH and then writes a line to stdout and
// stderr every 10 ms until a write fails (or SIGPIPE ends it);
// "leave-daemon-until:PATH" exits 0 leaving behind a daemon (a grandchild in
// a session of its own, every descriptor closed, so holding no card lock)
// that ends once a file exists at PATH, or by a signal; "leave-hopper" exits
// 0 leaving behind such a daemon that also ignores SIGTERM and every few
// milliseconds forks a copy of itself and ends, so that its pid keeps
// changing (each new pid is appended to ZELK_PROBE_DAEMON_FILE).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "zelk/testing/scratch_directory.h"

extern char** environ;

namespace {

constexpr int EXIT_OVERLAP = 97;
constexpr int EXIT_PROBE_ERROR = 98;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "probe runner: %s\n", what.c_str());
  std::_Exit(EXIT_PROBE_ERROR);
}

void append_field(std::string& record, std::string_view tag, std::string_view value) {
  record.append(tag);
  record.push_back('\0');
  record.append(value);
  record.push_back('\0');
}

void write_record(const char* directory, int argc, char** argv) {
  std::string record;
  for (int i = 0; i < argc; ++i) {
    append_field(record, "arg", argv[i]);
  }
  std::error_code error;
  append_field(record, "cwd", std::filesystem::current_path(error).string());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    append_field(record, "env", *entry);
  }
  // Launches are serialised by the suite, so the first free sequence number
  // gives the launch order.
  const std::string runner = std::filesystem::path(argv[0]).filename().string();
  for (int sequence = 0; sequence < 100000; ++sequence) {
    char name[64];
    std::snprintf(name, sizeof name, "%05d", sequence);
    const std::string path = std::string(directory) + "/" + name + "-" + runner + ".rec";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      die("cannot create " + path + ": " + std::strerror(errno));
    }
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      die("short write to " + path);
    }
    close(fd);
    return;
  }
  die("no free record name");
}

void hold_overlap_lock(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    die(std::string("cannot open lock file ") + path);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "probe runner: another runner is alive at the same time\n");
    std::_Exit(EXIT_OVERLAP);
  }
  // Kept open (and locked) until the process ends.
}

bool action_applies(const char* runner_name) {
  if (const char* only = std::getenv("ZELK_PROBE_ACTION_RUNNER");
      only != nullptr && std::strcmp(only, runner_name) != 0) {
    return false;
  }
  if (const char* when = std::getenv("ZELK_PROBE_ACTION_WHEN"); when != nullptr) {
    const std::string_view condition(when);
    const auto equals = condition.find('=');
    if (equals == std::string_view::npos) {
      die("ZELK_PROBE_ACTION_WHEN must be NAME=VALUE");
    }
    const std::string name(condition.substr(0, equals));
    const char* value = std::getenv(name.c_str());
    return value != nullptr && condition.substr(equals + 1) == value;
  }
  return true;
}

// Written from signal handlers: only async-signal-safe calls.
const char* g_signal_file = nullptr;
bool g_ignore_sigterm = false;

void append_line(const char* path, std::string_view line) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
  }
}

extern "C" void record_signal(int signal) {
  char line[16];
  int length = 0;
  char digits[8];
  int count = 0;
  for (int value = signal; value > 0; value /= 10) digits[count++] = static_cast<char>('0' + value % 10);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  append_line(g_signal_file, std::string_view(line, static_cast<std::size_t>(length)));
  if (signal == SIGTERM && g_ignore_sigterm) {
    return;
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void handle_interrupt_signals() {
  g_signal_file = std::getenv("ZELK_PROBE_SIGNAL_FILE");
  g_ignore_sigterm = std::getenv("ZELK_PROBE_IGNORE_SIGTERM") != nullptr;
  if (g_signal_file == nullptr) {
    if (g_ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
    return;
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action {};
    action.sa_handler = &record_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

void write_open_descriptors(const char* path) {
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // Leaves out the directory iterator's own descriptor.
    if (fd > 2 && !error && !target.string().starts_with("/proc/")) {
      listing += std::to_string(fd) + " " + target.string() + "\n";
    }
  }
  append_line(path, listing);
}

void wait_for_file(const std::string& path) {
  while (!std::filesystem::exists(path)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void leave_child_until(const std::string& path) {
  const pid_t child = fork();
  if (child < 0) {
    die("cannot fork");
  }
  if (child == 0) {
    wait_for_file(path);
    std::_Exit(0);
  }
}

void leave_writer(const std::string& pid_file) {
  const pid_t child = fork();
  if (child < 0) {
    die("cannot fork");
  }
  if (child == 0) {
    append_line(pid_file.c_str(), std::to_string(getpid()) + "\n");
    constexpr std::string_view LINE = "leftover child still writing\n";
    for (;;) {
      for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (write(fd, LINE.data(), LINE.size()) < 0) std::_Exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::string read_whole(const char* path) {
  try {
    return zelk_testing::read_file(path);
  } catch (const std::system_error& error) {
    die(error.what());
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      die(std::string("cannot write to descriptor ") + std::to_string(fd) + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Takes turns between the two streams, so that a reader that waits for the
// end of one before it reads the other leaves this probe blocked.
void write_streams(const char* stdout_file, const char* stderr_file) {
  const std::string out = stdout_file != nullptr ? read_whole(stdout_file) : "";
  const std::string err = stderr_file != nullptr ? read_whole(stderr_file) : "";
  constexpr std::size_t PIECE = 64 * 1024;
  for (std::size_t at = 0; at < out.size() || at < err.size(); at += PIECE) {
    if (at < out.size()) write_all(STDOUT_FILENO, std::string_view(out).substr(at, PIECE));
    if (at < err.size()) write_all(STDERR_FILENO, std::string_view(err).substr(at, PIECE));
  }
}

void leave_daemon_until(const std::string& path) {
  const pid_t child = fork();
  if (child < 0) {
    die("cannot fork");
  }
  if (child == 0) {
    setsid();
    if (fork() != 0) std::_Exit(0);  // the daemon is orphaned at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
    if (const char* pid_file = std::getenv("ZELK_PROBE_DAEMON_FILE"); pid_file != nullptr) {
      append_line(pid_file, std::to_string(getpid()) + "\n");
    }
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd != null) (fd <= 2 ? dup2(null, fd) : close(fd));
    }
    close(null);
    wait_for_file(path);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// Never ends by itself: only SIGKILL, to every copy at once, stops it.
[[noreturn]] void hop_for_ever() {
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  const char* pid_file = std::getenv("ZELK_PROBE_DAEMON_FILE");
  for (;;) {
    if (pid_file != nullptr) append_line(pid_file, std::to_string(getpid()) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const pid_t next = fork();
    if (next == 0) continue;  // the copy goes on
    if (next > 0) std::_Exit(0);
  }
}

void leave_hopper() {
  const pid_t child = fork();
  if (child < 0) {
    die("cannot fork");
  }
  if (child == 0) {
    setsid();
    if (fork() != 0) std::_Exit(0);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd != null) (fd <= 2 ? dup2(null, fd) : close(fd));
    }
    close(null);
    hop_for_ever();
  }
  int status = 0;
  waitpid(child, &status, 0);
}

void write_stream_targets(const char* path) {
  std::string listing;
  for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
    std::error_code error;
    listing += std::filesystem::read_symlink(fd, error).string() + "\n";
  }
  append_line(path, listing);
}

void start_waiting_child(const char* file) {
  const pid_t child = fork();
  if (child < 0) {
    die("cannot fork");
  }
  if (child == 0) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
    append_line(file, std::to_string(getpid()) + "\n");
    for (;;) pause();
  }
}

void adjust_written_profile(const char* output) {
  if (const char* mtime = std::getenv("ZELK_PROBE_PROFILE_MTIME"); mtime != nullptr) {
    const timespec times[2] = {{std::atol(mtime), 0}, {std::atol(mtime), 0}};
    if (utimensat(AT_FDCWD, output, times, 0) != 0) die("cannot set the profile's time");
  }
  if (const char* owner = std::getenv("ZELK_PROBE_PROFILE_OWNER"); owner != nullptr) {
    if (chown(output, static_cast<uid_t>(std::atol(owner)), static_cast<gid_t>(-1)) != 0)
      die("cannot chown the profile");
  }
}

[[noreturn]] void end_as_asked(const char* action) {
  const std::string_view text(action);
  if (text == "hang") {
    for (;;) pause();
  }
  if (text == "leave-hopper") {
    leave_hopper();
    std::exit(0);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    die("bad ZELK_PROBE_ACTION");
  }
  const std::string_view verb = text.substr(0, colon);
  const std::string argument(text.substr(colon + 1));
  const int number = std::atoi(argument.c_str());
  if (verb == "wait-for") {
    wait_for_file(argument);
    std::exit(0);
  }
  if (verb == "leave-child-until") {
    leave_child_until(argument);
    std::exit(0);
  }
  if (verb == "leave-daemon-until") {
    leave_daemon_until(argument);
    std::exit(0);
  }
  if (verb == "leave-writer") {
    leave_writer(argument);
    std::exit(0);
  }
  if (verb == "exit") {
    std::exit(number);
  }
  if (verb == "signal" || verb == "core") {
    rlimit core_limit{};
    core_limit.rlim_cur = verb == "core" ? RLIM_INFINITY : 0;
    core_limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &core_limit) != 0 && verb == "core") {
      core_limit.rlim_cur = core_limit.rlim_max = 0;
      getrlimit(RLIMIT_CORE, &core_limit);
    }
    std::signal(number, SIG_DFL);
    std::raise(number);
    die("signal did not end the probe");
  }
  die("bad ZELK_PROBE_ACTION");
}

}  // namespace

int main(int argc, char** argv) {
  handle_interrupt_signals();
  if (const char* fds = std::getenv("ZELK_PROBE_FDS_FILE"); fds != nullptr) {
    write_open_descriptors(fds);
  }
  if (const char* streams = std::getenv("ZELK_PROBE_STREAMS_FILE"); streams != nullptr) {
    write_stream_targets(streams);
  }
  if (const char* directory = std::getenv("ZELK_PROBE_RECORD_DIR"); directory != nullptr) {
    write_record(directory, argc, argv);
  }
  if (const char* lock_file = std::getenv("ZELK_PROBE_LOCK_FILE"); lock_file != nullptr) {
    hold_overlap_lock(lock_file);
  }
  if (const char* card_locks = std::getenv("ZELK_PROBE_CARD_LOCK_DIR"); card_locks != nullptr) {
    const char* card = std::getenv("ZELK_CARD_ID");
    // No ZELK_CARD_ID is card 0, as for the stack's own runners.
    hold_overlap_lock((std::string(card_locks) + "/card-" + (card != nullptr ? card : "0") + ".lock").c_str());
  }
  if (const char* child_file = std::getenv("ZELK_PROBE_CHILD_FILE"); child_file != nullptr) {
    start_waiting_child(child_file);
  }
  if (const char* started = std::getenv("ZELK_PROBE_STARTED_FILE"); started != nullptr) {
    append_line(started, std::to_string(getpid()) + "\n");
  }
  if (const char* sleep_ms = std::getenv("ZELK_PROBE_SLEEP_MS"); sleep_ms != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep_ms)));
  }
  const char* stdout_bytes = std::getenv("ZELK_PROBE_STDOUT_BYTES");
  const char* stderr_bytes = std::getenv("ZELK_PROBE_STDERR_BYTES");
  if (stdout_bytes != nullptr || stderr_bytes != nullptr) {
    write_streams(stdout_bytes, stderr_bytes);
  }
  const char* profile = std::getenv("ZELK_PROBE_PROFILE");
  if (const char* output = std::getenv("ZELK_PROFILE_OUTPUT"); profile != nullptr && output != nullptr) {
    std::error_code error;
    std::filesystem::copy_file(profile, output, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      die("cannot copy profile: " + error.message());
    }
    adjust_written_profile(output);
  }
  if (const char* target = std::getenv("ZELK_PROBE_PROFILE_SYMLINK"); target != nullptr) {
    const char* output = std::getenv("ZELK_PROFILE_OUTPUT");
    if (output == nullptr || symlink(target, output) != 0) {
      die("cannot make a symbolic link at ZELK_PROFILE_OUTPUT");
    }
  }
  const std::string runner_name = std::filesystem::path(argv[0]).filename().string();
  if (const char* stale = std::getenv("ZELK_PROBE_PLANT_STALE_PROFILE");
      stale != nullptr && runner_name == "zelk-hardware-e2e") {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string target = tmpdir != nullptr ? tmpdir : "/tmp";
    if (!target.empty() && target.back() != '/') {
      target += '/';
    }
    target += "zelk-stack-gemm-profile-" + std::to_string(getppid()) + ".capnp";
    std::error_code error;
    std::filesystem::copy_file(stale, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      die("cannot plant stale profile: " + error.message());
    }
  }
  if (std::getenv("ZELK_PROBE_PROFILE_FIFO") != nullptr) {
    const char* output = std::getenv("ZELK_PROFILE_OUTPUT");
    if (output == nullptr || mkfifo(output, 0644) != 0) {
      die("cannot make FIFO at ZELK_PROFILE_OUTPUT");
    }
  }
  const char* action = std::getenv("ZELK_PROBE_ACTION");
  if (action != nullptr && action_applies(runner_name.c_str())) {
    end_as_asked(action);
  }
  return 0;
}
