#include "zelk/cards/card_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/process/proc_files.h"
#include "zelk/text/local_time.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_cards {
namespace {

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

// "Permission denied (os error 13)", and for a file that exists, whose it is
// and what would let every user of the card open it.
std::string refused_text(const std::string& path) {
  const int error = errno;
  std::string text = zelk_text::system_error_text(std::error_code(error, std::system_category()));
  struct stat info {};
  if ((error != EACCES && error != EPERM) || ::lstat(path.c_str(), &info) != 0) return text;
  std::string owner = fmt::format("uid {}", info.st_uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> names{};
  if (::getpwuid_r(info.st_uid, &entry, names.data(), names.size(), &found) == 0 && found != nullptr) {
    owner += fmt::format(" ({})", zelk_text::shown(found->pw_name));
  }
  return fmt::format(
      "{}: the file belongs to {} and has mode {:04o}, but every user of the card must be able to open it: its owner "
      "can make it readable and writable by all (chmod 0666), or ZELK_CARD_LOCK_FILE can name another file",
      text, owner, info.st_mode & 07777);
}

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
      return std::unexpected(refused_text(path));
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

sockaddr_un socket_address(std::string_view path, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = card_socket_name(path);
  // sun_path[0] stays 0: the abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The card's socket, bound and listening; EADDRINUSE when another process
// holds the card.
std::expected<int, int> bind_card_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  socklen_t length = 0;
  const sockaddr_un address = socket_address(path, length);
  // Listening lets a waiter ask the kernel who holds it (SO_PEERCRED).
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Who holds the card's socket, as the kernel tells, when its lock file no
// longer says (it was removed or replaced).
std::string socket_holder_text(const std::string& path) {
  constexpr std::string_view REPLACED = "whose lock file was removed or replaced";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fmt::format("held by a process {}", REPLACED);
  socklen_t length = 0;
  const sockaddr_un address = socket_address(path, length);
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0;
  ::close(fd);
  if (!known) return fmt::format("held by a process {}", REPLACED);
  if (!zelk_process::is_alive(credentials.pid)) {
    return fmt::format("held by a process that pid {} started, {}; pid {} has ended", credentials.pid, REPLACED,
                       credentials.pid);
  }
  return fmt::format("held by pid {} ({}), {}", credentials.pid,
                     zelk_text::shown(zelk_process::process_name(credentials.pid)), REPLACED);
}

// This process's start time, read once (again in a forked child, whose pid is
// its own); 0 while it cannot be read.
std::uint64_t own_start_time() {
  static std::mutex mutex;
  static pid_t read_for = 0;
  static std::uint64_t start_time = 0;
  const pid_t pid = ::getpid();
  std::lock_guard lock(mutex);
  if (read_for != pid) {
    const auto stat = zelk_process::read_process_stat(pid);
    if (!stat) return 0;
    read_for = pid;
    start_time = stat->start_time;
  }
  return start_time;
}

HolderState state_of(const std::optional<CardHolder>& holder) {
  return !holder || !holder->has_ended() ? HolderState::Alive
         : holder->pid == ::getpid()     ? HolderState::EndedHere
                                         : HolderState::Ended;
}

}  // namespace

CardHolder CardHolder::this_process(std::string_view scenario) {
  CardHolder holder;
  holder.pid = ::getpid();
  holder.program = program_invocation_short_name;
  holder.scenario = scenario;
  holder.since = zelk_text::local_time_now(zelk_text::TimeForm::Spaced);
  holder.started = own_start_time();
  return holder;
}

bool CardHolder::has_ended() const {
  if (pid == ::getpid()) {
    return true;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return true;
  }
  if (started == 0) return false;
  // Unreadable says nothing; only a start time that differs tells of reuse.
  const auto stat = zelk_process::read_process_stat(pid);
  return stat && stat->start_time != started;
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

std::string card_holder_text_at(const std::string& path) {
  std::optional<CardHolder> holder;
  if (const int fd = open_lock_file(path.c_str(), O_RDONLY); fd >= 0) {
    holder = read_holder(fd);
    ::close(fd);
  }
  return card_holder_text(holder, state_of(holder));
}

std::string card_lock_waiting_line(std::string_view path, std::string_view holder_text) {
  return fmt::format("waiting for the card lock {}: {}", zelk_text::shown(path), holder_text);
}

std::string card_lock_path_for(std::string_view path, std::uint32_t card) {
  if (card == 0) return std::string(path);
  const std::size_t name_start = path.rfind('/') + 1;  // npos + 1 == 0
  const std::size_t dot = path.rfind('.');
  const std::size_t insert_at = dot != std::string_view::npos && dot > name_start ? dot : path.size();
  return fmt::format("{}-card{}{}", path.substr(0, insert_at), card, path.substr(insert_at));
}

std::string card_socket_name(std::string_view path) {
  // FNV-1a: any two lock files of one host differ in it; the file name
  // after it makes the name readable in `ss -xl`.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string_view file_name = path.substr(path.rfind('/') + 1);
  file_name = file_name.substr(0, std::min<std::size_t>(file_name.size(), 64));
  return fmt::format("zelk-card/{:016x}/{}", hash, file_name);
}

std::expected<std::variant<CardLock, CardLock::Busy>, std::string> CardLock::try_acquire(const std::string& path,
                                                                                         const CardHolder& holder,
                                                                                         std::FILE* notices) {
  using Result = std::variant<CardLock, Busy>;
  // Each round locks the file the path names then; a round ends early when
  // the path was made to name another file meanwhile.
  for (int round = 0; round < 100; ++round) {
    auto opened = open_or_create(path);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    CardLock lock(opened->fd, -1);  // closes what it holds on every return below
    struct stat info {};
    if (::fstat(lock.file_fd_, &info) != 0) {
      return std::unexpected(last_error_text());
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected("not a regular file");
    }
    int locked = 0;
    while ((locked = ::flock(lock.file_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno != EWOULDBLOCK) return std::unexpected(last_error_text());
      return Result(Busy{.path = path, .by_socket = false});
    }
    if (!still_names(lock.file_fd_, path)) continue;
    const auto socket = bind_card_socket(path);
    if (!socket) {
      if (socket.error() == EADDRINUSE) return Result(Busy{.path = path, .by_socket = true});
      return std::unexpected(fmt::format("the card's socket: {}", zelk_text::system_error_text(std::error_code(
                                                                      socket.error(), std::system_category()))));
    }
    lock.socket_fd_ = *socket;
    if (opened->writable) {
      write_holder(lock.file_fd_, holder);
    } else {
      note_read_only(path, notices);
    }
    return Result(std::move(lock));
  }
  return std::unexpected("the lock file was replaced again and again while it was being locked");
}

std::optional<CardHolderNow> card_holder_now(const std::string& path) {
  if (const int fd = open_lock_file(path.c_str(), O_RDONLY); fd >= 0) {
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    std::optional<CardHolder> holder;
    if (held) holder = read_holder(fd);
    ::close(fd);  // lets a shared lock go at once
    if (held) {
      const HolderState state = state_of(holder);
      return CardHolderNow{.leftovers = state != HolderState::Alive, .text = card_holder_text(holder, state)};
    }
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return std::nullopt;
  socklen_t length = 0;
  const sockaddr_un address = socket_address(path, length);
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool bound = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN;
  const bool known =
      bound && ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0;
  ::close(probe);
  if (!bound) return std::nullopt;
  return CardHolderNow{.leftovers = known && !zelk_process::is_alive(credentials.pid),
                       .text = socket_holder_text(path)};
}

std::vector<std::uint32_t> cards_with_lock_files(const std::string& path) {
  std::vector<std::uint32_t> cards;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) cards.push_back(0);
  // card_lock_path_for(path, N) is STEM-cardN.EXT in the same folder.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string one = card_lock_path_for(path, 1);
  const std::string prefix = one.substr(0, one.rfind("-card1") + 5);
  const std::string suffix = one.substr(one.rfind("-card1") + 6);
  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) return cards;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string candidate = (slash == std::string::npos ? "" : folder) + entry->d_name;
    if (!candidate.starts_with(prefix) || !candidate.ends_with(suffix) ||
        candidate.size() <= prefix.size() + suffix.size()) {
      continue;
    }
    const std::string_view digits =
        std::string_view(candidate).substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    std::uint32_t card = 0;
    const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), card);
    if (problem == std::errc() && end == digits.data() + digits.size() && card != 0 &&
        card_lock_path_for(path, card) == candidate) {
      cards.push_back(card);
    }
  }
  ::closedir(listing);
  std::ranges::sort(cards);
  return cards;
}

std::string CardLock::Busy::holder_text() const {
  return by_socket ? socket_holder_text(path) : card_holder_text_at(path);
}

CardLock::CardLock(CardLock&& other) noexcept
    : file_fd_(std::exchange(other.file_fd_, -1)), socket_fd_(std::exchange(other.socket_fd_, -1)) {}

CardLock& CardLock::operator=(CardLock&& other) noexcept {
  if (this != &other) {
    close_all();
    file_fd_ = std::exchange(other.file_fd_, -1);
    socket_fd_ = std::exchange(other.socket_fd_, -1);
  }
  return *this;
}

CardLock::~CardLock() { close_all(); }

void CardLock::close_all() {
  for (int* fd : {&socket_fd_, &file_fd_}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

}  // namespace zelk_cards
