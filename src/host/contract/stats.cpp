/*
 * Keeps running counts and latencies per stream and copies them into a Report on request. Streams
 * are added first, as a call naming an unknown id changes no stream's counts. FormatOf turns a
 * type into an index, which Delivered, Collected and Released take back to book a sample under its
 * format as well as its output. Fill works out the frame rate from the first and last collection
 * times.
 */
#include "host/contract/stats.h"

namespace host {

uint64_t Report::TotalViolations() const {
    uint64_t n = 0;
    for (uint64_t c : violationCounts) n += c;
    return n;
}

void Statistics::AddOutput(OutputReport stream) { outputs_.push_back(Output{std::move(stream), {}, {}}); }
void Statistics::AddInput(InputReport stream) { inputs_.push_back(std::move(stream)); }

Statistics::Output* Statistics::Find(DWORD output) {
    // Output ids are normally their positions.
    if (output < outputs_.size() && outputs_[output].report.output == output) return &outputs_[output];
    for (auto& o : outputs_)
        if (o.report.output == output) return &o;
    return nullptr;
}

InputReport* Statistics::FindInput(DWORD input) {
    for (auto& i : inputs_)
        if (i.input == input) return &i;
    return nullptr;
}

// Entries are only appended here, so an index handed out earlier keeps its meaning: types A, B, A
// give 0, 1, 0. The 0 for an unknown output does no harm, since the booking methods look the
// output up again and stop there.
size_t Statistics::FormatOf(DWORD output, const std::string& type) {
    Output* out = Find(output);
    if (!out) return 0;
    auto& formats = out->report.formats;
    size_t f = 0;
    while (f < formats.size() && formats[f].type != type) ++f;
    if (f == formats.size()) {
        formats.emplace_back();
        formats.back().type = type;
    }
    return f;
}

void Statistics::Delivered(DWORD output, size_t format) {
    Output* out = Find(output);
    if (!out) return;
    ++out->report.framesIn;
    if (format < out->report.formats.size()) ++out->report.formats[format].framesIn;
}

void Statistics::Collected(DWORD output, size_t format, int64_t latencyNs, bool discontinuity, Clock::time_point at) {
    // Counted before the lookup, so this total also includes samples of outputs that were never
    // added.
    ++framesOut_;
    Output* out = Find(output);
    if (!out) return;
    OutputReport& r = out->report;
    if (discontinuity) ++r.discontinuities;
    ++r.framesOut;
    r.latency.Record(latencyNs);
    if (format < r.formats.size()) {
        ++r.formats[format].framesOut;
        r.formats[format].latency.Record(latencyNs);
    }
    if (!out->firstOut) out->firstOut = at;
    out->lastOut = at;
}

std::vector<std::pair<DWORD, uint64_t>> Statistics::FramesOutByOutput() const {
    std::vector<std::pair<DWORD, uint64_t>> counts;
    counts.reserve(outputs_.size());
    for (const auto& o : outputs_) counts.emplace_back(o.report.output, o.report.framesOut);
    return counts;
}

void Statistics::Released(DWORD output, size_t format, bool atStop) {
    Output* out = Find(output);
    if (!out) return;
    // A sample caught by a stop is not a drop, neither for the stream nor for its format.
    if (atStop) {
        ++out->report.inFlightAtStop;
        return;
    }
    ++out->report.dropped;
    if (format < out->report.formats.size()) ++out->report.formats[format].dropped;
}

void Statistics::UnboundDelivered(DWORD input) {
    if (InputReport* in = FindInput(input)) ++in->framesIn;
}

void Statistics::UnboundDropped(DWORD input) {
    if (InputReport* in = FindInput(input)) ++in->dropped;
}

void Statistics::StateChangeReturned(DWORD output, int64_t ns) {
    if (Output* out = Find(output)) out->report.handshakeNs.push_back(ns);
}

// An empty type keeps the current one, and the type can change without the change being counted.
void Statistics::StateChanged(DWORD output, const std::optional<std::string>& type, bool counted) {
    Output* out = Find(output);
    if (!out) return;
    if (type) out->report.type = *type;
    if (counted) ++out->report.stateChanges;
}

void Statistics::Fill(Report& r) const {
    // Cleared first so that filling the same report twice does not double its streams.
    r.outputs.clear();
    r.inputs.clear();
    for (const auto& in : inputs_)
        if (!bound_.count(in.input)) r.inputs.push_back(in);
    for (const auto& out : outputs_) {
        OutputReport o = out.report;
        // n frames span n - 1 intervals: 31 frames over one second give 30 fps. A zero time span
        // would divide by zero, so fps is then left as it was.
        if (out.firstOut && out.lastOut && *out.lastOut > *out.firstOut && o.framesOut > 1)
            o.fps = double(o.framesOut - 1) / std::chrono::duration<double>(*out.lastOut - *out.firstOut).count();
        r.outputs.push_back(std::move(o));
    }
    r.answerNs = answerNs_;
    r.beginStreamingNs = beginStreamingNs_;
    r.endStreamingNs = endStreamingNs_;
    r.events = events_;
    r.errorEvents = errorEvents_;
    r.failedCalls = failedCalls_;
}

}  // namespace host
