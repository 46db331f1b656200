// A fresh directory for one test's files, removed with everything in it when
// the object goes.
//
//   const ScratchDirectory scratch;
//   const auto profile = scratch.write("profile.capnp", bytes);
//   run_process({.program = tool, .arguments = {profile.string()}, .working_directory = scratch.path()});
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zelk_testing {

class ScratchDirectory {
 public:
  // Made under $TMPDIR (or /tmp when that is unset or empty). Like the verbs
  // below, throws std::system_error naming the path when the system refuses.
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The path of `name` inside the directory; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

  // Writes `bytes` to `name` inside the directory, replacing what was there,
  // and returns its path.
  std::filesystem::path write(std::string_view name, std::span<const std::byte> bytes) const;
  std::filesystem::path write_text(std::string_view name, std::string_view text) const;

  // The whole of `name` inside the directory.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// The whole of the file at `path`; throws std::system_error naming the path
// when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zelk_testing
