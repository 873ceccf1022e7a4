/*
 * Turns option text into values, or into a sentence that says what the text should have been. The
 * validators are lambdas that copy their bounds and wording, so they stay usable for as long as
 * the parser holds them. An empty string from one means the value is accepted. They only judge the
 * text and leave it as it was.
 */
#include "host/cli/arguments.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace host::cli {

std::optional<UCHAR> ParseTraceLevel(const std::string& text) {
    if (text == "error") return TRACE_LEVEL_ERROR;
    if (text == "warning") return TRACE_LEVEL_WARNING;
    if (text == "info") return TRACE_LEVEL_INFORMATION;
    if (text == "verbose") return TRACE_LEVEL_VERBOSE;
    // "3" gives 3, while "0", "6" and "12" fall through to the empty result.
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') return UCHAR(text[0] - '0');
    return std::nullopt;
}

CLI::Validator WholeNumber(uint64_t min, uint64_t max, const std::string& what) {
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            size_t used = 0;
            unsigned long long n = 0;
            try {
                // stoull accepts a leading minus and wraps, so "-1" would otherwise be read as a
                // huge number.
                if (v.empty() || v[0] == '-' || v[0] == '+') throw std::invalid_argument(v);
                n = std::stoull(v, &used, 10);
            } catch (const std::exception&) {
                used = 0;
            }
            // For "10ms" the conversion stops after 2 of 4 characters, so trailing text is
            // refused.
            if (used == 0 || used != v.size() || n < min || n > max)
                return "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + " (" +
                       what + ")";
            return {};
        },
        "", "whole number");
}

CLI::Validator Number(double min, double max, bool minAllowed, const std::string& what) {
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            size_t used = 0;
            double n = 0;
            try {
                n = std::stod(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            const bool low = minAllowed ? n < min : n <= min;
            // stod also reads "nan" and "inf". NaN compares false with both bounds, so only
            // isfinite catches it.
            if (used == 0 || used != v.size() || !std::isfinite(n) || low || n > max) {
                char range[96];
                std::snprintf(range, sizeof range, "%s %g and at most %g", minAllowed ? "at least" : "more than", min,
                              max);
                return "must be a number of " + what + ", " + range;
            }
            return {};
        },
        "", "number");
}

CLI::Validator NonEmpty(const std::string& what) {
    return CLI::Validator([=](std::string& v) { return v.empty() ? "needs " + what : std::string(); }, "", "");
}

}  // namespace host::cli
