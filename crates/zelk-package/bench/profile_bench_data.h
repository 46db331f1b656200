// The GEMM-sized test profile and the floor that reading it is measured
// against, shared by the benchmark and the one-operation-per-process helper.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zelk_package::bench {

inline constexpr unsigned TEST_PROFILE_TILES = 1472;
inline constexpr unsigned TEST_PROFILE_SAMPLES_PER_TILE = 2000;

// Writes the test profile to `path`: 1472 tiles x 2000 samples, each step with
// an operation name, a kernel name longer than std::string's inline buffer and
// two metadata entries, as the GEMM runner writes them (about 518 MB, one
// segment).
std::expected<void, std::string> write_test_profile(const std::filesystem::path& path);

// The floor: the file mapped, framed, and every field of every sample touched
// through the generated reader; nothing is copied or allocated per field.
// Returns a sum of what was read.
std::expected<std::uint64_t, std::string> traverse_mapped(const std::filesystem::path& path);

}  // namespace zelk_package::bench
