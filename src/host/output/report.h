// The text of a run's report (per stream frames, drops, discontinuities, latency percentiles and
// handshake times, then the contract checks) and its JSON form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/pipeline/pipeline.h"

namespace host {

// Nearest-rank percentile (p in [0, 1]) of unsorted values; 0 for none.
int64_t Percentile(std::vector<int64_t> values, double p);

void PrintReport(std::ostream& out, const Report& report);

// The whole report as JSON (per stream frames, drops, latency percentiles, formats; handshakes,
// events, failed calls and violations), for tools.
std::string ReportToJson(const Report& report);

}  // namespace host
