#include <fmt/format.h>

#include "output.h"
#include "reporter.h"
#include "zelk/text/json_string.h"
#include "zelk/text/signal_name.h"

namespace zelk_harness {
namespace {

using zelk_text::json_string;

// ,"stdout":...,"stderr":... with the kept runner output, when captured.
std::string output_fields(const CaseReport& report) {
  if (!report.runner_output) return "";
  return fmt::format(",\"stdout\":{},\"stderr\":{}", json_string(report.runner_output->out),
                     json_string(report.runner_output->err));
}

// ,"leftovers":[{"pid":1234,"name":"sleep"}], when its runners left any.
std::string leftover_field(const CaseReport& report) {
  if (report.leftovers.empty()) return "";
  std::string field = ",\"leftovers\":[";
  for (const LeftoverProcess& process : report.leftovers) {
    if (field.back() != '[') field += ',';
    field += fmt::format("{{\"pid\":{},\"name\":{}}}", process.pid, json_string(process.name));
  }
  return field + "]";
}

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::FILE* out) : out_(out) {}

  void suite_started(std::size_t selected_count) override {
    write_and_flush(out_,
                    fmt::format("{{\"type\":\"suite\",\"event\":\"started\",\"test_count\":{}}}\n", selected_count));
  }

  void test_started(const ScenarioEntry& entry) override {
    write_and_flush(out_,
                    fmt::format("{{\"type\":\"test\",\"event\":\"started\",\"name\":{}}}\n", json_string(entry.name)));
  }

  void test_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) override {
    write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"event\":\"timeout\",\"name\":{},\"threshold\":{}}}\n",
                                      json_string(entry.name), seconds_text(threshold, 3)));
  }

  void test_finished(const CaseReport& report) override {
    const std::string name = json_string(report.entry->name);
    switch (report.status) {
      case CaseStatus::Passed:
        write_and_flush(out_,
                        fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"ok\",\"exec_time\":{}{}{}}}\n", name,
                                    seconds_text(report.elapsed, 3), output_fields(report), leftover_field(report)));
        break;
      case CaseStatus::Failed: {
        const std::string message = json_string(report.message);
        // Without captured output, "stdout" carries the message, where
        // readers of this event format look for the failure text.
        const std::string output =
            report.runner_output ? output_fields(report) : fmt::format(",\"stdout\":{}", message);
        write_and_flush(out_,
                        fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"failed\",\"exec_time\":{}{}{},"
                                    "\"message\":{}}}\n",
                                    name, seconds_text(report.elapsed, 3), output, leftover_field(report), message));
        break;
      }
      case CaseStatus::Ignored:
        write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"ignored\"}}\n", name));
        break;
      case CaseStatus::NotRun:
        write_and_flush(out_, fmt::format("{{\"type\":\"test\",\"name\":{},\"event\":\"not_run\","
                                          "\"reason\":\"interrupted\"}}\n",
                                          name));
        break;
    }
  }

  void suite_finished(const SuiteReport& report) override {
    const std::size_t failed = report.count(CaseStatus::Failed);
    const std::size_t not_run = report.count(CaseStatus::NotRun);
    const std::string interruption = report.interrupted_by != 0
                                         ? fmt::format(",\"not_run\":{},\"interrupted_by\":\"{}\"", not_run,
                                                       zelk_text::signal_name(report.interrupted_by))
                                         : "";
    write_and_flush(out_, fmt::format("{{\"type\":\"suite\",\"event\":\"{}\",\"passed\":{},\"failed\":{},"
                                      "\"ignored\":{},\"measured\":0,\"filtered_out\":{}{},\"exec_time\":{}}}\n",
                                      report.failed() ? "failed" : "ok", report.count(CaseStatus::Passed), failed,
                                      report.count(CaseStatus::Ignored), report.filtered_out, interruption,
                                      seconds_text(report.elapsed, 3)));
  }

 private:
  std::FILE* out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::FILE* out) { return std::make_unique<JsonReporter>(out); }

}  // namespace zelk_harness
