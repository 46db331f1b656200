#include "zelk/runtime/card_lock.h"
#include "zelk/text/system_error_text.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/harness/scenario_context.h"
#include "zelk/runtime/launch.h"
#include "zelk/runtime/runner_command.h"
#include "zelk/text/quoted.h"

namespace zelk_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view LOCK_FILE_VARIABLE = "ZELK_CARD_LOCK_FILE";
constexpr std::size_t LARGEST_RECORD = 4096;

std::string last_error_text() { return zelk_text::system_error_text(std::error_code(errno, std::system_category())); }

// Keeps a record one line per field whatever a name holds.
std::string single_line(std::string_view text) {
  std::string line(text);
  std::ranges::replace_if(
      line, [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
  return line;
}

int open_lock_file(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct OpenedLockFile {
  int fd;
  bool writable;
};

std::expected<OpenedLockFile, std::string> open_or_create(const std::string& path) {
  // Opened without O_CREAT first: in a sticky world-writable directory such
  // as /run/lock, the kernel may refuse O_CREAT on a file another user made
  // (fs.protected_regular) even when the file itself is writable.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (const int fd = open_lock_file(path.c_str(), O_RDWR); fd >= 0) {
      return OpenedLockFile{fd, true};
    }
    if (errno == ENOENT) {
      if (const int fd = open_lock_file(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666); fd >= 0) {
        // Readable and writable by every user of the card, whatever the umask.
        ::fchmod(fd, 0666);
        return OpenedLockFile{fd, true};
      }
      if (errno == EEXIST) continue;  // another suite made it meanwhile
      return std::unexpected(last_error_text());
    }
    if (errno == ELOOP) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return std::unexpected("refusing a symbolic link (the lock file must be a regular file)");
      }
      return std::unexpected(last_error_text());
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      // flock works on a read-only descriptor too; only the record is lost.
      if (const int fd = open_lock_file(path.c_str(), O_RDONLY); fd >= 0) {
        return OpenedLockFile{fd, false};
      }
    }
    return std::unexpected(last_error_text());
  }
  return std::unexpected(zelk_text::system_error_text(std::make_error_code(std::errc::resource_unavailable_try_again)));
}

std::optional<CardHolder> read_holder(int fd) {
  std::array<char, LARGEST_RECORD> buffer;
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (got <= 0) {
    return std::nullopt;
  }
  return CardHolder::parse(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since
// boot; 0 when it cannot be read.
std::uint64_t process_start_time(pid_t pid) {
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 1024> buffer;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) return 0;
  std::string_view stat(buffer.data(), static_cast<std::size_t>(got));
  // The name may hold spaces and parentheses: fields start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  stat.remove_prefix(close + 1);
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = stat.find(' ', 1);
    if (space == std::string_view::npos) return 0;
    stat.remove_prefix(space);
  }
  stat.remove_prefix(1);
  std::uint64_t started = 0;
  std::from_chars(stat.data(), stat.data() + stat.size(), started);
  return started;
}

void write_holder(int fd, const CardHolder& holder) {
  // One write of a fixed size: a waiter reads the old record or the new one,
  // never half of each. A record that cannot be written costs only the
  // waiting line's detail, so failures are let go.
  const std::string record = holder.record();
  if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
    struct stat info {};
    // Longer only when something else wrote there: cut what follows the record.
    if (::fstat(fd, &info) == 0 && info.st_size > static_cast<off_t>(record.size())) {
      [[maybe_unused]] const int truncated = ::ftruncate(fd, static_cast<off_t>(record.size()));
    }
  }
}

// Whether `fd` still is the file at `path`: a lock on a file that was removed
// or replaced meanwhile keeps no other suite away.
bool still_names(int fd, const std::string& path) {
  struct stat locked {};
  struct stat named {};
  return ::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
         locked.st_ino == named.st_ino;
}

// Said once per process: suites waiting for the card cannot tell who has it.
void note_read_only(const std::string& path, std::FILE* notices) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const std::string line = fmt::format(
      "note: the card lock {} is read-only for this user, so suites waiting for the card cannot see who holds it\n",
      zelk_text::shown(path));
  std::fwrite(line.data(), 1, line.size(), notices);
  std::fflush(notices);
}

}  // namespace

CardHolder CardHolder::this_process(std::string_view scenario) {
  CardHolder holder;
  holder.pid = ::getpid();
  holder.program = program_invocation_short_name;
  holder.scenario = scenario;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char since[32] = "";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
  }
  holder.since = since;
  holder.started = process_start_time(holder.pid);
  return holder;
}

bool CardHolder::has_ended() const {
  if (pid == ::getpid()) {
    return true;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return true;
  }
  return started != 0 && process_start_time(pid) != started;
}

std::string CardHolder::record() const {
  // Room for the longest program name and scenario name of this suite many
  // times over; a longer one is cut rather than the record grown.
  constexpr std::size_t NAME_ROOM = 160;
  const auto field = [](std::string_view text, std::size_t room) {
    return single_line(text.substr(0, std::min(text.size(), room)));
  };
  std::string text = fmt::format("pid={}\nprogram={}\nscenario={}\nsince={}\nstarted={}\n", pid,
                                 field(program, NAME_ROOM), field(scenario, NAME_ROOM), field(since, 32), started);
  text.resize(RECORD_SIZE - 1, ' ');
  text += '\n';
  return text;
}

std::optional<CardHolder> CardHolder::parse(std::string_view text) {
  constexpr std::string_view FIELDS[] = {"pid=", "program=", "scenario=", "since=", "started="};
  std::string_view values[std::size(FIELDS)];
  std::size_t fields = 0;
  for (; fields < std::size(FIELDS); ++fields) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(FIELDS[fields])) {
      break;
    }
    values[fields] = text.substr(FIELDS[fields].size(), end - FIELDS[fields].size());
    text.remove_prefix(end + 1);
  }
  // Four lines alone (an older suite's record), or five and the padding.
  const bool padding_only = text.find_first_not_of(" \n") == std::string_view::npos;
  if (fields < 4 || (fields == 4 && !text.empty()) || (fields == 5 && !padding_only)) {
    return std::nullopt;
  }
  CardHolder holder;
  const std::string_view pid = values[0];
  const auto [stop, error] = std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
  if (pid.empty() || error != std::errc() || stop != pid.data() + pid.size() || holder.pid <= 0) {
    return std::nullopt;
  }
  if (fields == 5) {
    const std::string_view started = values[4];
    const auto [end, bad] = std::from_chars(started.data(), started.data() + started.size(), holder.started);
    if (bad != std::errc() || end != started.data() + started.size()) return std::nullopt;
  }
  holder.program = values[1];
  holder.scenario = values[2];
  holder.since = values[3];
  return holder;
}

std::string card_holder_text(const std::optional<CardHolder>& holder, HolderState state) {
  if (!holder) {
    return "held by a process that left no record of itself";
  }
  if (state == HolderState::Ended) {
    return fmt::format("held by a process that left no record; the last record, pid {}, has ended", holder->pid);
  }
  return fmt::format(
      "held by pid {} ({}{}, since {}){}", holder->pid, zelk_text::shown(holder->program),
      holder->scenario.empty() ? "" : ", scenario " + zelk_text::shown(holder->scenario),
      zelk_text::shown(holder->since),
      state == HolderState::EndedHere ? ", which has ended; a process it started still holds the card" : "");
}

namespace {

HolderState state_of(const std::optional<CardHolder>& holder) {
  return !holder || !holder->has_ended() ? HolderState::Alive
         : holder->pid == ::getpid()     ? HolderState::EndedHere
                                         : HolderState::Ended;
}

}  // namespace

std::string card_holder_text_at(const std::string& path) {
  std::optional<CardHolder> holder;
  if (const int fd = open_lock_file(path.c_str(), O_RDONLY); fd >= 0) {
    holder = read_holder(fd);
    ::close(fd);
  }
  return card_holder_text(holder, state_of(holder));
}

std::string card_lock_waiting_line(std::string_view path, const std::optional<CardHolder>& holder, HolderState state) {
  return fmt::format("waiting for the card lock {}: {}", zelk_text::shown(path), card_holder_text(holder, state));
}

std::optional<std::string> card_lock_path() {
  if (const char* value = std::getenv(LOCK_FILE_VARIABLE.data()); value != nullptr) {
    return *value == '\0' ? std::nullopt : std::optional<std::string>(value);
  }
  const std::string_view built_in = default_card_lock_path();
  return built_in.empty() ? std::nullopt : std::optional<std::string>(built_in);
}

std::string card_lock_path_for(std::string_view path, std::uint32_t card) {
  const std::size_t name_start = path.rfind('/') + 1;  // npos + 1 == 0
  const std::size_t dot = path.rfind('.');
  const std::size_t insert_at = dot != std::string_view::npos && dot > name_start ? dot : path.size();
  return fmt::format("{}-card{}{}", path.substr(0, insert_at), card, path.substr(insert_at));
}

std::expected<std::optional<CardLock>, std::string> CardLock::try_acquire(const std::string& path,
                                                                          const CardHolder& holder,
                                                                          std::FILE* notices) {
  for (int round = 0; round < 100; ++round) {
    auto opened = open_or_create(path);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    CardLock lock(opened->fd);
    struct stat info {};
    if (::fstat(lock.fd_, &info) != 0) {
      return std::unexpected(last_error_text());
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected("not a regular file");
    }
    int locked = 0;
    while ((locked = ::flock(lock.fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::optional<CardLock>();
      return std::unexpected(last_error_text());
    }
    if (!still_names(lock.fd_, path)) continue;
    if (opened->writable) {
      write_holder(lock.fd_, holder);
    } else {
      note_read_only(path, notices);
    }
    return std::optional<CardLock>(std::move(lock));
  }
  return std::unexpected("the lock file was replaced again and again while it was being locked");
}

std::optional<std::string> check_card_lock_variable() {
  const char* value = std::getenv(LOCK_FILE_VARIABLE.data());
  if (value == nullptr || *value == '\0' || *value == '/') return std::nullopt;
  return fmt::format("invalid {} value {}: expected an absolute path, or an empty value for no card lock",
                     LOCK_FILE_VARIABLE, zelk_text::quoted_argument(value));
}

std::expected<CardLock, std::string> CardLock::acquire(const std::string& path, const CardHolder& holder,
                                                       std::FILE* notices, std::chrono::milliseconds notice_after,
                                                       std::optional<std::chrono::milliseconds> give_up_after) {
  const Clock::time_point started = Clock::now();
  bool noticed = false;
  // Each round locks the file the path names then; a round ends early when
  // the path was made to name another file meanwhile.
  for (int round = 0; round < 100; ++round) {
    auto opened = open_or_create(path);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    CardLock lock(opened->fd);  // closes the file on every return below
    struct stat info {};
    if (::fstat(lock.fd_, &info) != 0) {
      return std::unexpected(last_error_text());
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected("not a regular file");
    }

    auto pause = 5ms;
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return std::unexpected(last_error_text());
      }
      const Clock::time_point now = Clock::now();
      const auto holder_text = [&] {
        const auto holder_now = read_holder(lock.fd_);
        return card_holder_text(holder_now, state_of(holder_now));
      };
      if (give_up_after && now - started >= *give_up_after) {
        return std::unexpected(fmt::format("not had after {} s: {}", seconds_text(*give_up_after), holder_text()));
      }
      if (!noticed && now - started > notice_after) {
        const std::string line =
            fmt::format("waiting for the card lock {}: {}\n", zelk_text::shown(path), holder_text());
        std::fwrite(line.data(), 1, line.size(), notices);
        std::fflush(notices);
        noticed = true;
      }
      // Short at first, for a lock that is about to be free; no later than
      // the notice or the end of the wait is due.
      auto nap = pause;
      if (!noticed) {
        nap = std::min(nap, std::chrono::ceil<std::chrono::milliseconds>(started + notice_after - now) + 1ms);
      }
      if (give_up_after) {
        nap = std::min(nap, std::chrono::ceil<std::chrono::milliseconds>(started + *give_up_after - now) + 1ms);
      }
      if (!zelk_harness::sleep_unless_interrupted(nap)) {
        throw zelk_harness::NotRunInterrupted();
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    if (!still_names(lock.fd_, path)) {
      continue;  // removed or replaced while we waited: lock what is there now
    }
    if (opened->writable) {
      write_holder(lock.fd_, holder);
    } else {
      note_read_only(path, notices);
    }
    return lock;
  }
  return std::unexpected("the lock file was replaced again and again while it was being locked");
}

CardLock::CardLock(CardLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CardLock::~CardLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace zelk_runtime
