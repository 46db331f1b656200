// Reading the harness's reports in tests: times that vary from run to run
// taken out, and the output split into lines and json events.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <string>
#include <vector>

#include "zelk/testing/strict_json.h"

namespace zelk_harness::test_support {

// Replaces the times, which vary from run to run.
inline std::string without_times(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"(<\d+\.\d{3}s>)"), "<T>");
  out = std::regex_replace(out, std::regex(R"(finished in \d+\.\d{2}s)"), "finished in Ts");
  out = std::regex_replace(out, std::regex(R"("exec_time":\d+\.\d{3})"), "\"exec_time\":T");
  out = std::regex_replace(out, std::regex(R"("lock_wait":\d+\.\d{3})"), "\"lock_wait\":T");
  out = std::regex_replace(out, std::regex(R"(name="lock_wait" value="\d+\.\d{3}")"), "name=\"lock_wait\" value=\"T\"");
  return std::regex_replace(out, std::regex(R"(time="\d+\.\d{3}")"), "time=\"T\"");
}

// The lines of `text`, which must end with a line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

// Each line of `text` as one JSON value; a line that is not one fails the test.
inline std::vector<zelk_testing::Json> json_lines(const std::string& text) {
  std::vector<zelk_testing::Json> out;
  for (const std::string& line : lines_of(text)) {
    try {
      out.push_back(zelk_testing::parse_json(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON value: " << e.what() << "\n" << line;
    }
  }
  return out;
}

}  // namespace zelk_harness::test_support
