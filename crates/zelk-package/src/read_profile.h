// ProfileReport::read with the report's memory budget chosen by the caller:
// the fuzzer and the tests use small budgets to reach the Overloaded path.
#pragma once

#include <expected>
#include <memory>

#include "profile_decoder.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"

namespace zelk_package {

std::expected<ProfileReport, PackageError> read_profile(std::unique_ptr<InputStream> input, ReportMemoryBudget budget);

}  // namespace zelk_package
