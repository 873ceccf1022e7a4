/*
 * Renders a finished run's figures as plain text on a stream. PrintReport works from top to
 * bottom: header lines, a table with one row per output and per input, run-wide totals, then the
 * contract verdict; lines such as events or a setup error appear only when there is something to
 * show. Micros and Millis turn raw nanoseconds into table cells through Percentile, which sorts
 * its own copy, so the report's lists keep their order.
 */
#include "host/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "host/mftext.h"

namespace host {

namespace {

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The extra space at the end keeps columns apart even when a text overflows its width: Pad("in",
// 7, true) gives five spaces, "in" and one more space, eight characters.
std::string Pad(std::string s, size_t width, bool right = false) {
    if (s.size() >= width) return s + " ";
    return right ? std::string(width - s.size(), ' ') + s + " " : s + std::string(width - s.size(), ' ') + " ";
}

// Integer division drops the part below a microsecond, so 1999 ns reads as 1.
std::string Micros(const std::vector<int64_t>& ns) {
    if (ns.empty()) return "-";
    return std::to_string(Percentile(ns, 0.5) / 1000) + " / " + std::to_string(Percentile(ns, 0.99) / 1000) + " / " +
           std::to_string(Percentile(ns, 1.0) / 1000);
}

std::string Millis(const std::vector<int64_t>& ns) {
    if (ns.empty()) return "-";
    return Fixed(double(Percentile(ns, 0.5)) / 1e6, 2) + " / " + Fixed(double(Percentile(ns, 1.0)) / 1e6, 2);
}

}  // namespace

int64_t Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1: for p 0.5 and five values ceil(2.5) is 3, the third smallest.
    size_t rank = size_t(std::ceil(p * double(values.size())));
    // With p 0 the rank would be 0 and the index below would wrap around.
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

void PrintReport(std::ostream& out, const Report& r) {
    out << "profile: " << (r.profile.empty() ? "(unnamed)" : r.profile) << "\n";
    if (!r.module.empty()) out << "module: " << r.module << "\n";
    out << "run time: " << Fixed(r.seconds, 2) << " s\n\n";

    // These widths are repeated in the row loops below and must change together with them.
    out << Pad("stream", 10) << Pad("category", 9) << Pad("type", 26) << Pad("in", 7, true) << Pad("out", 7, true)
        << Pad("dropped", 8, true) << Pad("disc", 5, true) << Pad("changes", 8, true)
        << "latency med/p99/max us   handshake med/max ms\n";
    for (const auto& o : r.outputs) {
        out << Pad("output " + std::to_string(o.output), 10) << Pad(o.category, 9)
            << Pad(o.type.empty() ? "-" : o.type, 26) << Pad(std::to_string(o.framesIn), 7, true)
            << Pad(std::to_string(o.framesOut), 7, true) << Pad(std::to_string(o.dropped), 8, true)
            << Pad(std::to_string(o.discontinuities), 5, true) << Pad(std::to_string(o.stateChanges), 8, true)
            << Pad(Micros(o.latencyNs), 25) << Millis(o.handshakeNs) << "\n";
    }
    for (const auto& i : r.inputs) {
        out << Pad("input " + std::to_string(i.input), 10) << Pad(i.category, 9) << Pad("(no output stream)", 26)
            << Pad(std::to_string(i.framesIn), 7, true) << Pad("-", 7, true) << Pad(std::to_string(i.dropped), 8, true)
            << "\n";
    }
    out << "\n";
    // The times of all outputs are pooled first, so the median is taken over the single changes
    // and not over per-output medians.
    std::vector<int64_t> handshakes;
    for (const auto& o : r.outputs) handshakes.insert(handshakes.end(), o.handshakeNs.begin(), o.handshakeNs.end());
    out << "handshakes: " << handshakes.size() << " output state changes, median/max " << Millis(handshakes)
        << " ms; " << r.answerNs.size() << " input answers, median/max " << Millis(r.answerNs) << " ms\n";
    // Either time may be absent; a dash then stands for the missing one.
    if (r.beginStreamingNs || r.endStreamingNs)
        out << "streaming messages: begin " << (r.beginStreamingNs ? Fixed(double(*r.beginStreamingNs) / 1e6, 2) : "-")
            << " ms, end " << (r.endStreamingNs ? Fixed(double(*r.endStreamingNs) / 1e6, 2) : "-") << " ms\n";
    if (!r.events.empty()) {
        out << "events:";
        bool first = true;
        for (const auto& [name, count] : r.events) {
            out << (first ? " " : ", ") << name << " " << count;
            first = false;
        }
        out << "\n";
    }
    if (r.traceEvents) out << "trace events: " << r.traceEvents << "\n";
    if (!r.setupError.empty()) out << "setup failed: " << r.setupError << "\n";
    if (r.hung) out << "the transform hung: a call never returned\n";

    const uint64_t total = r.TotalViolations();
    if (total == 0) {
        out << "contract: no violations\n";
        return;
    }
    out << "contract: " << total << (total == 1 ? " violation\n" : " violations\n");
    // Walking by kind groups the details under their heading, whatever order they were recorded
    // in.
    for (size_t k = 0; k < kViolationKinds; ++k) {
        if (!r.violationCounts[k]) continue;
        out << "  " << ViolationName(ViolationKind(k)) << ": " << r.violationCounts[k] << "\n";
        for (const auto& v : r.violations)
            if (size_t(v.kind) == k) out << "      " << v.detail << "\n";
    }
}

}  // namespace host
