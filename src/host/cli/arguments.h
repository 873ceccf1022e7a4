// The command line's values as dmft-host reads them: validators whose messages say what a value
// must be (CLI11's own ranges print the type's limits), and the trace levels by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/platform.h"

namespace host::cli {

// "error", "warning", "info", "verbose" or a level 1-5.
std::optional<UCHAR> ParseTraceLevel(const std::string& text);

CLI::Validator WholeNumber(uint64_t min, uint64_t max, const std::string& what);
// minAllowed: min itself is allowed (otherwise the value must be more than min).
CLI::Validator Number(double min, double max, bool minAllowed, const std::string& what);
CLI::Validator NonEmpty(const std::string& what);

}  // namespace host::cli
