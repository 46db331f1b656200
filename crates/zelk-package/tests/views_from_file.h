// The tool's views read straight from a profile file, through their sinks,
// compared with the same views of the owned report; for the sink tests here
// and for real profiles of the emulated card.
#pragma once

#include "profile_fixture.h"

namespace zelk_package::testing {

// The summary, the trace and every heatmap of `bytes`, read through their
// sinks, give the same numbers and the same bytes as from the report that
// ProfileReport::read makes of `bytes`. Failures are test failures.
void expect_views_from_file_match_report(const Bytes& bytes);

}  // namespace zelk_package::testing
