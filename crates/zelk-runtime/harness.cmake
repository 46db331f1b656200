# The suite's test harness: command line, selection, worker pool and reports.
# Included from this directory's CMakeLists.txt.

zelk_library(zelk_harness
  SOURCES
    src/harness/command_line.cc
    src/harness/harness.cc
    src/harness/json_escape.cc
    src/harness/listing.cc
    src/harness/output.cc
    src/harness/report_json.cc
    src/harness/report_junit.cc
    src/harness/report_pretty.cc
    src/harness/reporter.cc
    src/harness/runner.cc
    src/harness/selection.cc
    src/harness/xml_escape.cc
  PUBLIC_DEPS Threads::Threads zelk_text
  PRIVATE_DEPS fmt::fmt)

# The tests reach the private headers under src/harness/. They spawn xmllint
# (Debian package libxml2-utils) to parse the JUnit reports.
zelk_test(zelk_harness_tests
  SOURCES
    tests/harness_command_line_test.cc
    tests/harness_escape_test.cc
    tests/harness_report_test.cc
    tests/harness_runner_test.cc
    tests/harness_selection_test.cc
  DEPS zelk_harness zelk_text_testing fmt::fmt
  LABELS tsan)
target_include_directories(zelk_harness_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
