// A test-only stand-in for the five runners. Copies of it sit under the runner
// names in the probe build's runner directory. Driven by variables the suite
// passes on by inheritance:
//
//   ZELK_PROBE_RECORD_DIR    write one record of this launch there: argv, the
//                            working directory and the complete environment,
//                            as raw bytes ("arg\0<v>\0", "cwd\0<v>\0", "env\0<v>\0")
//   ZELK_PROBE_LOCK_FILE     hold an exclusive non-blocking flock on it while
//                            alive; if it is already held, exit 97 (two runners overlap)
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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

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

[[noreturn]] void end_as_asked(const char* action) {
  const std::string_view text(action);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    die("bad ZELK_PROBE_ACTION");
  }
  const std::string_view verb = text.substr(0, colon);
  const int number = std::atoi(std::string(text.substr(colon + 1)).c_str());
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
  if (const char* directory = std::getenv("ZELK_PROBE_RECORD_DIR"); directory != nullptr) {
    write_record(directory, argc, argv);
  }
  if (const char* lock_file = std::getenv("ZELK_PROBE_LOCK_FILE"); lock_file != nullptr) {
    hold_overlap_lock(lock_file);
  }
  if (const char* sleep_ms = std::getenv("ZELK_PROBE_SLEEP_MS"); sleep_ms != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep_ms)));
  }
  const char* profile = std::getenv("ZELK_PROBE_PROFILE");
  if (const char* output = std::getenv("ZELK_PROFILE_OUTPUT"); profile != nullptr && output != nullptr) {
    std::error_code error;
    std::filesystem::copy_file(profile, output, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      die("cannot copy profile: " + error.message());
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
