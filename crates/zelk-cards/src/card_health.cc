/*
 * Turns health records into NAME=VALUE text and back, and keeps one such file per card in the
 * folder. Writing goes from HealthRecord::text through an atomic file write; reading loads the
 * file under a size limit and hands it to HealthRecord::parse, which refuses what text() would not
 * produce, such as an unknown field or a bad escape. The methods of HealthRecords share nothing
 * but the folder's name and cache nothing, so each call sees the files as they are then. Failures
 * come back as text naming the file, except in the listing of cards, which has no way to report
 * one.
 */
#include "zelk/cards/card_health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "zelk/files/atomic_file.h"
#include "zelk/text/local_time.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_cards {
namespace {

// Bounds the memory that read() spends on a file in a folder every user can write to.
constexpr std::size_t LARGEST_RECORD = 1024 * 1024;

std::string error_text(int error) {
  return zelk_text::system_error_text(std::error_code(error, std::system_category()));
}

// A value on one line: line feeds and backslashes escaped.
std::string escaped(std::string_view value) {
  // Backslashes must be escaped along with line feeds: a value that holds a backslash followed by
  // the letter n would otherwise read back as a line feed.
  std::string text;
  for (const char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// The inverse of escaped(); nothing when a backslash is the last character or is followed by
// anything but a backslash or n.
std::optional<std::string> unescaped(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    if (value[i] == '\\') {
      text += '\\';
    } else if (value[i] == 'n') {
      text += '\n';
    } else {
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

std::string_view health_name(Health health) { return health == Health::Healthy ? "healthy" : "unhealthy"; }

// Leaves failures and reason empty for the caller to fill in.
HealthRecord HealthRecord::now(Health health, std::string set_by, std::string_view version, std::string_view host) {
  return {.health = health,
          .since = zelk_text::local_time_now(zelk_text::TimeForm::Spaced),
          .set_by = std::move(set_by),
          .failures = {},
          .reason = {},
          .version = std::string(version),
          .host = std::string(host)};
}

// The order matters for failures only: parse() gives a message to the latest failed= line before
// it, so the two are written as a pair, even when the message is empty. An empty reason has no
// line and reads back as empty, so that parse() of this text gives an equal record.
std::string HealthRecord::text() const {
  std::string text =
      fmt::format("health={}\nsince={}\nset_by={}\n", health_name(health), escaped(since), escaped(set_by));
  for (const auto& [scenario, message] : failures) {
    text += fmt::format("failed={}\nmessage={}\n", escaped(scenario), escaped(message));
  }
  if (!reason.empty()) text += fmt::format("reason={}\n", escaped(reason));
  text += fmt::format("version={}\nhost={}\n", escaped(version), escaped(host));
  return text;
}

std::expected<HealthRecord, std::string> HealthRecord::parse(std::string_view text) {
  HealthRecord record;
  bool has_health = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    // text() ends its last line with a line feed too, so a line without one means that the file's
    // end is missing.
    if (end == std::string_view::npos) return std::unexpected(fmt::format("line {}: cut off", line_number));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    // Split at the first equals sign, so a value may hold more of them: "message=a=b" gives the
    // value "a=b". A line without one and a value with a bad escape both end in the error below.
    const auto value = equals == std::string_view::npos ? std::nullopt : unescaped(line.substr(equals + 1));
    if (!value) return std::unexpected(fmt::format("line {}: not NAME=VALUE", line_number));
    if (name == "health") {
      if (*value != "healthy" && *value != "unhealthy") {
        return std::unexpected(fmt::format("line {}: health {} is neither healthy nor unhealthy", line_number,
                                           zelk_text::quoted_argument(*value)));
      }
      record.health = *value == "healthy" ? Health::Healthy : Health::Unhealthy;
      has_health = true;
    } else if (name == "since") {
      record.since = *value;
    } else if (name == "set_by") {
      record.set_by = *value;
    } else if (name == "failed") {
      record.failures.emplace_back(*value, "");
    } else if (name == "message") {
      // The message needs a failure to belong to; without this check back() would be called on an
      // empty vector.
      if (record.failures.empty())
        return std::unexpected(fmt::format("line {}: a message before any failed=", line_number));
      record.failures.back().second = *value;
    } else if (name == "reason") {
      record.reason = *value;
    } else if (name == "version") {
      record.version = *value;
    } else if (name == "host") {
      record.host = *value;
    } else {
      return std::unexpected(fmt::format("line {}: unknown field {}", line_number, zelk_text::quoted_argument(name)));
    }
  }
  // Health defaults to Healthy, so an empty file would otherwise pass for a healthy card's record.
  if (!has_health) return std::unexpected("no health= line");
  return record;
}

std::string HealthRecord::summary() const {
  // To the minute: enough to find the run in a lab's log.
  const std::string when = since.size() > 16 ? since.substr(0, 16) : since;
  std::string cause;
  if (set_by == "hand") {
    cause = reason.empty() ? "by hand" : fmt::format("by hand: {}", reason);
  } else if (!failures.empty()) {
    std::string names;
    for (const auto& [scenario, message] : failures) names += (names.empty() ? "" : ", ") + scenario;
    cause = fmt::format("{}: {} failed", set_by, names);
  } else {
    cause = set_by;
  }
  // The names and the reason may come from a file another user wrote, so the whole line goes
  // through shown().
  return zelk_text::shown(fmt::format("{} since {} ({})", health_name(health), when, cause));
}

std::string HealthRecords::path_of(std::uint32_t card) const { return fmt::format("{}/card-{}.health", folder_, card); }

std::expected<std::optional<HealthRecord>, std::string> HealthRecords::read(std::uint32_t card) const {
  const std::string path = path_of(card);
  // A symbolic link at the path fails to open, and a FIFO there opens without waiting for a
  // writer, to be refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing folder gives ENOENT as well, so before the first write each card simply has no
    // record. Other errors are reported, since the card may have a record that says unhealthy.
    if (errno == ENOENT) return std::optional<HealthRecord>();
    return std::unexpected(fmt::format("{}: {}", zelk_text::shown(path), error_text(errno)));
  }
  std::string text;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: not a regular file", zelk_text::shown(path)));
  }
  char buffer[4096];
  // Not entered when fstat failed; that error is reported after the close.
  while (error == 0) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after each piece is added, so the text never grows more than one buffer past the
    // limit.
    if (text.size() > LARGEST_RECORD) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: larger than any health record", zelk_text::shown(path)));
    }
  }
  ::close(fd);
  if (error != 0) return std::unexpected(fmt::format("{}: {}", zelk_text::shown(path), error_text(error)));
  auto record = HealthRecord::parse(text);
  if (!record) {
    return std::unexpected(fmt::format("{}: not a health record: {}", zelk_text::shown(path), record.error()));
  }
  return std::optional<HealthRecord>(std::move(*record));
}

std::expected<void, std::string> HealthRecords::write(std::uint32_t card, const HealthRecord& record) const {
  const std::string path = path_of(card);
  const auto fail = [&](std::string_view file, int error) {
    return std::unexpected(fmt::format("{}: {}", zelk_text::shown(std::string(file)), error_text(error)));
  };
  // Makes the last folder of the path only; a missing parent is reported as an error. A folder
  // that is already there keeps its mode.
  if (::mkdir(folder_.c_str(), 0777) == 0) {
    // Shared by every user of the cards, whatever the umask.
    ::chmod(folder_.c_str(), 0777);
  } else if (errno != EEXIST) {
    return fail(folder_, errno);
  }
  // Whole or not at all, and on the disk before it is named: a quarantine
  // survives a crash. Readable by every user of the cards, whatever the
  // umask; the next record replaces it by a rename, which needs only the
  // folder's write permission.
  const std::string text = record.text();
  const auto written = zelk_files::write_output(path, std::as_bytes(std::span(text)),
                                                {.guarded = {},
                                                 .dash_is_standard_output = false,
                                                 .noun = "a health record",
                                                 .durable = true,
                                                 .permissions = 0644});
  if (!written) {
    return std::unexpected(
        fmt::format("{}: {}", zelk_text::shown(written.error().file), written.error().system_reason()));
  }
  return {};
}

std::vector<std::uint32_t> HealthRecords::cards_with_records() const {
  std::vector<std::uint32_t> cards;
  // A folder that cannot be opened gives an empty list, the same as one without records.
  DIR* const folder = ::opendir(folder_.c_str());
  if (folder == nullptr) return cards;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("card-") || !name.ends_with(".health")) continue;
    // Takes off "card-" (5) and ".health" (7): "card-12.health" has 14 characters, which leaves 2,
    // "12". The two cannot overlap in a name, so the length never goes below zero.
    const std::string_view digits = name.substr(5, name.size() - 5 - 7);
    std::uint32_t card = 0;
    const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), card);
    // The number must fill the whole space between: "card-1x.health" stops early and
    // "card-4294967296.health" does not fit 32 bits, so both are passed over.
    if (problem == std::errc() && end == digits.data() + digits.size() && !digits.empty()) cards.push_back(card);
  }
  ::closedir(folder);
  // readdir gives entries in no particular order.
  std::ranges::sort(cards);
  return cards;
}

}  // namespace zelk_cards
