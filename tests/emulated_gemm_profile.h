// Profiles as the emulated GEMM runner writes them: real writer output, for
// tests that want more than hand-built reports.
#pragma once

#include <cstddef>
#include <vector>

namespace zelk_package::testing {

// The file the emulated GEMM runner writes for an N x N x N product; throws
// std::runtime_error when the runner fails.
std::vector<std::byte> emulated_gemm_profile_bytes(int dimension);

}  // namespace zelk_package::testing
