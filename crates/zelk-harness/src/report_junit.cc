// The JUnit XML report, written whole when the suite finishes:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites>
//     <testsuite name="hardware_e2e" tests="5" failures="1" errors="1" skipped="2" time="0.121"
//                timestamp="2026-12-16T10:03:04" hostname="lab-host-3">
//       <properties>
//         <property name="version" value="0.3.0"/>
//         <property name="runner_dir" value="/opt/zelk-stack/target/debug"/>
//         <property name="card_lock_file" value="/run/lock/zelk-t880.lock"/>
//         <property name="test_threads" value="2"/>
//       </properties>
//       <testcase classname="hardware_e2e" name="alpha" time="0.001">
//         <properties>
//           <property name="lock_wait" value="0.000"/>
//         </properties>
//       </testcase>
//       <testcase classname="hardware_e2e" name="beta" time="0.120">
//         <properties>
//           <property name="lock_wait" value="3.002"/>
//         </properties>
//         <failure message="line one&#10;line two" type="runner">line one
//   line two</failure>
//       </testcase>
//       <testcase classname="hardware_e2e" name="epsilon" time="0.000">
//         <properties>...</properties>
//         <error message="launch ...: No such file or directory (os error 2)" type="infrastructure">...</error>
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
// counts as skipped too.) With a card list, a testcase that ran has a card
// property first, and in a sweep (--each-card) its classname names the card,
// "hardware_e2e.card2", so that CI systems list the cards apart while each
// result keeps its scenario's name (and its duration history). A testcase's time is its time on the card; its
// lock_wait property is how long it waited for the card on the way. The type
// of a failure is its cause (runner, timeout, interrupted), of an error
// "infrastructure". When the run captures runner output, a testcase that ran
// gets, after its failure if any, the kept output of each stream that kept
// anything:
//
//         <system-out>what alpha's runners wrote on stdout</system-out>
//         <system-err>and on stderr</system-err>
//
// A testcase whose runners left processes running gets a line in
// <system-err> naming them (after the kept stderr, if any):
//
//         <system-err>left running when its runner ended: pid 1234 (sleep)
//   </system-err>
//
// Retried scenarios (--retries) are written as Maven Surefire writes reruns,
// which GitLab, Jenkins and other CI systems read: a pass after failures is a
// passing testcase with one <flakyFailure> per failed attempt; a scenario
// that failed every attempt has a <failure> for the first attempt and a
// <rerunFailure> for each later one, and a retry that was an error after a
// failure (the card not had again, say) a <rerunError> after them: the
// testcase stays a failure. Each of those holds its attempt's message in
// <stackTrace>, and its kept output:
//
//         <flakyFailure message="..." type="runner">
//           <stackTrace>...</stackTrace>
//           <system-out>...</system-out>
//         </flakyFailure>
//
// The outputs at the testcase's level are the passing attempt's for a flaky
// pass, and the first attempt's (the <failure>'s) for a failure every time.
//
// Names, messages and output are escaped as xml_escape.h describes.
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "output.h"
#include "reporter.h"
#include "xml_escape.h"

namespace zelk_harness {
namespace {

constexpr std::string_view SUITE_NAME = "hardware_e2e";

// <system-out> and <system-err> for the kept runner output, each only when
// its stream kept anything, and a line in <system-err> naming what its
// runners left running; indented by `indent`.
std::string output_elements(const AttemptReport& a, std::string_view indent) {
  std::string xml;
  if (a.runner_output && !a.runner_output->out.empty()) {
    xml += fmt::format("{}<system-out>{}</system-out>\n", indent, xml_escape_text(a.runner_output->out));
  }
  std::string err = a.runner_output ? a.runner_output->err : std::string();
  if (!a.leftovers.empty()) {
    if (!err.empty() && !err.ends_with('\n')) err += '\n';
    err += fmt::format("left running when its runner ended: {}\n", process_list_text(a.leftovers));
  }
  if (!err.empty()) {
    xml += fmt::format("{}<system-err>{}</system-err>\n", indent, xml_escape_text(err));
  }
  return xml;
}

// <failure> or <error> for the attempt's verdict.
std::string verdict_element(const AttemptReport& a) {
  const std::string_view element = a.status == ScenarioStatus::Errored ? "error" : "failure";
  return fmt::format("      <{0} message=\"{1}\" type=\"{2}\">{3}</{0}>\n", element, xml_escape_attribute(a.message),
                     cause_name(a.cause), xml_escape_text(a.message));
}

// <flakyFailure>, <rerunFailure> or <rerunError> for one attempt.
std::string rerun_element(std::string_view element, const AttemptReport& a) {
  return fmt::format(
      "      <{0} message=\"{1}\" type=\"{2}\">\n        <stackTrace>{3}</stackTrace>\n{4}      </{0}>\n", element,
      xml_escape_attribute(a.message), cause_name(a.cause), xml_escape_text(a.message), output_elements(a, "        "));
}

std::string properties_element(std::span<const std::pair<std::string, std::string>> properties,
                               std::string_view indent) {
  std::string xml = fmt::format("{}<properties>\n", indent);
  for (const auto& [name, value] : properties) {
    xml += fmt::format("{}  <property name=\"{}\" value=\"{}\"/>\n", indent, xml_escape_attribute(name),
                       xml_escape_attribute(value));
  }
  return xml + fmt::format("{}</properties>\n", indent);
}

// What follows the properties of a testcase that ran.
std::string ran_elements(const ScenarioReport& c) {
  std::string xml;
  if (c.status == ScenarioStatus::Passed) {
    for (const AttemptReport& failed : c.retried) xml += rerun_element("flakyFailure", failed);
    return xml + output_elements(c, "      ");
  }
  const AttemptReport& first = c.retried.empty() ? c : c.retried.front();
  xml = verdict_element(first);
  for (std::size_t i = 1; i < c.retried.size(); ++i) xml += rerun_element("rerunFailure", c.retried[i]);
  if (!c.retried.empty()) xml += rerun_element("rerunFailure", c);
  if (c.error_after_failure) xml += rerun_element("rerunError", *c.error_after_failure);
  return xml + output_elements(first, "      ");
}

}  // namespace

std::string junit_document(const SuiteReport& report) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" time=\"{}\" "
      "timestamp=\"{}\" hostname=\"{}\">\n",
      SUITE_NAME, report.scenarios.size(), report.count(ScenarioStatus::Failed), report.count(ScenarioStatus::Errored),
      report.count(ScenarioStatus::Ignored) + report.count(ScenarioStatus::NotRun),
      fixed_seconds_text(report.elapsed, 3), xml_escape_attribute(report.facts.timestamp),
      xml_escape_attribute(report.facts.hostname));
  // Why the run did not pass, where the counts alone do not say it (a flaky
  // pass under --flaky-result fail has neither failures nor errors).
  std::vector<std::pair<std::string, std::string>> suite_properties = report.facts.properties;
  if (const std::string_view reason = report.result_reason(); !reason.empty()) {
    suite_properties.emplace_back("result_reason", reason);
  }
  // Each card's health as the run found it, and what a health check made of it.
  for (const CardHealthFact& fact : report.facts.card_health) {
    if (report.facts.cards.empty() && fact.health == "unknown") continue;
    suite_properties.emplace_back(fmt::format("card_health.{}", fact.card),
                                  fact.summary.empty() ? fact.health : fact.summary);
  }
  for (const HealthChange& change : report.health_changes) {
    suite_properties.emplace_back(fmt::format("health_check.{}", change.card),
                                  change.error.empty() ? fmt::format("now {}, was {}", change.summary, change.was)
                                                       : "not recorded: " + change.error);
  }
  if (!suite_properties.empty()) xml += properties_element(suite_properties, "    ");
  for (const ScenarioReport& c : report.scenarios) {
    // In a sweep each card is a class of its own, so that CI systems list the
    // results per card apart while each keeps its scenario's name.
    const std::string classname =
        report.facts.each_card && c.card ? fmt::format("{}.card{}", SUITE_NAME, *c.card) : std::string(SUITE_NAME);
    xml += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\">\n", classname,
                       xml_escape_attribute(c.entry->name), fixed_seconds_text(c.elapsed, 3));
    switch (c.status) {
      case ScenarioStatus::Passed:
      case ScenarioStatus::Failed:
      case ScenarioStatus::Errored: {
        std::vector<std::pair<std::string, std::string>> properties;
        if (c.card) properties.emplace_back("card", std::to_string(*c.card));
        properties.emplace_back("lock_wait", fixed_seconds_text(c.lock_wait, 3));
        xml += properties_element(properties, "      ");
        xml += ran_elements(c);
        break;
      }
      case ScenarioStatus::Ignored: xml += "      <skipped/>\n"; break;
      case ScenarioStatus::NotRun: xml += "      <skipped message=\"not run: interrupted\"/>\n"; break;
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

namespace {

class JunitReporter final : public Reporter {
 public:
  JunitReporter(std::FILE* out, std::FILE* notices) : out_(out), notices_(notices) {}

  void suite_started(std::size_t, const RunFacts&) override {}
  void scenario_started(const ScenarioEntry&, std::optional<std::uint32_t>) override {}
  void attempt_failed(const ScenarioEntry&, std::size_t, const AttemptReport&) override {}

  void scenario_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    if (notices_ != nullptr) write_and_flush(notices_, slow_notice_text(entry.name, threshold) + "\n");
  }

  void scenario_finished(const ScenarioReport&) override {}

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
