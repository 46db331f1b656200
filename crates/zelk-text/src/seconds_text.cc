/*
 * Writes milliseconds as seconds with trailing zeros dropped: 3000 gives 3, 2500 gives 2.5 and 125
 * gives 0.125.
 */
#include "zelk/text/seconds_text.h"

#include <fmt/format.h>

namespace zelk_text {

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0) {
    return fmt::format("{}", count / 1000);
  }
  std::string text = fmt::format("{}.{:03}", count / 1000, count % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace zelk_text
