// The pretty and terse reporters, which share their closing lines.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "output.h"
#include "reporter.h"
#include "zelk/text/quoted.h"

namespace zelk_harness {
namespace {

std::string running_line(std::size_t selected_count) {
  return fmt::format("running {}\n", count_text(selected_count, "test"));
}

// `block`, ended by a line feed unless it is empty or already ends in one.
// Runners' output and messages that carry outside text reach the terminal
// with control characters escaped (zelk_text::shown_lines).
void append_line(std::string& text, std::string_view block) {
  // The line feed test looks at the block as given, not at its escaped form. An empty block adds
  // nothing, so an empty message leaves just its heading.
  text += zelk_text::shown_lines(block);
  if (!block.empty() && !block.ends_with('\n')) text += '\n';
}

// An ignored or not-run scenario is neither of these, so it gets no block in the failures section.
bool did_not_pass(const ScenarioReport& c) {
  return c.status == ScenarioStatus::Failed || c.status == ScenarioStatus::Errored;
}

// " (3 attempts)" for a scenario that was run again; nothing otherwise.
std::string attempts_text(const ScenarioReport& c) {
  // attempts() counts the retried failures, the verdict's own attempt and an error that followed
  // it, so two retried failures and a final one give " (3 attempts)".
  return c.attempts() == 1 ? "" : fmt::format(" ({})", count_text(c.attempts(), "attempt"));
}

// With a card list, one line per card: "card 2: 9 failed of 20", counting
// the results that ran (or were to run) on it, with ", 1 error" when any,
// then its health when it is known: "; unhealthy since 2026-12-18 03:12
// (...)", or after a health check "; now unhealthy since ... (...), was
// healthy". Without a list, the one card's line only when its health is
// known.
std::string per_card_lines(const SuiteReport& report) {
  // Finds the health text to put after a card's counts. It is either empty or starts with "; ", so
  // the caller can append it without a separator. The changes are searched first, so a health
  // check's result wins over the health noted at the start of the run.
  const auto health_of = [&](std::uint32_t card) -> std::string {
    for (const HealthChange& change : report.health_changes) {
      if (change.card != card) continue;
      if (!change.error.empty()) return fmt::format("; its health could not be recorded: {}", change.error);
      return fmt::format("; now {}, was {}", change.summary, change.was);
    }
    for (const CardHealthFact& fact : report.facts.card_health) {
      if (fact.card != card) continue;
      // Unknown health (no record) says nothing: a lab that keeps none sees
      // the lines it always saw.
      if (fact.health == "unreadable") return "; of unknown health: " + fact.summary;
      // A healthy or unhealthy card shows its summary here, while an unknown one has an empty
      // summary and so adds nothing.
      return fact.summary.empty() ? "" : "; " + fact.summary;
    }
    return "";
  };
  std::string text;
  if (report.facts.cards.empty()) {
    for (const CardHealthFact& fact : report.facts.card_health) {
      // Unknown health is let through only when a health check recorded a change, which health_of
      // then reports. The substr(2) drops the leading "; ", as no counts come before it here, and
      // it throws on a text shorter than two characters, so the condition must admit only cards
      // that health_of has text for.
      if (fact.health != "unknown" || !report.health_changes.empty()) {
        text += fmt::format("card {}: {}\n", fact.card, health_of(fact.card).substr(2));
      }
    }
    return text;
  }
  for (const std::uint32_t card : report.facts.cards) {
    std::size_t total = 0;
    std::size_t failed = 0;
    std::size_t errors = 0;
    for (const ScenarioReport& c : report.scenarios) {
      // The card of a scenario is optional, and an empty one compares unequal to every number, so
      // results without a card are counted on no line.
      if (c.card != card) continue;
      ++total;
      failed += c.status == ScenarioStatus::Failed ? 1 : 0;
      errors += c.status == ScenarioStatus::Errored ? 1 : 0;
    }
    // Errors are part of the total but not of the failed figure: 9 failures and 1 error among 20
    // results read "9 failed, 1 error of 20".
    text += fmt::format("card {}: {} failed{} of {}{}\n", card, failed,
                        errors > 0 ? ", " + count_text(errors, "error") : "", total, health_of(card));
  }
  return text;
}

// The failures section (when any failed or erred), the flaky and leftover
// sections, and the result line.
std::string closing_text(const SuiteReport& report) {
  std::string text;
  const std::size_t failed = report.count(ScenarioStatus::Failed);
  const std::size_t errors = report.count(ScenarioStatus::Errored);
  // Scenarios that were not run do not open this section; they show up in the result line alone.
  if (failed + errors > 0) {
    text += "\nfailures:\n\n";
    for (const ScenarioReport& c : report.scenarios) {
      if (!did_not_pass(c)) continue;
      text += fmt::format("---- {} stdout ----\n", scenario_label(c));
      append_line(text, c.message);
      // With capture on, the output is set even when the runners wrote nothing, so both its
      // presence and its stderr are tested before the heading is written.
      if (c.runner_output && !c.runner_output->err.empty()) {
        text += fmt::format("---- {} runner stderr ----\n", scenario_label(c));
        append_line(text, c.runner_output->err);
      }
      if (!c.retried.empty()) {
        text += fmt::format("---- {} earlier attempts ----\n", scenario_label(c));
        // Attempts are numbered from 1, in the order they ran. The verdict's own message is not
        // repeated here, as it already stands at the top of the block.
        for (std::size_t i = 0; i < c.retried.size(); ++i) {
          append_line(text, fmt::format("attempt {}: {}", i + 1, c.retried[i].message));
        }
      }
      if (c.error_after_failure) {
        // The error was the last attempt, so attempts() is also its number: one retried failure,
        // the failed verdict and the error make it attempt 3.
        text += fmt::format("---- {} attempt {}, an error ----\n", scenario_label(c), c.attempts());
        append_line(text, c.error_after_failure->message);
      }
      text += '\n';
    }
    // A second pass gives the bare names, failures before errors, and leaves out a list that would
    // be empty.
    for (const auto& [title, status] :
         {std::pair{"failures", ScenarioStatus::Failed}, {"errors", ScenarioStatus::Errored}}) {
      if (report.count(status) == 0) continue;
      text += fmt::format("{}:\n", title);
      for (const ScenarioReport& c : report.scenarios) {
        if (c.status == status) text += fmt::format("    {}\n", scenario_label(c));
      }
    }
  }
  if (report.flaky_count() > 0) {
    text += "\nflaky:\n";
    for (const ScenarioReport& c : report.scenarios) {
      // A flaky scenario stopped at its first pass, so its attempt count is the number of the
      // passing attempt: one failure before it gives "passed on attempt 2".
      if (c.flaky()) text += fmt::format("    {}: passed on attempt {}\n", scenario_label(c), c.attempts());
    }
  }
  if (std::ranges::any_of(report.scenarios, [](const ScenarioReport& c) { return !c.leftovers.empty(); })) {
    text += "\nleft running when their runners ended:\n";
    for (const ScenarioReport& c : report.scenarios) {
      if (!c.leftovers.empty()) text += fmt::format("    {}: {}\n", scenario_label(c), process_list_text(c.leftovers));
    }
  }
  const std::size_t not_run = report.count(ScenarioStatus::NotRun);
  // Each part brings its own "; ", so parts that are zero vanish without a trace: 1 error and 2
  // flaky passes give "; 1 error; 2 flaky".
  std::string counts;
  if (not_run > 0) counts += fmt::format("; {} not run", not_run);
  if (errors > 0) counts += fmt::format("; {}", count_text(errors, "error"));
  if (const std::size_t flaky = report.flaky_count(); flaky > 0) counts += fmt::format("; {} flaky", flaky);
  text += fmt::format(
      "\ntest result: {}. {} passed; {} failed; {} ignored; 0 measured; {} filtered out{}; finished in {}s\n",
      report.failed() || report.errored() ? "FAILED" : "ok", report.count(ScenarioStatus::Passed), failed,
      report.count(ScenarioStatus::Ignored), report.filtered_out, counts, fixed_seconds_text(report.elapsed, 2));
  // Without this line the run could read FAILED beside "0 failed", so the flaky scenarios are
  // named as the cause.
  if (report.result_reason() == "flaky") {
    std::string flaky;
    for (const ScenarioReport& c : report.scenarios) {
      if (c.flaky()) flaky += fmt::format("{}{}", flaky.empty() ? "" : ", ", scenario_label(c));
    }
    text += fmt::format("failed by --flaky-result fail: {} passed only after failing: {}\n",
                        count_text(report.flaky_count(), "scenario"), flaky);
  }
  text += per_card_lines(report);
  return text;
}

// Writes one whole line per scenario when it ends, so it keeps no state between calls and a slow
// notice can go out at any moment.
class PrettyReporter final : public Reporter {
 public:
  explicit PrettyReporter(std::FILE* out) : out_(out) {}

  void suite_started(std::size_t selected_count, const RunFacts&) override {
    write_and_flush(out_, running_line(selected_count));
  }

  void scenario_started(const ScenarioEntry&, std::optional<std::uint32_t>) override {}

  void attempt_failed(const ScenarioEntry&, std::size_t, const AttemptReport&) override {}

  void scenario_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    write_and_flush(out_, slow_notice_text(entry.name, threshold) + "\n");
  }

  void scenario_finished(const ScenarioReport& report) override {
    const std::string name = scenario_label(report);
    switch (report.status) {
      case ScenarioStatus::Passed:
        write_and_flush(out_, fmt::format("test {} ... {}{} <{}s>\n", name, report.flaky() ? "FLAKY" : "ok",
                                          attempts_text(report), fixed_seconds_text(report.elapsed, 3)));
        break;
      case ScenarioStatus::Failed:
        write_and_flush(out_, fmt::format("test {} ... FAILED{} <{}s>\n", name, attempts_text(report),
                                          fixed_seconds_text(report.elapsed, 3)));
        break;
      case ScenarioStatus::Errored:
        // No attempt count is shown, because an error after a failed attempt leaves the verdict
        // Failed, with the error kept in error_after_failure.
        write_and_flush(out_, fmt::format("test {} ... ERROR <{}s>\n", name, fixed_seconds_text(report.elapsed, 3)));
        break;
      case ScenarioStatus::Ignored: write_and_flush(out_, fmt::format("test {} ... ignored\n", name)); break;
      case ScenarioStatus::NotRun: write_and_flush(out_, fmt::format("test {} ... not run\n", name)); break;
    }
  }

  void suite_finished(const SuiteReport& report) override { write_and_flush(out_, closing_text(report)); }

 private:
  // Borrowed, not owned: the reporter never closes it, so it must stay open until suite_finished
  // has returned.
  std::FILE* out_;
};

// Writes one character per scenario on a shared line and remembers whether that line is still
// open. Whatever writes a full line must first call end_progress_line, or its text would run on
// from the characters.
class TerseReporter final : public Reporter {
 public:
  explicit TerseReporter(std::FILE* out) : out_(out) {}

  void suite_started(std::size_t selected_count, const RunFacts&) override {
    write_and_flush(out_, running_line(selected_count));
  }

  void scenario_started(const ScenarioEntry&, std::optional<std::uint32_t>) override {}

  void attempt_failed(const ScenarioEntry&, std::size_t, const AttemptReport&) override {}

  void scenario_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    write_and_flush(out_, end_progress_line() + slow_notice_text(entry.name, threshold) + "\n");
  }

  void scenario_finished(const ScenarioReport& report) override {
    // flaky() has to be tested before Passed, since a flaky scenario also has the status Passed
    // and would otherwise show as a dot. What remains at the end is Ignored.
    const char mark = report.flaky()                             ? 'f'
                      : report.status == ScenarioStatus::Passed  ? '.'
                      : report.status == ScenarioStatus::Failed  ? 'F'
                      : report.status == ScenarioStatus::Errored ? 'E'
                      : report.status == ScenarioStatus::NotRun  ? 'n'
                                                                 : 'i';
    write_and_flush(out_, std::string_view(&mark, 1));
    progress_pending_ = true;
  }

  void suite_finished(const SuiteReport& report) override {
    // The closing text starts with a line feed of its own, so after progress characters the first
    // one ends their line and the second leaves a blank line.
    write_and_flush(out_, end_progress_line() + closing_text(report));
  }

 private:
  // A line feed when progress characters are on the current line.
  std::string end_progress_line() {
    // Reading the flag also clears it, so two slow notices in a row get one line feed between them
    // and the characters, not two.
    const bool pending = progress_pending_;
    progress_pending_ = false;
    return pending ? "\n" : "";
  }

  std::FILE* out_;
  bool progress_pending_ = false;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::FILE* out) { return std::make_unique<PrettyReporter>(out); }

std::unique_ptr<Reporter> make_terse_reporter(std::FILE* out) { return std::make_unique<TerseReporter>(out); }

}  // namespace zelk_harness
