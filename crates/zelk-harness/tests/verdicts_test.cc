// Verdicts a lab can act on, through drive_harness with fake scenarios:
// errors apart from failures (and exit 3), retries reported the way CI
// systems read reruns, time on the card apart from the wait for it, and
// where a report came from. Every JUnit report here is validated against the
// harness's schema (tests/data/junit.xsd).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_line.h"
#include "driver.h"
#include "harness_run.h"
#include "report_text.h"
#include "xml_document.h"
#include "zelk/harness/scenario_context.h"
#include "zelk/testing/strict_json.h"

namespace zelk_harness {
namespace {

using namespace std::chrono_literals;
using test_support::json_lines;
using test_support::Outcome;
using test_support::without_times;
using test_support::XmlDocument;
using zelk_testing::Json;

// How many times each fake scenario has been called, by name.
std::mutex g_calls_mutex;
// Filled in through call_number alone, so a scenario that does not call it has no entry. run()
// clears the map at its start and not at its end, which lets a test read the counts of the run
// that has just finished.
std::map<std::string, int> g_calls;

// Returns 1 on the first call: operator[] creates a missing entry as 0 and the increment comes
// before the return. Within one run() the result is therefore the attempt number, which the fakes
// below use to decide whether to throw.
int call_number(std::string_view name) {
  std::lock_guard lock(g_calls_mutex);
  return ++g_calls[std::string(name)];
}

void passes() {}
// The Infrastructure cause is what makes this an error and not a failure. The message is expected
// unchanged in the reports, so the tests repeat this text word for word.
void card_is_gone() {
  throw ScenarioFailure("unexpected error: card lock /x.lock: gone", FailureCause::Infrastructure);
}
// No cause is given, so the exception's default applies, which the reports print as "runner". That
// counts as a failure and makes the run exit with EXIT_SOME_FAILED.
void runner_fails() { throw ScenarioFailure("hardware capability \"x\" failed with exit status: 1"); }
// Passes from the second call on, so with at least one retry it ends as flaky and without retries
// as a plain failure. It relies on run() having reset the count, as a leftover count would make it
// pass straight away.
void fails_once() {
  if (call_number("fails_once") == 1) throw ScenarioFailure("wrong data on attempt 1");
}
// The attempt number goes into the message so that a test can tell which attempt's text a report
// has put in which place.
void fails_always() { throw ScenarioFailure(fmt::format("wrong data on attempt {}", call_number("fails_always"))); }
// Same pattern as fails_once with the Timeout cause, to show that a timeout is retried too: with
// one retry it ends as flaky after two calls.
void times_out_once() {
  if (call_number("times_out_once") == 1) throw ScenarioFailure("timed out", FailureCause::Timeout);
}
// A second call would pass, so if the harness did retry errors the result would be FLAKY with two
// calls. The expected ERROR with one call thus proves that no retry took place.
void errs_once() {
  if (call_number("errs_once") == 1) throw ScenarioFailure("no card", FailureCause::Infrastructure);
}
// Fails on the card, then cannot have the card again (its own leftover
// outlived the lock timeout, say).
void fails_then_errs() {
  // Only the first attempt is a failure, and it keeps the default cause that makes the harness try
  // again.
  if (call_number("fails_then_errs") == 1)
    throw ScenarioFailure("hardware capability \"x\" failed with exit status: 1");
  // Every later attempt is an error, which ends the retrying. However many retries are allowed,
  // the scenario is called twice.
  throw ScenarioFailure("processes left running by earlier runners did not end within 1.5 s: pid 7 (sleep)",
                        FailureCause::Infrastructure);
}
// Would pass on a second call, so a wrongly granted retry would show as FLAKY instead of FAILED
// after one call.
void interrupted_once() {
  if (call_number("interrupted_once") == 1) throw ScenarioFailure("interrupted", FailureCause::Interrupted);
}
// Waits for the card, then uses it.
void waits_then_runs() {
  // The fake takes no real lock, so it sleeps and then books the same 300 ms as lock_wait by hand.
  // The two numbers must stay equal: the harness is expected to take the booked wait out of the
  // elapsed time, leaving about 50 ms as time on the card.
  std::this_thread::sleep_for(300ms);
  current_scenario()->lock_wait += 300ms;
  std::this_thread::sleep_for(50ms);
}

// Runs the registry once with fresh call counts and hands back the exit status and the captured
// output. args is taken by value, so adding an option here leaves the caller's list alone; the
// tests that build several lists from one base depend on that.
Outcome run(std::span<const ScenarioEntry> registry, std::vector<std::string_view> args) {
  {
    // The braces release the lock before the harness starts. Held across drive, it would block the
    // first scenario that calls call_number, since that takes the same mutex.
    std::lock_guard lock(g_calls_mutex);
    g_calls.clear();
  }
  // One thread makes scenarios run one after another in registry order, which the tests rely on
  // when they compare whole outputs or pick events by index. It is also where the test_threads
  // value of 1 in the expected reports comes from.
  args.insert(args.begin(), "--test-threads=1");
  return test_support::drive(registry, args, {.online_processors = 1});
}

// The same two-scenario registry goes through each format in turn, one pass and one error. The
// names start with a_ and b_ so the expected order is easy to read.
TEST(HarnessVerdicts, AnErrorIsToldApartFromAFailureInEveryFormatAndExitsWith3) {
  const ScenarioEntry registry[] = {{"a_passes", &passes, {}}, {"b_card_is_gone", &card_is_gone, {}}};
  const Outcome pretty = run(registry, {});
  EXPECT_EQ(pretty.status, EXIT_ERRORS_ONLY);
  // The error is counted on its own at the end of the summary, while "0 failed" stays, yet the
  // result still reads FAILED. Its message appears under the shared "failures:" heading, but its
  // name is listed under "errors:".
  EXPECT_EQ(without_times(pretty.out),
            "running 2 tests\n"
            "test a_passes ... ok <T>\n"
            "test b_card_is_gone ... ERROR <T>\n"
            "\nfailures:\n\n"
            "---- b_card_is_gone stdout ----\n"
            "unexpected error: card lock /x.lock: gone\n"
            "\nerrors:\n    b_card_is_gone\n"
            "\ntest result: FAILED. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; 1 error; "
            "finished in Ts\n");
  // Terse prints one character per scenario in order: a dot for the pass, then E for the error.
  EXPECT_TRUE(run(registry, {"--format", "terse"}).out.starts_with("running 2 tests\n.E\n"));

  const Outcome json = run(registry, {"--format", "json"});
  const std::vector<Json> events = json_lines(json.out);
  // Seven events: the suite's run and started, a started and a verdict for each of the two
  // scenarios, and the suite's end. So index 5 is the verdict of b_card_is_gone and index 6 the
  // suite's end. The ASSERT stops the test before a shorter list is indexed out of range.
  ASSERT_EQ(events.size(), 7U) << json.out;
  // JSON uses the event "failed" for errors as well, so a reader has to look at cause to tell the
  // two apart.
  EXPECT_EQ(events[5]["event"].str(), "failed");
  EXPECT_EQ(events[5]["cause"].str(), "infrastructure");
  EXPECT_EQ(events[6]["errors"].number(), 1);

  const Outcome junit = run(registry, {"--format", "junit"});
  const XmlDocument xml(junit.out);
  EXPECT_TRUE(xml.valid_junit()) << junit.out;
  // JUnit keeps separate counts and elements: the error raises errors and not failures, and sits
  // in an error element whose type attribute is the cause.
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@errors)"), "1");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@failures)"), "0");
  EXPECT_EQ(xml.xpath("string(//testcase[@name='b_card_is_gone']/error/@type)"), "infrastructure");
  EXPECT_EQ(xml.xpath("string(//testcase[@name='b_card_is_gone']/error)"), "unexpected error: card lock /x.lock: gone");

  // A failure anywhere outweighs an error: exit 1.
  const ScenarioEntry both[] = {{"a_fails", &runner_fails, {}}, {"b_card_is_gone", &card_is_gone, {}}};
  EXPECT_EQ(run(both, {}).status, EXIT_SOME_FAILED);
}

// Only a failure is retried; an error or an interrupted run is not, and a
// timeout counts as a failure.
TEST(HarnessVerdicts, RetriesRunAFailedScenarioAgainAndSayWhatItTook) {
  // One row is one run of a single scenario. A limit of N retries allows N + 1 calls: fails_always
  // with 2 retries is called 3 times, while fails_once stops after its second call because that
  // one passes.
  struct Case {
    ScenarioEntry entry;
    std::vector<std::string_view> args;
    int status;
    int calls;
    std::string line;  // the pretty line, times taken out
  };
  // The fails_once rows differ only in their options: with retries it passes as flaky, with
  // --flaky-result fail the line is the same but the exit status is a failure, and without retries
  // it simply fails.
  const Case cases[] = {
      {{"passes", &passes, {}}, {"--retries", "2"}, EXIT_ALL_PASSED, 1, "test passes ... ok <T>"},
      {{"fails_once", &fails_once, {}},
       {"--retries", "2"},
       EXIT_ALL_PASSED,
       2,
       "test fails_once ... FLAKY (2 attempts) <T>"},
      {{"fails_once", &fails_once, {}},
       {"--retries", "2", "--flaky-result", "fail"},
       EXIT_SOME_FAILED,
       2,
       "test fails_once ... FLAKY (2 attempts) <T>"},
      {{"fails_once", &fails_once, {}}, {}, EXIT_SOME_FAILED, 1, "test fails_once ... FAILED <T>"},
      {{"fails_always", &fails_always, {}},
       {"--retries=2"},
       EXIT_SOME_FAILED,
       3,
       "test fails_always ... FAILED (3 attempts) <T>"},
      {{"times_out_once", &times_out_once, {}},
       {"--retries", "1"},
       EXIT_ALL_PASSED,
       2,
       "test times_out_once ... FLAKY (2 attempts) <T>"},
      {{"errs_once", &errs_once, {}}, {"--retries", "3"}, EXIT_ERRORS_ONLY, 1, "test errs_once ... ERROR <T>"},
      // A failure stays a failure, whatever a later attempt meets.
      {{"fails_then_errs", &fails_then_errs, {}},
       {"--retries", "3"},
       EXIT_SOME_FAILED,
       2,
       "test fails_then_errs ... FAILED (2 attempts) <T>"},
      {{"interrupted_once", &interrupted_once, {}},
       {"--retries", "3"},
       EXIT_SOME_FAILED,
       1,
       "test interrupted_once ... FAILED <T>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.entry.name, fmt::join(c.args, " ")));
    // The span makes a registry of one out of the row's own entry, so the call counts and the
    // status belong to that scenario alone.
    const Outcome outcome = run(std::span(&c.entry, 1), c.args);
    EXPECT_EQ(outcome.status, c.status);
    // passes does not go through call_number, so its count reads 0 and its calls column is not
    // compared. For the others the count tells a real retry from one that is only printed.
    EXPECT_EQ(g_calls[std::string(c.entry.name)], c.entry.run == &passes ? 0 : c.calls);
    // The newlines on both sides make the search match a whole line, so extra text such as an
    // attempt count would not slip through.
    EXPECT_NE(without_times(outcome.out).find("\n" + c.line + "\n"), std::string::npos) << outcome.out;
  }
}

// Follows one flaky scenario through three formats: attempt 1 fails, attempt 2 passes. Whole
// outputs are compared for JSON and JUnit, so an added, missing or reordered field breaks the
// test.
TEST(HarnessVerdicts, AFlakyPassIsReportedAsCiSystemsReadReruns) {
  const ScenarioEntry registry[] = {{"fails_once", &fails_once, {}}};
  const Outcome pretty = run(registry, {"--retries", "1"});
  // A flaky scenario is counted under passed as well as under flaky, so the two numbers overlap
  // and must not be added up.
  EXPECT_TRUE(without_times(pretty.out)
                  .ends_with("\nflaky:\n    fails_once: passed on attempt 2\n\ntest result: ok. 1 passed; 0 failed; 0 "
                             "ignored; 0 measured; 0 filtered out; 1 flaky; finished in Ts\n"))
      << pretty.out;

  const Outcome json = run(registry, {"--retries", "1", "--format", "json"});
  // Each attempt has its own started event. The failed attempt then ends in a retry event with its
  // cause and message, and the last one in the verdict, which carries attempt, attempts and flaky.
  // The suite still counts a single test.
  EXPECT_EQ(without_times(json.out),
            "{\"type\":\"suite\",\"event\":\"run\",\"hostname\":\"test-host\",\"timestamp\":\"2026-12-16T10:03:04\","
            "\"test_threads\":\"1\"}\n"
            "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":1}\n"
            "{\"type\":\"test\",\"event\":\"started\",\"name\":\"fails_once\"}\n"
            "{\"type\":\"test\",\"name\":\"fails_once\",\"event\":\"retry\",\"attempt\":1,\"exec_time\":T,"
            "\"lock_wait\":T,\"cause\":\"runner\",\"stdout\":\"wrong data on attempt 1\",\"message\":\"wrong data on "
            "attempt 1\"}\n"
            "{\"type\":\"test\",\"event\":\"started\",\"name\":\"fails_once\"}\n"
            "{\"type\":\"test\",\"name\":\"fails_once\",\"event\":\"ok\",\"exec_time\":T,\"lock_wait\":T,"
            "\"attempt\":2,\"attempts\":2,\"flaky\":true}\n"
            "{\"type\":\"suite\",\"event\":\"ok\",\"passed\":1,\"failed\":0,\"ignored\":0,\"measured\":0,"
            "\"filtered_out\":0,\"flaky\":1,\"exec_time\":T}\n");

  const Outcome junit = run(registry, {"--retries", "1", "--format", "junit", "--capture-runner-output"});
  // The failed attempt becomes a flakyFailure inside a test case that has no failure element, and
  // failures stays 0, so the scenario reads as passed without its first attempt being lost.
  EXPECT_EQ(without_times(junit.out),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites>\n"
            "  <testsuite name=\"hardware_e2e\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"T\" "
            "timestamp=\"2026-12-16T10:03:04\" hostname=\"test-host\">\n"
            "    <properties>\n"
            "      <property name=\"test_threads\" value=\"1\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"hardware_e2e\" name=\"fails_once\" time=\"T\">\n"
            "      <properties>\n"
            "        <property name=\"lock_wait\" value=\"T\"/>\n"
            "      </properties>\n"
            "      <flakyFailure message=\"wrong data on attempt 1\" type=\"runner\">\n"
            "        <stackTrace>wrong data on attempt 1</stackTrace>\n"
            "      </flakyFailure>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
  // Validates the raw report, not the text compared above, in which without_times has replaced the
  // numbers with T.
  EXPECT_TRUE(XmlDocument(junit.out).valid_junit()) << junit.out;
}

// Two retries give three failing attempts. JUnit and the pretty format present them from opposite
// ends, and this test pins both.
TEST(HarnessVerdicts, AScenarioThatFailsEveryAttemptHasAFailureAndARerunFailureForEachLaterOne) {
  const ScenarioEntry registry[] = {{"fails_always", &fails_always, {}}};
  const Outcome junit = run(registry, {"--retries", "2", "--format", "junit"});
  EXPECT_EQ(junit.status, EXIT_SOME_FAILED);
  const XmlDocument xml(junit.out);
  EXPECT_TRUE(xml.valid_junit()) << junit.out;
  const std::string testcase = "//testcase[@name='fails_always']";
  // In JUnit the first attempt is the failure and the later ones follow as rerunFailure elements.
  // XPath counts from 1, so rerunFailure[2] is attempt 3.
  EXPECT_EQ(xml.xpath("string(" + testcase + "/failure/@message)"), "wrong data on attempt 1");
  EXPECT_EQ(xml.xpath("count(" + testcase + "/rerunFailure)"), "2");
  EXPECT_EQ(xml.xpath("string(" + testcase + "/rerunFailure[2]/stackTrace)"), "wrong data on attempt 3");
  // The suite counts scenarios, not attempts: three failed attempts are one failure.
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@failures)"), "1");

  const Outcome pretty = run(registry, {"--retries", "2"});
  // The pretty format shows the last attempt's message first and lists the earlier attempts below
  // it in order.
  EXPECT_NE(pretty.out.find("---- fails_always stdout ----\nwrong data on attempt 3\n"
                            "---- fails_always earlier attempts ----\n"
                            "attempt 1: wrong data on attempt 1\nattempt 2: wrong data on attempt 2\n"),
            std::string::npos)
      << pretty.out;
}

// The verdict and its message come from attempt 1, the failure, even though the last attempt ended
// in an error. The error is still reported, but only as an attempt.
TEST(HarnessVerdicts, AnErrorAfterAFailureLeavesTheScenarioFailedInEveryFormat) {
  const ScenarioEntry registry[] = {{"fails_then_errs", &fails_then_errs, {}}};
  const std::string failure = "hardware capability \"x\" failed with exit status: 1";
  const std::string error = "processes left running by earlier runners did not end within 1.5 s: pid 7 (sleep)";

  const Outcome pretty = run(registry, {"--retries", "2"});
  EXPECT_EQ(pretty.status, EXIT_SOME_FAILED);
  // The text runs on past the error into the "failures:" list and the counts, so it also proves
  // that no "errors:" list comes between them. "attempt 2, an error" marks the attempt that did
  // not decide the verdict.
  EXPECT_NE(
      without_times(pretty.out)
          .find("---- fails_then_errs stdout ----\n" + failure + "\n---- fails_then_errs attempt 2, an error ----\n" +
                error + "\n\nfailures:\n    fails_then_errs\n\ntest result: FAILED. 0 passed; 1 failed;"),
      std::string::npos)
      << pretty.out;

  // run, started, then per attempt started and retry, the verdict, the suite's end.
  const std::vector<Json> events = json_lines(run(registry, {"--retries", "2", "--format", "json"}).out);
  // Two retries would allow a third attempt, which would add two more events and make ten. Eight
  // shows that the error on attempt 2 ended the retrying.
  ASSERT_EQ(events.size(), 8U);
  EXPECT_EQ(events[3]["event"].str(), "retry");
  EXPECT_EQ(events[3]["attempt"].number(), 1);
  EXPECT_EQ(events[3]["cause"].str(), "runner");
  // Attempt 2 gets a retry event although no attempt follows it, because the verdict event has
  // room for only one message and that is the failure's.
  EXPECT_EQ(events[5]["event"].str(), "retry");
  EXPECT_EQ(events[5]["attempt"].number(), 2);
  EXPECT_EQ(events[5]["cause"].str(), "infrastructure");
  EXPECT_EQ(events[5]["message"].str(), error);
  // cause and message go back to attempt 1, while attempts counts both calls.
  EXPECT_EQ(events[6]["event"].str(), "failed");
  EXPECT_EQ(events[6]["cause"].str(), "runner");
  EXPECT_EQ(events[6]["message"].str(), failure);
  EXPECT_EQ(events[6]["attempts"].number(), 2);

  const Outcome junit = run(registry, {"--retries", "2", "--format", "junit"});
  const XmlDocument xml(junit.out);
  EXPECT_TRUE(xml.valid_junit()) << junit.out;
  // In JUnit the error appears as a rerunError beside the failure and is left out of the suite's
  // errors count, so the scenario is not counted twice.
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@failures)"), "1");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@errors)"), "0");
  EXPECT_EQ(xml.xpath("string(//testcase/failure/@type)"), "runner");
  EXPECT_EQ(xml.xpath("string(//testcase/rerunError/@type)"), "infrastructure");
  EXPECT_EQ(xml.xpath("string(//testcase/rerunError/stackTrace)"), error);
  EXPECT_EQ(xml.xpath("count(//property[@name='result_reason'])"), "0") << "the counts say why";
}

// --flaky-result fail fails a run that has no failure and no error: every
// report says why.
TEST(HarnessVerdicts, AFlakyPassThatFailsTheRunIsNamedAsTheReason) {
  // The steady pass is there to show that the reason names the flaky scenario alone and counts 1,
  // not 2.
  const ScenarioEntry registry[] = {{"a_passes", &passes, {}}, {"b_fails_once", &fails_once, {}}};
  g_calls.clear();
  const std::vector<std::string_view> flaky_fails = {"--retries", "1", "--flaky-result", "fail"};
  const Outcome pretty = run(registry, flaky_fails);
  EXPECT_EQ(pretty.status, EXIT_SOME_FAILED);
  // The reason is the very last line, after the summary, whose own counts would not explain the
  // failing exit status.
  EXPECT_TRUE(without_times(pretty.out)
                  .ends_with("; 1 flaky; finished in Ts\n"
                             "failed by --flaky-result fail: 1 scenario passed only after failing: b_fails_once\n"))
      << pretty.out;
  // Each format gets its own copy of the base options, so that the --format values do not pile up
  // in one list.
  std::vector<std::string_view> terse_args = flaky_fails;
  terse_args.push_back("--format=terse");
  EXPECT_TRUE(
      run(registry, terse_args)
          .out.ends_with("failed by --flaky-result fail: 1 scenario passed only after failing: b_fails_once\n"));

  std::vector<std::string_view> json_args = flaky_fails;
  json_args.push_back("--format=json");
  const std::vector<Json> events = json_lines(run(registry, json_args).out);
  // The suite fails with 0 failed scenarios, so result_reason is the only field of this event that
  // explains why.
  EXPECT_EQ(events.back()["event"].str(), "failed");
  EXPECT_EQ(events.back()["failed"].number(), 0);
  EXPECT_EQ(events.back()["result_reason"].str(), "flaky");

  std::vector<std::string_view> junit_args = flaky_fails;
  junit_args.push_back("--format=junit");
  const XmlDocument xml(run(registry, junit_args).out);
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@failures)"), "0");
  // The path goes through the suite's own properties, as the reason belongs to the run and not to
  // one test case.
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/properties/property[@name='result_reason']/@value)"), "flaky");

  // Without the option the run passes, and no reason is given.
  const std::vector<Json> passing = json_lines(run(registry, {"--retries", "1", "--format=json"}).out);
  EXPECT_EQ(passing.back()["event"].str(), "ok");
  // find gives a null pointer for a missing key, which proves the field is absent and not merely
  // empty.
  EXPECT_EQ(passing.back().find("result_reason"), nullptr);
}

TEST(HarnessVerdicts, TimeOnTheCardIsReportedApartFromTheWaitForIt) {
  const ScenarioEntry registry[] = {{"waits_then_runs", &waits_then_runs, {}}};
  const Outcome json = run(registry, {"--format", "json"});
  const std::vector<Json> events = json_lines(json.out);
  // Five events for one scenario: the suite's run and started, the scenario's started and verdict,
  // and the suite's end. Index 3 is the verdict, which carries both times.
  ASSERT_EQ(events.size(), 5U) << json.out;
  const Json& ended = events[3];
  // The lower bounds hold on a slow machine too, since sleep_for does not return early: 0.3 s is
  // booked as the wait and at least 0.05 s is left.
  EXPECT_GE(ended["lock_wait"].number(), 0.3);
  EXPECT_GE(ended["exec_time"].number(), 0.05);
  // If the wait were not taken out, exec_time would be at least 0.35 s and lock_wait 0.3 s, and
  // this would fail. Done right it is about 0.05 s against 0.3 s, which leaves some 0.25 s for
  // scheduling delays.
  EXPECT_LT(ended["exec_time"].number(), ended["lock_wait"].number()) << json.out;

  const XmlDocument xml(run(registry, {"--format", "junit"}).out);
  EXPECT_GE(std::stod(xml.xpath("string(//testcase/properties/property[@name='lock_wait']/@value)")), 0.3);
  // Checks the same split in JUnit, where the time attribute would be at least 0.35 if it included
  // the wait.
  EXPECT_LT(std::stod(xml.xpath("string(//testcase/@time)")), 0.3);
}

TEST(HarnessVerdicts, TheReportsSayWhereTheyCameFrom) {
  const ScenarioEntry registry[] = {{"passes", &passes, {}}};
  test_support::MemoryStream out;
  test_support::MemoryStream err;
  // Built by hand instead of through run(), because the test needs its own version, host name,
  // timestamp and report properties.
  HarnessContext context;
  context.environment.online_processors = 1;
  context.out = out.file();
  context.err = err.file();
  context.version = "0.3.0";
  // The second value holds an ampersand on purpose: it has to come out as &amp; or the report
  // would not be well-formed XML.
  context.report_properties = {{"runner_dir", "/opt/zelk/target/debug"}, {"card_lock_file", "/run/lock/x & y.lock"}};
  context.hostname = "lab-host-3";
  context.timestamp = "2026-12-16T10:03:04";
  // The option asks for 4 threads while the environment has 1 processor, so the reported 4 can
  // only come from the option.
  EXPECT_EQ(drive_harness(registry, std::vector<std::string_view>{"--format=junit", "--test-threads=4"}, context),
            EXIT_ALL_PASSED);
  const std::string junit = out.text();
  // Also fixes the order of the properties: version first, then report_properties in the order
  // given, then test_threads.
  EXPECT_NE(junit.find("timestamp=\"2026-12-16T10:03:04\" hostname=\"lab-host-3\">\n"
                       "    <properties>\n"
                       "      <property name=\"version\" value=\"0.3.0\"/>\n"
                       "      <property name=\"runner_dir\" value=\"/opt/zelk/target/debug\"/>\n"
                       "      <property name=\"card_lock_file\" value=\"/run/lock/x &amp; y.lock\"/>\n"
                       "      <property name=\"test_threads\" value=\"4\"/>\n"
                       "    </properties>\n"),
            std::string::npos)
      << junit;
  EXPECT_TRUE(XmlDocument(junit).valid_junit()) << junit;
}

// Works on parse_command_line alone, without running a scenario. Each result, good or bad, is
// turned into one string so that a single table covers both.
TEST(HarnessVerdicts, NewOptionsAndVariablesParseAndNameThemselvesWhenWrong) {
  struct Case {
    std::vector<std::string_view> args;
    ProcessEnvironment environment;
    std::string expected;  // "lock=... retries=... flaky=..." or the error
  };
  // Shared by the option and the variable, which must explain the accepted form in the same words;
  // only the name and value in front of it differ.
  const std::string seconds_form =
      "expected a number of seconds greater than 0, such as 30 or 2.5 (at most 9 digits before the point and 3 "
      "after)";
  // Timeouts are given in seconds and kept in milliseconds, so 2.5 becomes 2500. An option beats
  // its variable, which is then not even checked: "bad" passes unnoticed in the fourth row. An
  // empty variable counts as unset. Zero is refused as a timeout but accepted for retries, whose
  // limits are tested just outside, at -1 and 101. A value with a control character is printed
  // escaped and in double quotes, others in single quotes.
  const Case cases[] = {
      {{}, {}, "lock=none retries=0 flaky=pass"},
      {{"--lock-timeout", "2.5", "--retries", "3", "--flaky-result", "fail"}, {}, "lock=2500 retries=3 flaky=fail"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_LOCK_TIMEOUT", "30"}, {"ZELK_TEST_RETRIES", "1"}})},
       "lock=30000 retries=1 flaky=pass"},
      {{"--lock-timeout=1", "--retries=0"},
       {.variables = test_support::variables({{"ZELK_TEST_LOCK_TIMEOUT", "bad"}, {"ZELK_TEST_RETRIES", "bad"}})},
       "lock=1000 retries=0 flaky=pass"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_LOCK_TIMEOUT", ""}, {"ZELK_TEST_RETRIES", ""}})},
       "lock=none retries=0 flaky=pass"},
      {{"--lock-timeout", "0"}, {}, "error: invalid --lock-timeout value '0': " + seconds_form},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_LOCK_TIMEOUT", "soon\x1b[2J"}})},
       "error: invalid ZELK_TEST_LOCK_TIMEOUT value \"soon\\u{1b}[2J\": " + seconds_form},
      {{"--retries", "-1"}, {}, "error: invalid --retries value '-1': expected a whole number from 0 to 100"},
      {{"--retries", "101"}, {}, "error: invalid --retries value '101': expected a whole number from 0 to 100"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_RETRIES", "two"}})},
       "error: invalid ZELK_TEST_RETRIES value 'two': expected a whole number from 0 "
       "to 100"},
      {{"--flaky-result", "maybe"}, {}, "error: invalid --flaky-result value 'maybe': expected pass or fail"},
      {{"--retries", "1", "--retries", "2"}, {}, "error: option '--retries' given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The rows are const and set at most the variables, so the processor count is filled in on a
    // copy, the same for each row.
    ProcessEnvironment environment = c.environment;
    environment.online_processors = 1;
    const auto parsed = parse_command_line(c.args, environment);
    // Only the branch that applies is evaluated, so error() is read only when parsing failed. The
    // "error: " prefix is added here and is not part of the parser's message.
    const std::string described =
        parsed ? fmt::format("lock={} retries={} flaky={}",
                             parsed->lock_timeout ? std::to_string(parsed->lock_timeout->count()) : "none",
                             parsed->retries, parsed->flaky_fails ? "fail" : "pass")
               : "error: " + parsed.error().message;
    EXPECT_EQ(described, c.expected);
  }
}

}  // namespace
}  // namespace zelk_harness
