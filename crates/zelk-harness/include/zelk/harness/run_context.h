// What one run of the suite owns, in one place: the supervisor of every
// child its scenarios start (zelk/process/supervisor.h) and the pool of its
// cards (zelk/cards/card_pool.h). The harness makes one per run and hands
// it to each scenario through its ScenarioContext; code that starts runners
// outside a harness run makes one of its own.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "zelk/cards/card_pool.h"
#include "zelk/process/supervisor.h"

namespace zelk_harness {

struct RunContextSettings {
  zelk_process::SupervisorSettings children{};
  zelk_cards::CardPoolSettings cards{};
};

class RunContext {
 public:
  // The error says why the run's children cannot be supervised as asked.
  static std::expected<std::unique_ptr<RunContext>, std::string> start(RunContextSettings settings);

  // Ends what children left running (Supervisor::end_leftovers), then gives
  // every card back.
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  zelk_process::Supervisor& children() { return *children_; }
  zelk_cards::CardPool& cards() { return *cards_; }

 private:
  RunContext(std::unique_ptr<zelk_process::Supervisor> children, std::unique_ptr<zelk_cards::CardPool> cards)
      : children_(std::move(children)), cards_(std::move(cards)) {}

  std::unique_ptr<zelk_process::Supervisor> children_;
  std::unique_ptr<zelk_cards::CardPool> cards_;
};

}  // namespace zelk_harness
