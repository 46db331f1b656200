// Levenshtein distance, for "did you mean" suggestions on unknown names.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk_text {

// Insertions, deletions and substitutions needed to turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace zelk_text
