// The text of a run's report: per stream frames, drops, discontinuities, latency percentiles and
// handshake times, then the contract checks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "host/pipeline.h"

namespace host {

// Nearest-rank percentile (p in [0, 1]) of unsorted values; 0 for none.
int64_t Percentile(std::vector<int64_t> values, double p);

void PrintReport(std::ostream& out, const Report& report);

}  // namespace host
