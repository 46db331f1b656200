#include "utf8_validation.h"

#include "zelk/text/utf8.h"

namespace zelk_package {

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto violation = zelk_text::find_invalid_utf8(bytes);
  if (!violation) {
    return {};
  }
  const zelk_text::DecodedCodePoint& sequence = violation->sequence;
  return std::unexpected(Utf8Error{
      violation->valid_up_to,
      sequence.truncated ? std::nullopt : std::optional(static_cast<std::uint8_t>(sequence.length)),
  });
}

}  // namespace zelk_package
