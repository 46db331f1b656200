// Small text helpers shared by the reporters and the listing.
#pragma once

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "zelk/process/container.h"

namespace zelk_harness {

// Writes `text` and flushes the stream.
void write_and_flush(std::FILE* out, std::string_view text);

// Seconds with a fixed number of decimals, as the reports write times:
// fixed_seconds_text(1234ms, 3) == "1.234", fixed_seconds_text(30s, 3) ==
// "30.000" (zelk_text::seconds_text writes "30" in messages).
std::string fixed_seconds_text(std::chrono::nanoseconds elapsed, int decimals);

// "1 test", "2 tests".
std::string count_text(std::size_t count, std::string_view noun);

// The slow-scenario notice for plain-text output, without line feed:
// "test NAME has been running for over 60 seconds". Thresholds that are not
// whole seconds read in milliseconds ("over 5 milliseconds").
std::string slow_notice_text(std::string_view name, std::chrono::milliseconds threshold);

// "pid 1234 (sleep), pid 1240 (sleep)": each process with its name, the name
// quoted when it is not printable (zelk/text/quoted.h).
std::string process_list_text(std::span<const zelk_process::Leftover> processes);

}  // namespace zelk_harness
