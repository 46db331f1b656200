// Defining a scenario:
//
//   ZELK_SCENARIO(remote_tile_h2d_and_d2h_work) {
//     auto _device = device();
//     ...
//   }
//
// The macro also records where the scenario is defined (file relative to the
// workspace root, line, and the column span of the name), so listings can
// point at the definition and never drift from it. The macro must start its line.
#pragma once

#include <source_location>
#include <string_view>

#include "zelk/harness/harness.h"

namespace zelk_runtime {

consteval zelk_harness::SourceSpan scenario_span(std::source_location site, std::string_view name) {
  // The site is the macro's first column; the name starts after "ZELK_SCENARIO(".
  constexpr std::uint32_t MACRO_PREFIX_LENGTH = std::string_view("ZELK_SCENARIO(").size();
  const std::uint32_t start = site.column() + MACRO_PREFIX_LENGTH;
  return zelk_harness::SourceSpan{site.file_name(), site.line(), start,
                                  start + static_cast<std::uint32_t>(name.size())};
}

}  // namespace zelk_runtime

#define ZELK_SCENARIO(name)                                                  \
  void name();                                                               \
  constexpr ::zelk_harness::SourceSpan name##_location =                     \
      ::zelk_runtime::scenario_span(std::source_location::current(), #name); \
  void name()

#define ZELK_REGISTRY_ENTRY(name) \
  ::zelk_harness::ScenarioEntry { #name, &name, name##_location }
