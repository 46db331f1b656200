/*
 * Lays out help rows in two columns, wrapping each text greedily at spaces and indenting the lines
 * that follow to the text column.
 */
#include "zelk/options/option_table.h"

namespace zelk_options {
namespace {

constexpr std::size_t TEXT_COLUMN = 23;  // counted from 0
constexpr std::size_t WIDTH = 79;

}  // namespace

std::string help_lines(std::span<const std::string_view> names, std::span<const std::string_view> helps) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < helps.size(); ++i) {
    std::string line = fmt::format("  {}", names[i]);
    // A name of 19 characters still shares its line (21 + 2 = 23); one of 20 gets a line of its
    // own.
    if (line.size() + 2 > TEXT_COLUMN) {  // at least two spaces before the text
      text += line + "\n";
      line.clear();
    }
    line.resize(TEXT_COLUMN, ' ');
    std::string_view words = helps[i];
    bool first = true;
    while (!words.empty()) {
      const std::size_t end = words.find(' ');
      const std::string_view word = words.substr(0, end);
      // The first word on a line skips this check, so an overlong word runs past WIDTH instead of
      // looping.
      if (!first && line.size() + 1 + word.size() > WIDTH) {
        text += line + "\n";
        line.assign(TEXT_COLUMN, ' ');
        first = true;
      }
      if (!first) line += ' ';
      line += word;
      first = false;
      words.remove_prefix(end == std::string_view::npos ? words.size() : end + 1);
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace zelk_options
