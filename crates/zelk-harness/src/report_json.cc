/*
 * Reports a run as a stream of JSON objects, one per line, each flushed as soon as it is written
 * so that a reader can follow along. The reporter's methods put these lines together from fragment
 * helpers that begin with their own comma and return nothing when a field does not apply, so
 * fragments can be joined in any combination after a first field. suite_started must come before
 * the scenario results, because it stores the retry count that decides whether they carry attempt
 * numbers.
 */
#include <fmt/format.h>

#include "output.h"
#include "reporter.h"
#include "zelk/text/json_string.h"
#include "zelk/text/signal_name.h"

namespace zelk_harness {
namespace {

using zelk_text::json_string;

// [,"card":N],"exec_time":...,"lock_wait":...
std::string time_fields(const AttemptReport& report) {
  // Times are unquoted JSON numbers with three decimals: 1234 ms is written as 1.234.
  return fmt::format("{},\"exec_time\":{},\"lock_wait\":{}",
                     report.card ? fmt::format(",\"card\":{}", *report.card) : "",
                     fixed_seconds_text(report.elapsed, 3), fixed_seconds_text(report.lock_wait, 3));
}

// ,"stdout":...,"stderr":... with the kept runner output, when captured.
std::string output_fields(const AttemptReport& report) {
  // Output that was not captured leaves both fields out; a runner that was captured but wrote
  // nothing still gets them, with empty strings.
  if (!report.runner_output) return "";
  return fmt::format(",\"stdout\":{},\"stderr\":{}", json_string(report.runner_output->out),
                     json_string(report.runner_output->err));
}

// ,"leftovers":[{"pid":1234,"name":"sleep"}], when its runners left any.
std::string leftover_field(const AttemptReport& report) {
  if (report.leftovers.empty()) return "";
  std::string field = ",\"leftovers\":[";
  for (const LeftoverProcess& process : report.leftovers) {
    // The last character is '[' only before the first entry, since each entry ends in '}'; this
    // puts commas between entries and none in front.
    if (field.back() != '[') field += ',';
    field += fmt::format("{{\"pid\":{},\"name\":{}}}", process.pid, json_string(process.name));
  }
  return field + "]";
}

// ,"cause":...[,output],"message":... for an attempt that did not pass.
std::string failure_fields(const AttemptReport& report) {
  const std::string message = json_string(report.message);
  // Without captured output, "stdout" carries the message, where readers of
  // this event format look for the failure text.
  const std::string output = report.runner_output ? output_fields(report) : fmt::format(",\"stdout\":{}", message);
  // The cause goes between the quotes unescaped, so cause_name must return text that needs no JSON
  // escaping.
  return fmt::format(",\"cause\":\"{}\"{}{},\"message\":{}", cause_name(report.cause), output, leftover_field(report),
                     message);
}

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::FILE* out) : out_(out) {}

  void suite_started(std::size_t selected_count, const RunFacts& facts) override {
    std::string run = fmt::format("{{\"type\":\"suite\",\"event\":\"run\",\"hostname\":{},\"timestamp\":{}",
                                  json_string(facts.hostname), json_string(facts.timestamp));
    // Properties become top-level keys of the run object, not a nested one, and their names are
    // escaped like their values.
    for (const auto& [name, value] : facts.properties) {
      run += fmt::format(",{}:{}", json_string(name), json_string(value));
    }
    // Appended as plain text, not through fmt, hence the single brace.
    write_and_flush(out_, run + "}\n");
    // Each card's health as the run found it, where it is told.
    for (const CardHealthFact& fact : facts.card_health) {
      // A run without cards leaves out those of unknown health; once the run has cards, unknown is
      // reported as well.
      if (facts.cards.empty() && fact.health == "unknown") continue;
      write_and_flush(
          out_,
          fmt::format("{{\"type\":\"suite\",\"event\":\"card_health\",\"card\":{},\"health\":\"{}\"{}}}\n", fact.card,
                      fact.health, fact.summary.empty() ? "" : ",\"summary\":" + json_string(fact.summary)));
    }
    // Kept for attempt_fields, which has no access to the run's facts.
    retries_ = facts.retries;
    write_and_flush(out_,
                    fmt::format("{{\"type\":\"suite\",\"event\":\"started\",\"test_count\":{}}}\n", selected_count));
  }

  void scenario_started(const ScenarioEntry& entry, std::optional<std::uint32_t> card) override {
    write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"event\":\"started\",\"name\":{}{}}}\n",
                                      json_string(entry.name), card ? fmt::format(",\"card\":{}", *card) : ""));
  }

  void attempt_failed(const ScenarioEntry& entry, std::size_t attempt, const AttemptReport& report) override {
    // One line for each failed attempt passed in here, with the same time and failure fields as a
    // final failure; scenario_finished writes the result itself.
    write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"retry\",\"attempt\":{}{}{}}}\n",
                                      json_string(entry.name), attempt, time_fields(report), failure_fields(report)));
  }

  void scenario_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    // Despite the event's name this only announces that the threshold has passed; nothing is
    // stopped here, and a result can still follow.
    write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"event\":\"timeout\",\"name\":{},\"threshold\":{}}}\n",
                                      json_string(entry.name), fixed_seconds_text(threshold, 3)));
  }

  void scenario_finished(const ScenarioReport& report) override {
    const std::string name = json_string(report.entry->name);
    switch (report.status) {
      case ScenarioStatus::Passed:
        // A pass can have leftovers too. They are added here because failure_fields, which adds
        // them for the other results, is not used.
        write_and_flush(
            out_, fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"ok\"{}{}{}{}}}\n", name, time_fields(report),
                              output_fields(report), leftover_field(report), attempt_fields(report)));
        break;
      case ScenarioStatus::Failed:
      case ScenarioStatus::Errored:
        // Failed and Errored share the "failed" event; the closing suite object counts them apart.
        write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"failed\"{}{}{}}}\n", name,
                                          time_fields(report), attempt_fields(report), failure_fields(report)));
        break;
      case ScenarioStatus::Ignored:
        // No attempt's times are reported for this status or for NotRun, so the card, otherwise
        // written by time_fields, is added by card_field.
        write_and_flush(
            out_, fmt::format("{{\"type\":\"test\",\"name\":{}{},\"event\":\"ignored\"}}\n", name, card_field(report)));
        break;
      case ScenarioStatus::NotRun:
        write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"name\":{}{},\"event\":\"not_run\","
                                          "\"reason\":\"interrupted\"}}\n",
                                          name, card_field(report)));
        break;
    }
  }

  void suite_finished(const SuiteReport& report) override {
    // Health changes go out before the closing object, which stays the last line this method
    // writes.
    for (const HealthChange& change : report.health_changes) {
      write_and_flush(out_, fmt::format("{{\"type\":\"suite\",\"event\":\"health_check\",\"card\":{},\"health\":\"{}\","
                                        "\"was\":\"{}\",\"summary\":{}{}}}\n",
                                        change.card, change.health, change.was, json_string(change.summary),
                                        change.error.empty() ? "" : ",\"error\":" + json_string(change.error)));
    }
    const std::size_t failed = report.count(ScenarioStatus::Failed);
    const std::size_t not_run = report.count(ScenarioStatus::NotRun);
    // Zero means no signal ended the run; "not_run" then stays out along with the signal's name.
    const std::string interruption = report.interrupted_by != 0
                                         ? fmt::format(",\"not_run\":{},\"interrupted_by\":\"{}\"", not_run,
                                                       zelk_text::signal_name(report.interrupted_by))
                                         : "";
    // These fields appear only when there is something to tell, so a plain run's closing object
    // stays short.
    std::string extra;
    if (const std::size_t errors = report.count(ScenarioStatus::Errored); errors > 0) {
      extra += fmt::format(",\"errors\":{}", errors);
    }
    if (const std::size_t flaky = report.flaky_count(); flaky > 0) extra += fmt::format(",\"flaky\":{}", flaky);
    if (const std::string_view reason = report.result_reason(); !reason.empty()) {
      extra += fmt::format(",\"result_reason\":\"{}\"", reason);
    }
    // Either failed() or errored() makes the event "failed". The "failed" number counts Failed
    // alone: two failed and one errored scenario give "failed":2 and "errors":1.
    write_and_flush(
        out_, fmt::format("{{\"type\":\"suite\",\"event\":\"{}\",\"passed\":{},\"failed\":{},"
                          "\"ignored\":{},\"measured\":0,\"filtered_out\":{}{}{},\"exec_time\":{}}}\n",
                          report.failed() || report.errored() ? "failed" : "ok", report.count(ScenarioStatus::Passed),
                          failed, report.count(ScenarioStatus::Ignored), report.filtered_out, interruption, extra,
                          fixed_seconds_text(report.elapsed, 3)));
  }

 private:
  // ,"attempt":N,"attempts":N[,"flaky":true] when the run retries.
  std::string attempt_fields(const ScenarioReport& report) const {
    if (retries_ == 0) return "";
    // Both numbers come from attempts(), as the result belongs to the last attempt: a scenario
    // settled on its third has 3 in both.
    return fmt::format(",\"attempt\":{},\"attempts\":{}{}", report.attempts(), report.attempts(),
                       report.flaky() ? ",\"flaky\":true" : "");
  }

  static std::string card_field(const ScenarioReport& report) {
    return report.card ? fmt::format(",\"card\":{}", *report.card) : "";
  }

  // Borrowed: the reporter never closes it, so the stream must stay open for as long as events are
  // reported.
  std::FILE* out_;
  std::uint32_t retries_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::FILE* out) { return std::make_unique<JsonReporter>(out); }

}  // namespace zelk_harness
