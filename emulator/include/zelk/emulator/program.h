// Device-side programs of the emulated card.
//
// A Program is a list of bulk-synchronous supersteps. Each superstep runs its
// compute vertices, synchronises every tile, then runs its exchange phase (the
// cost of each part is in cycle_model.h). Within one exchange phase all
// transfers read the SRAM as it was when the phase began: a program may not
// write the same bytes twice in a phase, nor write bytes that the phase also
// reads; Card::run rejects such a program before anything moves.
//
//   Program relay{"relay", {}};
//   relay.steps.push_back({.name = "hop", .exchange = {
//       {.source = 0, .source_address = 0x100, .size = 64,
//        .destinations = {TileDestination{1471, 0x100}, HostDestination{0}}}}});
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"
#include "zelk/emulator/tile_sram.h"

namespace zelk_emulator {

struct MetadataEntry {
  std::string name{};
  std::string value{};
};

// A vertex reports how many operations it performed (its compute cost), or why it failed.
using VertexResult = std::expected<std::uint64_t, EmulatorError>;
using VertexFunction = std::function<VertexResult(TileMemory&)>;

struct Vertex {
  TileNumber tile = 0;
  std::string kernel{};  // the codelet's name, as the profile shows it
  VertexFunction run{};
  std::vector<MetadataEntry> metadata{};  // carried into the vertex's profile sample
};

struct TileDestination {
  TileNumber tile = 0;
  std::uint32_t address = 0;
};

// A byte offset in the host buffer handed to Card::run: the tile streams its
// data to host memory itself.
struct HostDestination {
  std::uint64_t offset = 0;
};

using Destination = std::variant<TileDestination, HostDestination>;

struct Transfer {
  TileNumber source = 0;
  std::uint32_t source_address = 0;
  std::uint32_t size = 0;
  // More than one destination is a multicast: the data leaves its source once.
  std::vector<Destination> destinations{};
};

struct Superstep {
  std::string name{};
  std::vector<Vertex> compute{};
  std::vector<Transfer> exchange{};
};

struct Program {
  std::string name{};
  std::vector<Superstep> steps{};
};

}  // namespace zelk_emulator
