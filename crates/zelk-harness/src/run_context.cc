#include "zelk/harness/run_context.h"

namespace zelk_harness {

std::expected<std::unique_ptr<RunContext>, std::string> RunContext::start(RunContextSettings settings) {
  auto children = zelk_process::Supervisor::start(settings.children);
  if (!children) return std::unexpected(children.error());
  return std::unique_ptr<RunContext>(
      new RunContext(std::move(*children), std::make_unique<zelk_cards::CardPool>(std::move(settings.cards))));
}

RunContext::~RunContext() {
  // Nothing a child started may outlive the run, and a card stays claimed
  // until then.
  children_->end_leftovers();
  cards_.reset();
  children_.reset();
}

}  // namespace zelk_harness
