// Parsing the JUnit reports in tests with a real XML parser: xmllint, from the
// Debian package libxml2-utils, started as a child process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_harness::test_support {

// ZELK_XMLLINT: the xmllint that CMake found.
inline zelk_testing::ProcessResult run_xmllint(std::vector<std::string> arguments) {
  return zelk_testing::run_process(
      {.program = ZELK_XMLLINT, .arguments = std::move(arguments), .inherit_environment = true});
}

// A well-formed XML document, checked by xmllint, that XPath can query.
class XmlDocument {
 public:
  explicit XmlDocument(const std::string& xml) : file_(scratch_.write_text("junit.xml", xml).string()) {}

  // Failing, with xmllint's complaints.
  ::testing::AssertionResult well_formed() const {
    const zelk_testing::ProcessResult result = run_xmllint({"--noout", file_});
    if (result.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << zelk_testing::describe(result);
  }

  // Valid against the harness's JUnit schema (tests/data/junit.xsd), or
  // failing with xmllint's complaints.
  ::testing::AssertionResult valid_junit() const {
    const zelk_testing::ProcessResult result = run_xmllint({"--noout", "--schema", ZELK_JUNIT_SCHEMA, file_});
    if (result.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << zelk_testing::describe(result);
  }

  // The XPath expression's value as a string, as xmllint prints it.
  std::string xpath(const std::string& expression) const {
    zelk_testing::ProcessResult result = run_xmllint({"--xpath", expression, file_});
    EXPECT_EQ(result.exit_code, 0) << expression << "\n" << zelk_testing::describe(result);
    if (result.out.ends_with('\n')) result.out.pop_back();
    return result.out;
  }

 private:
  zelk_testing::ScratchDirectory scratch_;
  std::string file_;
};

}  // namespace zelk_harness::test_support
