#include "worker_pool.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "zelk/process/interrupts.h"

namespace zelk_harness {
namespace {

using Clock = std::chrono::steady_clock;

// Must be called inside a catch block.
std::string non_std_exception_message() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    return std::string(NON_STD_EXCEPTION_MESSAGE);
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                        &std::free);
  return fmt::format("{} (type {})", NON_STD_EXCEPTION_MESSAGE, status == 0 ? demangled.get() : type->name());
}

class SuiteRun {
 public:
  SuiteRun(std::span<const ScenarioEntry> registry, const Selection& selection, const RunSettings& settings,
           Reporter& reporter)
      : registry_(registry), selection_(selection), settings_(settings), reporter_(reporter) {
    for (std::size_t index : selection.to_run) {
      for (const std::optional<std::uint32_t> card : sweep()) {
        Slot& slot = slots_.emplace_back();
        slot.report.entry = &registry[index];
        slot.report.card = card;
      }
    }
  }

  SuiteReport run() {
    const Clock::time_point suite_started = Clock::now();
    // In a sweep each (scenario, card) is a test of its own, in the counts as
    // in the results, so that passed + failed + ignored + filtered out add up.
    const std::vector<std::optional<std::uint32_t>> cards = sweep();
    {
      // Made before the workers and ended after them: it outlives every
      // child they start and whatever those left behind.
      auto context = RunContext::start(settings_.context);
      if (!context) throw RunNotStarted(context.error());
      run_context_ = context->get();
      reporter_.suite_started(selection_.selected.size() * cards.size(), settings_.facts);
      for (std::size_t index : selection_.selected) {
        if (!std::ranges::binary_search(selection_.to_run, index)) {
          for (const std::optional<std::uint32_t> card : cards)
            reporter_.scenario_finished(ignored_scenario(index, card));
        }
      }
      std::vector<std::jthread> workers;
      const std::size_t worker_count = std::min<std::size_t>(settings_.test_threads, slots_.size());
      for (std::size_t i = 0; i < worker_count; ++i) {
        try {
          workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          if (workers.empty()) throw;
          break;  // the workers already started take every scenario
        }
      }
      watch(worker_count);
      workers.clear();  // joins them
      run_context_ = nullptr;
    }  // ends the leftovers and gives the cards back
    for (std::size_t i = next_; i < slots_.size(); ++i) {
      slots_[i].report.status = ScenarioStatus::NotRun;
      reporter_.scenario_finished(slots_[i].report);
    }

    SuiteReport report;
    report.filtered_out = selection_.filtered_out * cards.size();
    report.scenarios.reserve(selection_.selected.size() * cards.size());
    std::size_t next_slot = 0;
    for (std::size_t index : selection_.selected) {
      for (const std::optional<std::uint32_t> card : cards) {
        if (next_slot < slots_.size() && slots_[next_slot].report.entry == &registry_[index]) {
          report.scenarios.push_back(std::move(slots_[next_slot++].report));
        } else {
          report.scenarios.push_back(ignored_scenario(index, card));
        }
      }
    }
    report.elapsed = Clock::now() - suite_started;
    report.interrupted_by = zelk_process::interrupting_signal();
    report.flaky_fails = settings_.flaky_fails;
    report.facts = settings_.facts;
    if (settings_.before_report) settings_.before_report(report);
    reporter_.suite_finished(report);
    return report;
  }

 private:
  struct Slot {
    bool running = false;
    bool noticed = false;
    Clock::time_point started;
    ScenarioReport report;
  };

  // The cards each scenario runs on: every card of the list in a sweep,
  // otherwise once, on whichever card it takes.
  std::vector<std::optional<std::uint32_t>> sweep() const {
    if (!settings_.facts.each_card) return {std::nullopt};
    return {settings_.facts.cards.begin(), settings_.facts.cards.end()};
  }

  ScenarioReport ignored_scenario(std::size_t index, std::optional<std::uint32_t> card) const {
    ScenarioReport report;
    report.entry = &registry_[index];
    report.status = ScenarioStatus::Ignored;
    report.card = card;
    return report;
  }

  void work() {
    // However it ends, the calling thread learns that this worker is done.
    struct Done {
      SuiteRun& run;
      ~Done() {
        {
          std::lock_guard lock(run.mutex_);
          ++run.workers_done_;
        }
        run.changed_.notify_all();
      }
    } done{*this};
    for (;;) {
      Slot* slot = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (next_ == slots_.size() || zelk_process::interrupting_signal() != 0) {
          return;
        }
        slot = &slots_[next_++];
      }
      run_attempts(*slot);
    }
  }

  // Runs the slot's scenario until it passes, errs, is interrupted or has no
  // retry left, and reports it.
  void run_attempts(Slot& slot) {
    const ScenarioEntry& entry = *slot.report.entry;
    for (std::size_t attempt = 1;; ++attempt) {
      bool wake_watcher = false;
      {
        std::lock_guard lock(mutex_);
        reporter_.scenario_started(entry, settings_.facts.each_card ? slot.report.card : std::nullopt);
        slot.started = Clock::now();
        slot.noticed = false;
        slot.running = true;
        // Every notice is due the same time after its start, so a watcher
        // already waiting for an earlier one sees this slot when it wakes.
        wake_watcher = !watcher_wakes_at_ || slot.started + settings_.slow_notice_after < *watcher_wakes_at_;
      }
      if (wake_watcher) changed_.notify_all();

      std::optional<AttemptReport> ran = run_attempt(entry, slot.report.card);
      std::lock_guard lock(mutex_);
      slot.running = false;
      if (!ran) {
        // Gave up before starting: not run, unless an earlier attempt failed.
        if (slot.report.retried.empty()) {
          slot.report.status = ScenarioStatus::NotRun;
          if (!settings_.facts.each_card) slot.report.card.reset();
        } else {
          static_cast<AttemptReport&>(slot.report) = std::move(slot.report.retried.back());
          slot.report.retried.pop_back();
        }
        reporter_.scenario_finished(slot.report);
        return;
      }
      const bool retry = ran->status == ScenarioStatus::Failed && ran->cause != FailureCause::Interrupted &&
                         attempt <= settings_.retries && zelk_process::interrupting_signal() == 0;
      if (retry) {
        reporter_.attempt_failed(entry, attempt, *ran);
        slot.report.retried.push_back(std::move(*ran));
        continue;
      }
      if (ran->status == ScenarioStatus::Errored && !slot.report.retried.empty()) {
        // A failure stays a failure: an error of a later attempt says
        // nothing of the card, and must not hide what the earlier one found.
        reporter_.attempt_failed(entry, attempt, *ran);
        slot.report.error_after_failure = std::move(*ran);
        static_cast<AttemptReport&>(slot.report) = std::move(slot.report.retried.back());
        slot.report.retried.pop_back();
        reporter_.scenario_finished(slot.report);
        return;
      }
      static_cast<AttemptReport&>(slot.report) = std::move(*ran);
      reporter_.scenario_finished(slot.report);
      return;
    }
  }

  // One call of the scenario; nothing when it gave up before starting
  // (NotRunInterrupted).
  // `assigned`: the card of a sweep.
  std::optional<AttemptReport> run_attempt(const ScenarioEntry& entry, std::optional<std::uint32_t> assigned) {
    ScenarioContext context{.name = entry.name,
                            .assigned_card = settings_.facts.each_card ? assigned : std::nullopt,
                            .cards = &run_context_->cards(),
                            .children = &run_context_->children(),
                            .card = std::nullopt,
                            .lock_wait = {},
                            .leftovers = {},
                            .kept = {}};
    if (settings_.context.children.output.capture) context.kept.emplace();
    const Clock::time_point started = Clock::now();
    std::optional<ScenarioOutcome> failure;
    try {
      const ScenarioScope scope(context);
      failure = call_scenario(entry);
    } catch (const NotRunInterrupted&) {
      return std::nullopt;
    }
    const Clock::duration took = Clock::now() - started;
    AttemptReport report;
    report.lock_wait = std::min<std::chrono::nanoseconds>(context.lock_wait, took);
    report.elapsed = took - report.lock_wait;
    if (context.kept) report.runner_output = context.kept->texts();
    report.leftovers = std::move(context.leftovers);
    report.card = context.card ? context.card : context.assigned_card;
    if (failure) {
      report.status = failure->cause == FailureCause::Infrastructure ? ScenarioStatus::Errored : ScenarioStatus::Failed;
      report.cause = failure->cause;
      report.message = std::move(failure->message);
    }
    return report;
  }

  // On the calling thread until every worker is done: sleeps until the
  // earliest pending slow-scenario notice is due or the running set changes.
  void watch(std::size_t workers) {
    std::unique_lock lock(mutex_);
    while (workers_done_ < workers) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next_due;
      for (Slot& slot : slots_) {
        if (!slot.running || slot.noticed) {
          continue;
        }
        const Clock::time_point due = slot.started + settings_.slow_notice_after;
        if (due <= now) {
          slot.noticed = true;
          reporter_.scenario_slow(*slot.report.entry, settings_.slow_notice_after);
        } else if (!next_due || due < *next_due) {
          next_due = due;
        }
      }
      watcher_wakes_at_ = next_due;
      if (next_due) {
        changed_.wait_until(lock, *next_due);
      } else {
        changed_.wait(lock);
      }
    }
  }

  const std::span<const ScenarioEntry> registry_;
  const Selection& selection_;
  const RunSettings& settings_;
  Reporter& reporter_;

  std::mutex mutex_;  // guards everything below and every reporter call while threads run
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // one per scenario to run, in registry order
  std::size_t next_ = 0;
  std::size_t workers_done_ = 0;
  // When the watching thread wakes on its own; none while it waits for a start.
  std::optional<Clock::time_point> watcher_wakes_at_;
  RunContext* run_context_ = nullptr;  // while the workers run
};

}  // namespace

std::optional<ScenarioOutcome> call_scenario(const ScenarioEntry& entry) {
  if (entry.run == nullptr) {
    return ScenarioOutcome{.message = "scenario has no entry to call"};
  }
  try {
    entry.run();
    return std::nullopt;
  } catch (const NotRunInterrupted&) {
    throw;  // not a failure: the worker reports it as not run
  } catch (const ScenarioFailure& failure) {
    return ScenarioOutcome{.message = failure.what(), .cause = failure.cause()};
  } catch (const std::bad_alloc& e) {
    return ScenarioOutcome{.message = e.what(), .cause = FailureCause::Infrastructure};
  } catch (const std::system_error& e) {
    return ScenarioOutcome{.message = e.what(), .cause = FailureCause::Infrastructure};
  } catch (const std::exception& e) {
    return ScenarioOutcome{.message = e.what()};
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    return ScenarioOutcome{.message = non_std_exception_message()};
  }
}

SuiteReport run_suite(std::span<const ScenarioEntry> registry, const Selection& selection, const RunSettings& settings,
                      Reporter& reporter) {
  return SuiteRun(registry, selection, settings, reporter).run();
}

}  // namespace zelk_harness
