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
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/harness/supervision.h"
#include "zelk/runtime/runner_command.h"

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

bool has_ended(const CardHolder& holder) {
  // A record of this very process is one of its earlier scenarios, which has
  // ended: this thread holds the device lock, so no other scenario runs.
  if (holder.pid == ::getpid()) {
    return true;
  }
  return ::kill(holder.pid, 0) != 0 && errno == ESRCH;
}

void write_holder(int fd, const CardHolder& holder) {
  // Written over the old record, then cut to length, so that a waiter never
  // sees an empty file. A record that cannot be written costs only the
  // waiting line's detail, so failures are let go.
  const std::string record = holder.record();
  if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
    [[maybe_unused]] const int truncated = ::ftruncate(fd, static_cast<off_t>(record.size()));
  }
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
  return holder;
}

std::string CardHolder::record() const {
  return fmt::format("pid={}\nprogram={}\nscenario={}\nsince={}\n", pid, single_line(program), single_line(scenario),
                     single_line(since));
}

std::optional<CardHolder> CardHolder::parse(std::string_view text) {
  constexpr std::string_view FIELDS[] = {"pid=", "program=", "scenario=", "since="};
  std::string_view values[std::size(FIELDS)];
  for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(FIELDS[i])) {
      return std::nullopt;
    }
    values[i] = text.substr(FIELDS[i].size(), end - FIELDS[i].size());
    text.remove_prefix(end + 1);
  }
  CardHolder holder;
  const std::string_view pid = values[0];
  const auto [stop, error] = std::from_chars(pid.data(), pid.data() + pid.size(), holder.pid);
  if (pid.empty() || error != std::errc() || stop != pid.data() + pid.size() || holder.pid <= 0 || !text.empty()) {
    return std::nullopt;
  }
  holder.program = values[1];
  holder.scenario = values[2];
  holder.since = values[3];
  return holder;
}

std::string card_lock_waiting_line(std::string_view path, const std::optional<CardHolder>& holder, bool holder_ended) {
  if (!holder) {
    return fmt::format("waiting for the card lock {}: held by a process that left no record of itself", path);
  }
  return fmt::format("waiting for the card lock {}: held by pid {} ({}{}, since {}){}", path, holder->pid,
                     holder->program, holder->scenario.empty() ? "" : ", scenario " + holder->scenario, holder->since,
                     holder_ended ? ", which has ended; a process it started still holds the card" : "");
}

std::optional<std::string> card_lock_path() {
  if (const char* value = std::getenv(LOCK_FILE_VARIABLE.data()); value != nullptr) {
    return *value == '\0' ? std::nullopt : std::optional<std::string>(value);
  }
  const std::string_view built_in = default_card_lock_path();
  return built_in.empty() ? std::nullopt : std::optional<std::string>(built_in);
}

std::expected<CardLock, std::string> CardLock::acquire(const std::string& path, const CardHolder& holder,
                                                       std::FILE* notices, std::chrono::milliseconds notice_after) {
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

  const Clock::time_point started = Clock::now();
  bool noticed = false;
  auto pause = 5ms;
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(last_error_text());
    }
    const Clock::time_point now = Clock::now();
    if (!noticed && now - started > notice_after) {
      const auto holder_now = read_holder(lock.fd_);
      const std::string line =
          card_lock_waiting_line(path, holder_now, holder_now.has_value() && has_ended(*holder_now)) + "\n";
      std::fwrite(line.data(), 1, line.size(), notices);
      std::fflush(notices);
      noticed = true;
    }
    // Short at first, for a lock that is about to be free; no later than the notice is due.
    auto nap = pause;
    if (!noticed) {
      nap = std::min(nap, std::chrono::ceil<std::chrono::milliseconds>(started + notice_after - now) + 1ms);
    }
    if (!zelk_harness::sleep_unless_interrupted(nap)) {
      throw zelk_harness::NotRunInterrupted();
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  if (opened->writable) {
    write_holder(lock.fd_, holder);
  }
  return lock;
}

CardLock::CardLock(CardLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CardLock::~CardLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace zelk_runtime
