/*
 * Counts the fewest single-byte insertions, deletions and substitutions that turn `a` into `b`,
 * keeping one table row sized by `b`.
 */
#include "zelk/text/edit_distance.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace zelk_text {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite: the next column needs this previous-row value as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace zelk_text
