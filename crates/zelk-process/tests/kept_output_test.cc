// The kept tail of a stream: bounded, with a line counting what it dropped.
#include "zelk/process/kept_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk_process {
namespace {

TEST(KeptTail, KeepsTheLastBytesAfterALineCountingTheDroppedOnes) {
  constexpr std::size_t LIMIT = 4;
  struct Case {
    std::vector<std::string> appends;
    std::string kept;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"ab"}, "ab"},
      {{"ab", "cd"}, "abcd"},
      {{"abcde"}, dropped_bytes_line(1, LIMIT) + "bcde"},
      {{"ab", "cd", "ef"}, dropped_bytes_line(2, LIMIT) + "cdef"},
      // A piece longer than the limit after others.
      {{"abc", "defghijk"}, dropped_bytes_line(7, LIMIT) + "hijk"},
      // One byte at a time, past twice the limit.
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, dropped_bytes_line(7, LIMIT) + "hijk"},
      {{std::string("\0\xff\n\0", 4)}, std::string("\0\xff\n\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.appends, "|")));
    KeptTail tail(LIMIT);
    for (const std::string& piece : c.appends) tail.append(piece);
    EXPECT_EQ(tail.text(), c.kept);
  }
  EXPECT_EQ(dropped_bytes_line(2451424, KEPT_BYTES_PER_STREAM),
            "[2451424 earlier bytes dropped; the last 1048576 bytes follow]\n");
}

}  // namespace
}  // namespace zelk_process
