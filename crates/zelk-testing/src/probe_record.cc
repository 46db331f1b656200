/*
 * Reads back the records that launched probes left in a directory and answers questions about
 * them. read_probe_launches turns each .rec file into one ProbeLaunch with its arguments, working
 * directory and environment. The environment is kept as raw NAME=value entries in recorded order,
 * duplicates included, and the member functions search those entries.
 */
#include "zelk/testing/probe_record.h"

#include <algorithm>
#include <stdexcept>

#include "zelk/testing/scratch_directory.h"

namespace zelk_testing {
namespace {

bool names(const std::string& entry, const std::string& name) {
  // The '=' must follow at once: for the name PATH, "PATH=/bin" matches but "PATHEXT=x" does not.
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

std::optional<std::string> ProbeLaunch::variable(const std::string& name) const {
  std::optional<std::string> found;
  for (const std::string& entry : environment) {
    // No early exit: the last of several entries for a name wins, and occurrences tells whether
    // there were several.
    if (names(entry, name)) found = entry.substr(name.size() + 1);
  }
  return found;
}

std::size_t ProbeLaunch::occurrences(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(environment.begin(), environment.end(),
                                                [&](const std::string& entry) { return names(entry, name); }));
}

std::vector<std::pair<std::string, std::string>> ProbeLaunch::zelk_settings() const {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const std::string& entry : environment) {
    if (entry.rfind("ZELK_", 0) != 0 || entry.rfind("ZELK_PROBE_", 0) == 0 || entry.rfind("ZELK_TEST_", 0) == 0) {
      continue;
    }
    const auto equals = entry.find('=');
    settings.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return settings;
}

std::vector<ProbeLaunch> read_probe_launches(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".rec") files.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting by path makes the order of launches repeatable.
  std::sort(files.begin(), files.end());
  std::vector<ProbeLaunch> launches;
  for (const auto& file : files) {
    const std::string bytes = read_file(file);
    ProbeLaunch launch;
    const std::string stem = file.stem().string();
    // Only the text up to the first '-' is dropped, so "7-zelk-host-e2e" gives "zelk-host-e2e"; a
    // stem without '-' is kept whole.
    launch.runner = stem.substr(stem.find('-') + 1);
    std::size_t position = 0;
    while (position < bytes.size()) {
      // A record is a run of tag, NUL, value, NUL. For "arg", NUL, "ls", NUL, tag_end is 3 and
      // value_end 6, the value is the 2 bytes from offset 4, and position moves to 7, the end.
      const std::size_t tag_end = bytes.find('\0', position);
      const std::size_t value_end = tag_end == std::string::npos ? tag_end : bytes.find('\0', tag_end + 1);
      if (value_end == std::string::npos) {
        throw std::runtime_error("truncated probe record " + file.string());
      }
      const std::string tag = bytes.substr(position, tag_end - position);
      std::string value = bytes.substr(tag_end + 1, value_end - tag_end - 1);
      if (tag == "arg") {
        launch.argv.push_back(std::move(value));
      } else if (tag == "cwd") {
        launch.cwd = std::move(value);
      } else {
        launch.environment.push_back(std::move(value));
      }
      position = value_end + 1;
    }
    launches.push_back(std::move(launch));
  }
  return launches;
}

}  // namespace zelk_testing
