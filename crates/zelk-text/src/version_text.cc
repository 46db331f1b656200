/*
 * Builds a version report: program and version on one line, then a revision line unless the
 * revision is empty.
 */
#include "zelk/text/version_text.h"

#include <fmt/format.h>

namespace zelk_text {

std::string version_text(std::string_view program, std::string_view version, std::string_view revision) {
  std::string text = fmt::format("{} {}\n", program, version);
  if (!revision.empty()) {
    text += fmt::format("revision {}\n", revision);
  }
  return text;
}

}  // namespace zelk_text
