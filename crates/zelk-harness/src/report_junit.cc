// The JUnit XML report, written whole when the suite finishes:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites>
//     <testsuite name="hardware_e2e" tests="4" failures="1" errors="0" skipped="2" time="0.121">
//       <testcase classname="hardware_e2e" name="alpha" time="0.001"/>
//       <testcase classname="hardware_e2e" name="beta" time="0.120">
//         <failure message="line one&#10;line two">line one
//   line two</failure>
//       </testcase>
//       <testcase classname="hardware_e2e" name="gamma" time="0.000">
//         <skipped/>
//       </testcase>
//       <testcase classname="hardware_e2e" name="delta" time="0.000">
//         <skipped message="not run: interrupted"/>
//       </testcase>
//     </testsuite>
//   </testsuites>
//
// (gamma is ignored; delta did not run because the suite was interrupted, and
// counts as skipped too.) When the run captures runner output, a testcase
// that ran gets, after its failure if any, the kept output of each stream
// that kept anything:
//
//       <testcase classname="hardware_e2e" name="alpha" time="0.001">
//         <system-out>what alpha's runners wrote on stdout</system-out>
//         <system-err>and on stderr</system-err>
//       </testcase>
//
// A testcase whose runners left processes running gets a line in
// <system-err> naming them (after the kept stderr, if any):
//
//         <system-err>left running when its runner ended: pid 1234 (sleep)
//   </system-err>
//
// Names, messages and output are escaped as xml_escape.h describes.
#include <fmt/format.h>

#include "output.h"
#include "reporter.h"
#include "xml_escape.h"

namespace zelk_harness {
namespace {

constexpr std::string_view SUITE_NAME = "hardware_e2e";

// <system-out> and <system-err> lines for the kept runner output, each only
// when its stream kept anything.
// and a line in <system-err> naming what its runners left running.
std::string output_elements(const CaseReport& c) {
  std::string xml;
  if (c.runner_output && !c.runner_output->out.empty()) {
    xml += fmt::format("      <system-out>{}</system-out>\n", xml_escape_text(c.runner_output->out));
  }
  std::string err = c.runner_output ? c.runner_output->err : std::string();
  if (!c.leftovers.empty()) {
    if (!err.empty() && !err.ends_with('\n')) err += '\n';
    err += fmt::format("left running when its runner ended: {}\n", process_list_text(c.leftovers));
  }
  if (!err.empty()) {
    xml += fmt::format("      <system-err>{}</system-err>\n", xml_escape_text(err));
  }
  return xml;
}

}  // namespace

std::string junit_document(const SuiteReport& report) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" time=\"{}\">\n",
                     SUITE_NAME, report.cases.size(), report.count(CaseStatus::Failed),
                     report.count(CaseStatus::Ignored) + report.count(CaseStatus::NotRun),
                     seconds_text(report.elapsed, 3));
  for (const CaseReport& c : report.cases) {
    xml += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"", SUITE_NAME,
                       xml_escape_attribute(c.entry->name), seconds_text(c.elapsed, 3));
    const std::string output = output_elements(c);
    switch (c.status) {
      case CaseStatus::Passed: xml += output.empty() ? "/>\n" : fmt::format(">\n{}    </testcase>\n", output); break;
      case CaseStatus::Failed:
        xml += fmt::format(">\n      <failure message=\"{}\">{}</failure>\n{}    </testcase>\n",
                           xml_escape_attribute(c.message), xml_escape_text(c.message), output);
        break;
      case CaseStatus::Ignored: xml += ">\n      <skipped/>\n    </testcase>\n"; break;
      case CaseStatus::NotRun: xml += ">\n      <skipped message=\"not run: interrupted\"/>\n    </testcase>\n"; break;
    }
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

namespace {

class JunitReporter final : public Reporter {
 public:
  JunitReporter(std::FILE* out, std::FILE* notices) : out_(out), notices_(notices) {}

  void suite_started(std::size_t) override {}
  void test_started(const ScenarioEntry&) override {}

  void test_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    if (notices_ != nullptr) write_and_flush(notices_, slow_notice_text(entry.name, threshold) + "\n");
  }

  void test_finished(const CaseReport&) override {}

  void suite_finished(const SuiteReport& report) override { write_and_flush(out_, junit_document(report)); }

 private:
  std::FILE* out_;
  std::FILE* notices_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(std::FILE* out, std::FILE* notices) {
  return std::make_unique<JunitReporter>(out, notices);
}

}  // namespace zelk_harness
