/*
 * Puts the error's message before its number, as in "(os error 2)".
 */
#include "zelk/text/system_error_text.h"

#include <fmt/format.h>

namespace zelk_text {

std::string system_error_text(std::error_code error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace zelk_text
