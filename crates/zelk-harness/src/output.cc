/*
 * Turns durations, counts and process lists into the wording that reports share, and writes
 * finished text to a stream.
 */
#include "output.h"

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_harness {

void write_and_flush(std::FILE* out, std::string_view text) {
  // Written by length, since a string_view need not end in a NUL.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string fixed_seconds_text(std::chrono::nanoseconds elapsed, int decimals) {
  // The inner braces take `decimals` as the precision. Counting in double seconds keeps the
  // fraction that an integer count would drop.
  return fmt::format("{:.{}f}", std::chrono::duration<double>(elapsed).count(), decimals);
}

std::string count_text(std::size_t count, std::string_view noun) {
  // Only exactly one is singular, so zero reads "0 tests".
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string slow_notice_text(std::string_view name, std::chrono::milliseconds threshold) {
  const auto milliseconds = static_cast<std::size_t>(threshold.count());
  // 60000 gives "60 seconds"; 1500 is not a multiple of 1000 and stays "1500 milliseconds" rather
  // than being rounded.
  const std::string span =
      milliseconds % 1000 == 0 ? count_text(milliseconds / 1000, "second") : count_text(milliseconds, "millisecond");
  return fmt::format("test {} has been running for over {}", name, span);
}

std::string process_list_text(std::span<const zelk_process::Leftover> processes) {
  std::string text;
  for (const zelk_process::Leftover& process : processes) {
    if (!text.empty()) text += ", ";
    text += fmt::format("pid {} ({})", process.pid, zelk_text::shown(process.name));
  }
  return text;
}

}  // namespace zelk_harness
