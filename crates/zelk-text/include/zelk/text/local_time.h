// The local time as records and reports write it.
#pragma once

#include <string>

namespace zelk_text {

enum class TimeForm {
  Spaced,   // "2026-12-18 03:12:05": records a person reads
  Iso8601,  // "2026-12-18T03:12:05": JUnit's timestamp, without a zone
};

// Now, in local time; empty when the time cannot be had.
std::string local_time_now(TimeForm form);

}  // namespace zelk_text
