/*
 * Turns a run's Report into text for people and JSON for tools. Both forms read the Report without
 * changing it, and both pool the handshake times of all outputs before taking a median, since a
 * median of medians would be something else. Text rows are collected in a table first, because a
 * column's width depends on every row. Times are held in nanoseconds and converted only when put
 * out, latencies to microseconds and handshakes to milliseconds.
 */
#include "host/output/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "host/text/mftext.h"

namespace host {

namespace {

std::string Fixed(double v, int decimals) {
    // snprintf cuts a longer text at 63 characters and still terminates it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string Micros(const LatencyHistogram& h) {
    // No samples are shown as "-", so that they cannot be read as a latency of zero.
    if (!h.Count()) return "-";
    return std::to_string(h.Percentile(0.5) / 1000) + " / " + std::to_string(h.Percentile(0.99) / 1000) + " / " +
           std::to_string(h.Max() / 1000);
}

std::string Millis(const std::vector<int64_t>& ns) {
    if (ns.empty()) return "-";
    // At p = 1.0 the nearest rank is the last one, so the second figure is the maximum.
    return Fixed(double(Percentile(ns, 0.5)) / 1e6, 2) + " / " + Fixed(double(Percentile(ns, 1.0)) / 1e6, 2);
}

// A table whose columns are as wide as their widest cell.
class Table {
public:
    // The bool of each column asks for right alignment. The titles become row 0, so they take part
    // in the width calculation like any other row.
    explicit Table(std::vector<std::pair<std::string, bool>> columns) : columns_(std::move(columns)) {
        rows_.emplace_back();
        for (const auto& c : columns_) rows_.back().push_back(c.first);
    }
    // A row may have fewer cells than there are columns: Print stops at its last cell. Cells
    // beyond the last column are not printed.
    void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void Print(std::ostream& out) const {
        std::vector<size_t> width(columns_.size(), 0);
        for (const auto& r : rows_)
            for (size_t c = 0; c < r.size() && c < width.size(); ++c) width[c] = std::max(width[c], r[c].size());
        for (const auto& r : rows_) {
            std::string line;
            for (size_t c = 0; c < r.size() && c < width.size(); ++c) {
                const bool right = columns_[c].second;
                const std::string pad(width[c] - r[c].size(), ' ');
                // A left-aligned last cell gets no padding; blanks left by empty cells at the end
                // are stripped below.
                line += right ? pad + r[c] : r[c] + (c + 1 < r.size() ? pad : "");
                if (c + 1 < r.size()) line += "  ";
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << "\n";
        }
    }

private:
    std::vector<std::pair<std::string, bool>> columns_;
    std::vector<std::vector<std::string>> rows_;
};

std::string SourceId(DWORD input, const std::optional<UINT32>& streamId) {
    std::string s = std::to_string(input);
    // The profile's id is added only when it differs from the input's number: input 1 with id 1
    // prints "1", with id 4 "1 (streamId 4)".
    if (streamId && *streamId != input) s += " (streamId " + std::to_string(*streamId) + ")";
    return s;
}

nlohmann::ordered_json LatencyJson(const LatencyHistogram& h) {
    nlohmann::ordered_json j = {{"count", h.Count()}};
    // Without samples the object holds only "count", so a consumer must not expect the other keys
    // to be there.
    if (h.Count()) {
        // The cast comes before the division, so that a whole number of nanoseconds keeps its
        // fraction: 1500 becomes 1.5.
        j["minUs"] = double(h.Min()) / 1000;
        j["p50Us"] = double(h.Percentile(0.5)) / 1000;
        j["p90Us"] = double(h.Percentile(0.9)) / 1000;
        j["p99Us"] = double(h.Percentile(0.99)) / 1000;
        j["maxUs"] = double(h.Max()) / 1000;
    }
    return j;
}

nlohmann::ordered_json DurationsJson(const std::vector<int64_t>& ns) {
    nlohmann::ordered_json j = {{"count", ns.size()}};
    if (!ns.empty()) {
        j["medianMs"] = double(Percentile(ns, 0.5)) / 1e6;
        j["maxMs"] = double(Percentile(ns, 1.0)) / 1e6;
    }
    return j;
}

}  // namespace

// Takes the values by copy because it sorts them, leaving the caller's order alone. The rank is
// ceil(p * n), counted from 1: for 4 values p = 0.5 gives rank 2, the lower of the middle two, and
// for 5 values rank 3. The clamp turns the rank 0 of p = 0 into the smallest value and keeps
// rounding from running past the end.
int64_t Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(std::ceil(p * double(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

void PrintReport(std::ostream& out, const Report& r) {
    out << "profile: " << (r.profile.empty() ? "(unnamed)" : r.profile) << "\n";
    if (!r.module.empty()) out << "module: " << r.module << "\n";
    out << "run time: " << Fixed(r.seconds, 2) << " s\n";
    if (r.interrupted) out << "interrupted: the run was stopped early (Ctrl-C or SIGTERM); what ran is reported\n";
    out << "\n";

    Table table({{"stream", false},
                 {"source", false},
                 {"category", false},
                 {"type", false},
                 {"in", true},
                 {"out", true},
                 {"dropped", true},
                 {"in flight", true},
                 {"disc", true},
                 {"changes", true},
                 {"fps", true},
                 {"latency med/p99/max us", true},
                 {"handshake med/max ms", true}});
    // The rate is printed only from two frames out on, as one frame spans no time; the JSON gives
    // fps unconditionally.
    for (const auto& o : r.outputs) {
        table.Row({"output " + std::to_string(o.output), SourceId(o.input, o.profileStreamId), o.category,
                   o.type.empty() ? "-" : o.type, std::to_string(o.framesIn), std::to_string(o.framesOut),
                   std::to_string(o.dropped), std::to_string(o.inFlightAtStop), std::to_string(o.discontinuities),
                   std::to_string(o.stateChanges), o.framesOut > 1 ? Fixed(o.fps, 1) : "-", Micros(o.latency),
                   Millis(o.handshakeNs)});
        // One indented row per format, only when the stream had more than one. Figures that are
        // kept per stream, such as state changes and handshakes, stay blank here.
        if (o.formats.size() > 1)
            for (const auto& f : o.formats)
                table.Row({"", "", "", "  " + f.type, std::to_string(f.framesIn), std::to_string(f.framesOut),
                           std::to_string(f.dropped), "", "", "", "", Micros(f.latency), ""});
    }
    // Inputs listed on their own have no output figures, so their rows end after the "dropped"
    // column.
    for (const auto& i : r.inputs)
        // Dropping is what a stream without an output must do: said as such, not as a loss.
        table.Row({"-", SourceId(i.input, i.profileStreamId), i.category,
                   "(no output stream; " +
                       (i.dropped == i.framesIn ? "all " + std::to_string(i.dropped)
                                                : std::to_string(i.dropped) + " of " + std::to_string(i.framesIn)) +
                       " released, as they must be)",
                   std::to_string(i.framesIn), "-", "-"});
    table.Print(out);
    out << "\n  stream: the transform's output stream; source: the camera stream (the profile's id) feeding it\n"
           "  in: frames the camera delivered into the stream; out: frames that came out of the transform\n"
           "  dropped: released by the transform without coming out (flushes, changes, stream not running)\n"
           "  in flight: still in the transform when the stream was stopped (released by the stop)\n"
           "  disc: frames marked as a discontinuity; changes: state and type changes; fps: frames out per second\n"
           "  latency: ProcessInput to ProcessOutput; handshake: SetOutputStreamState until it returned\n";
    out << "\n";
    std::vector<int64_t> handshakes;
    // The single times are joined, not the per-stream medians, so a stream with many state changes
    // weighs accordingly.
    for (const auto& o : r.outputs) handshakes.insert(handshakes.end(), o.handshakeNs.begin(), o.handshakeNs.end());
    out << "handshakes: " << handshakes.size() << " output state changes, median/max " << Millis(handshakes)
        << " ms; " << r.answerNs.size() << " input answers, median/max " << Millis(r.answerNs) << " ms\n";
    // Either time may be missing on its own, for instance when only the begin was timed; the line
    // then shows "-" for the other.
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
    if (r.flushes)
        out << "flushes: " << r.flushes << " (output streams flushed while streaming; what each held counts as dropped)\n";
    if (r.traceEvents) out << "trace events: " << r.traceEvents << "\n";
    if (!r.setupError.empty()) out << "setup failed: " << r.setupError << "\n";
    if (r.hung) out << "the transform hung: a call never returned\n";

    // The contract part comes last because a run without violations returns from here; anything
    // printed below it would be missing from such reports.
    const uint64_t total = r.TotalViolations();
    if (total == 0) {
        out << "contract: no violations\n";
        return;
    }
    out << "contract: " << total << (total == 1 ? " violation\n" : " violations\n");
    for (size_t k = 0; k < kViolationKinds; ++k) {
        if (!r.violationCounts[k]) continue;
        // The number comes from violationCounts and the lines below it from the violations list.
        // They are separate data, so a kind is listed by its count even if no detail is present
        // for it.
        out << "  " << ViolationName(ViolationKind(k)) << ": " << r.violationCounts[k] << "\n";
        for (const auto& v : r.violations)
            if (size_t(v.kind) == k) out << "      " << v.detail << "\n";
    }
}

}  // namespace host

namespace host {

// Uses ordered_json so that the keys come out in the order they are set here, not sorted by name.
// Keys for optional values are left out when there is no value, while lists and groups are present
// even when empty.
std::string ReportToJson(const Report& r) {
    using json = nlohmann::ordered_json;
    json root = json::object();
    root["profile"] = r.profile;
    root["module"] = r.module;
    root["seconds"] = r.seconds;
    root["passed"] = r.Passed();
    if (!r.setupError.empty()) root["setupError"] = r.setupError;
    root["hung"] = r.hung;
    root["interrupted"] = r.interrupted;
    root["flushes"] = r.flushes;
    // Made an array explicitly: a default-constructed json value is null and would be written as
    // such for a run without outputs.
    json outputs = json::array();
    for (const auto& o : r.outputs) {
        // A braced list of pairs that each start with a string becomes an object, not an array of
        // arrays.
        json jo = {{"output", o.output}, {"input", o.input}};
        if (o.profileStreamId) jo["streamId"] = *o.profileStreamId;
        jo["category"] = o.category;
        jo["type"] = o.type;
        jo["framesIn"] = o.framesIn;
        jo["framesOut"] = o.framesOut;
        jo["droppedByTransform"] = o.dropped;
        jo["inFlightAtStop"] = o.inFlightAtStop;
        jo["discontinuities"] = o.discontinuities;
        jo["stateChanges"] = o.stateChanges;
        jo["fps"] = o.fps;
        jo["latency"] = LatencyJson(o.latency);
        jo["handshakes"] = DurationsJson(o.handshakeNs);
        // Unlike the text, which breaks a stream down only from two formats on, this lists a
        // single format too.
        json formats = json::array();
        for (const auto& f : o.formats)
            formats.push_back({{"type", f.type},
                               {"framesIn", f.framesIn},
                               {"framesOut", f.framesOut},
                               {"droppedByTransform", f.dropped},
                               {"latency", LatencyJson(f.latency)}});
        jo["formats"] = std::move(formats);
        outputs.push_back(std::move(jo));
    }
    root["outputs"] = std::move(outputs);
    json inputs = json::array();
    for (const auto& i : r.inputs) {
        json ji = {{"input", i.input}};
        if (i.profileStreamId) ji["streamId"] = *i.profileStreamId;
        ji["category"] = i.category;
        ji["framesIn"] = i.framesIn;
        ji["dropped"] = i.dropped;
        inputs.push_back(std::move(ji));
    }
    root["inputs"] = std::move(inputs);
    std::vector<int64_t> handshakes;
    for (const auto& o : r.outputs) handshakes.insert(handshakes.end(), o.handshakeNs.begin(), o.handshakeNs.end());
    json hs = {{"outputStateChanges", DurationsJson(handshakes)}, {"inputAnswers", DurationsJson(r.answerNs)}};
    // An unmeasured time leaves its key out, so that a tool cannot take it for 0 ms.
    if (r.beginStreamingNs) hs["beginStreamingMs"] = double(*r.beginStreamingNs) / 1e6;
    if (r.endStreamingNs) hs["endStreamingMs"] = double(*r.endStreamingNs) / 1e6;
    root["handshakes"] = std::move(hs);
    json events = json::object();
    for (const auto& [name, count] : r.events) events[name] = count;
    root["events"] = std::move(events);
    root["traceEvents"] = r.traceEvents;
    json errors = json::array();
    for (HRESULT hr : r.errorEvents) errors.push_back(HrText(hr));
    root["errorEvents"] = std::move(errors);
    json failed = json::array();
    for (const auto& f : r.failedCalls) failed.push_back({{"call", f.call}, {"hr", HrText(f.hr)}});
    root["failedCalls"] = std::move(failed);
    json violations = json::object();
    violations["total"] = r.TotalViolations();
    json kinds = json::object();
    for (size_t k = 0; k < kViolationKinds; ++k) {
        // Kinds that did not occur are absent from "byKind", so a tool has to treat a missing kind
        // as zero; "total" is there in either case.
        if (!r.violationCounts[k]) continue;
        json details = json::array();
        for (const auto& v : r.violations)
            if (size_t(v.kind) == k) details.push_back(v.detail);
        kinds[ViolationName(ViolationKind(k))] = {{"count", r.violationCounts[k]}, {"details", std::move(details)}};
    }
    violations["byKind"] = std::move(kinds);
    root["violations"] = std::move(violations);
    // Indented by two blanks. With its default settings dump throws when a string is not valid
    // UTF-8, so the texts put in above must be.
    return root.dump(2) + "\n";
}

}  // namespace host
