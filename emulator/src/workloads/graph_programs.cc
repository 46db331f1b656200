/*
 * Turns the graph program's name in the environment into an enum value and runs the matching
 * function. PROGRAMS and graph_program_name supply the names for parsing, for the error text and
 * for suggestions, so the accepted names and the listed ones cannot differ. run_graph_program
 * hands the card and the corrupt flag through unchanged.
 */
#include "zelk/emulator/workloads/graph_programs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "graph/graph_program_set.h"
#include "zelk/text/edit_distance.h"
#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

// A new program needs an entry here as well as a case in both switches; without the entry its name
// would be neither accepted nor listed.
constexpr std::array<GraphProgram, 6> PROGRAMS = {GraphProgram::Fanout,      GraphProgram::Reduction,
                                                  GraphProgram::Permutation, GraphProgram::ReductionPermutation,
                                                  GraphProgram::Multicast,   GraphProgram::CompilerSegmentedAdd};

std::string valid_names() {
  std::string names;
  for (const GraphProgram program : PROGRAMS) {
    if (!names.empty()) names += ", ";
    names += graph_program_name(program);
  }
  return names;
}

}  // namespace

// PROGRAMS has static storage, so the span stays valid after the call.
std::span<const GraphProgram> all_graph_programs() { return PROGRAMS; }

std::string_view graph_program_name(GraphProgram program) {
  switch (program) {
    case GraphProgram::Fanout: return "fanout";
    case GraphProgram::Reduction: return "reduction";
    case GraphProgram::Permutation: return "permutation";
    case GraphProgram::ReductionPermutation: return "reduction-permutation";
    case GraphProgram::Multicast: return "multicast";
    case GraphProgram::CompilerSegmentedAdd: return "compiler-segmented-add";
  }
  return "unknown";
}

std::expected<GraphProgram, SettingError> read_graph_program(const Environment& environment) {
  const auto name = environment.get(GRAPH_TEST_VARIABLE);
  if (!name) {
    return std::unexpected(SettingError::other(
        fmt::format("{} is not set; it names the graph program to run: {}", GRAPH_TEST_VARIABLE, valid_names())));
  }
  for (const GraphProgram program : PROGRAMS) {
    // The match is exact, including case.
    if (graph_program_name(program) == *name) return program;
  }
  std::string problem = fmt::format("is not a graph program; valid names: {}", valid_names());
  // Ties go to the program that stands first in PROGRAMS, as min_element keeps the first smallest.
  const auto closest = std::min_element(PROGRAMS.begin(), PROGRAMS.end(), [&](GraphProgram a, GraphProgram b) {
    return zelk_text::edit_distance(*name, graph_program_name(a)) <
           zelk_text::edit_distance(*name, graph_program_name(b));
  });
  // Beyond three edits no name is suggested: fanot is one edit from fanout and gets the hint,
  // while an empty value gets none.
  if (!name->empty() && zelk_text::edit_distance(*name, graph_program_name(*closest)) <= 3) {
    problem += fmt::format(" (did you mean {}?)",
                           zelk_text::quoted(graph_program_name(*closest), zelk_text::QuoteStyle::Bytes));
  }
  return std::unexpected(SettingError::invalid(GRAPH_TEST_VARIABLE, *name, problem));
}

WorkloadResult run_graph_program(Card& card, GraphProgram program, bool corrupt) {
  switch (program) {
    case GraphProgram::Fanout: return graph::run_fanout(card, corrupt);
    case GraphProgram::Reduction: return graph::run_reduction(card, corrupt);
    case GraphProgram::Permutation: return graph::run_permutation(card, corrupt);
    case GraphProgram::ReductionPermutation: return graph::run_reduction_permutation(card, corrupt);
    case GraphProgram::Multicast: return graph::run_multicast(card, corrupt);
    case GraphProgram::CompilerSegmentedAdd: return graph::run_compiler_segmented_add(card, corrupt);
  }
  // Every case above returns, so only a value outside the listed enumerators gets here.
  return std::unexpected(EmulatorError::kernel_failure("unknown graph program"));
}

}  // namespace zelk_emulator
