/*
 * Checks where a ScratchDirectory is made, that it goes away with its contents at the end of its
 * scope, and that files in it keep their bytes. The first test points TMPDIR at an outer scratch
 * directory, so whatever the inner ones leave behind can be seen there.
 */
#include "zelk/testing/scratch_directory.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zelk_testing {
namespace {

TEST(ScratchDirectory, IsMadeUnderTmpdirAndRemovedWithItsContents) {
  const ScratchDirectory outer;
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the text that getenv's pointer refers to; afterwards the
  // pointer only tells whether TMPDIR was set.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  std::filesystem::path inner_path;
  {
    const ScratchDirectory inner;
    inner_path = inner.path();
    EXPECT_EQ(inner_path.parent_path(), outer.path());
    EXPECT_TRUE(std::filesystem::is_directory(inner_path));
    // The parents are made first, since write_text() does not create them: FailuresNameThePath
    // relies on that.
    std::filesystem::create_directories(inner.file("a/b"));
    inner.write_text("a/b/c", "deep");
    const ScratchDirectory sibling;
    EXPECT_NE(sibling.path(), inner_path);
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(std::filesystem::exists(inner_path));
  // Holds only if the sibling was removed too, not just the directory whose path was kept.
  EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
}

TEST(ScratchDirectory, WritesAndReadsBytesExactly) {
  const ScratchDirectory scratch;
  // The explicit length keeps the zero byte and what follows it; a plain literal would stop after
  // "a".
  const std::string bytes("a\0b\xff\n", 5);
  const auto path = scratch.write_text("data", bytes);
  EXPECT_EQ(path, scratch.path() / "data");
  EXPECT_EQ(scratch.read("data"), bytes);
  const std::byte shorter[] = {std::byte{'z'}};
  scratch.write("data", shorter);
  EXPECT_EQ(scratch.read("data"), "z") << "a write replaces the whole file";
  scratch.write("empty", {});
  EXPECT_EQ(scratch.read("empty"), "");
}

TEST(ScratchDirectory, FailuresNameThePath) {
  const ScratchDirectory scratch;
  const std::string missing = scratch.file("missing/file").string();
  try {
    scratch.write_text("missing/file", "x");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot create " + missing + ": No such file or directory");
  }
  try {
    scratch.read("missing/file");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot open " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace zelk_testing
