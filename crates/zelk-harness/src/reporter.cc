#include "reporter.h"

#include <string.h>

#include <fmt/format.h>

namespace zelk_harness {

std::size_t SuiteReport::count(CaseStatus status) const {
  std::size_t n = 0;
  for (const CaseReport& c : cases) n += c.status == status ? 1 : 0;
  return n;
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace zelk_harness
