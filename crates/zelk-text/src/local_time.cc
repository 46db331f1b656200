/*
 * Formats the current local time to the second, without a zone offset; the text is empty if the
 * system cannot convert the clock value.
 */
#include "zelk/text/local_time.h"

#include <ctime>

namespace zelk_text {

std::string local_time_now(TimeForm form) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "";
  char text[32] = "";
  if (form == TimeForm::Spaced) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  }
  return text;
}

}  // namespace zelk_text
