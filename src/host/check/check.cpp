/*
 * Runs a table of scenarios against a media transform and turns what each one records into a
 * result, then into text, JSON or JUnit XML. One static table fixes the scenarios and their order;
 * the listing, the name check and the run all read it. RunCheck gives each selected scenario a
 * fresh Step, Finalize condenses that Step into a CheckResult, and the printers work from the
 * finished CheckRun alone. A hang, an interruption or a row of like stalls keeps later scenarios
 * from running, yet each selected one still gets a result. Check names with ValidateScenarioNames
 * first, because RunCheck passes over unknown ones silently.
 */
#include "host/check/check.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/check/check_suite.h"
#include "host/os/os.h"
#include "host/output/report.h"
#include "host/text/printable.h"

namespace host {

namespace checksuite {

// A null many means the plural is one plus "s". So Count(1, "type", nullptr) gives "1 type",
// Count(3, "type", nullptr) gives "3 types", and zero takes the plural too. Pass many for words
// that don't follow that rule.
std::string Count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many ? many : std::string(one) + "s");
}

}  // namespace checksuite

namespace {

using namespace checksuite;

// RunCheck multiplies this by os::SlownessFactor() when the options give no stall timeout: a
// factor of 1.5 makes it 3000 ms. A timeout given in the options is used as it is, unscaled.
constexpr std::chrono::milliseconds kStallBase{2000};

// The same stall ending this many streaming scenarios in a row ends the suite's streaming.
constexpr int kSameStallLimit = 3;

// One row of the scenario table: what is shown to the user, the function that does the work, and
// whether the same-stall rule in RunCheck applies. A row that leaves out the last field counts as
// streaming.
struct Entry {
    CheckScenario info;
    ScenarioFn run;
    bool streams = true;  // needs samples to come out; a stall of every stream ends it
};

// The order of the rows is the order in which scenarios run and are reported, and so decides which
// of them count as following one another for the same-stall limit. The table is built on the first
// call and lives until the program ends, so references to it stay good.
const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {{"types", "every media type of every output stream started, streamed and stopped"}, EveryType},
        {{"switch", "dynamic format switching between every pair of types of a stream while it runs"}, SwitchFormats},
        {{"concurrent", "all output streams streaming at the same time"}, Concurrent},
        {{"start-stop", "start/stop cycles of every output stream within one streaming session"}, StartStopCycles},
        {{"begin-end", "begin/end streaming cycles, custom streams following streaming"}, StreamingCycles},
        {{"flush", "flush of each output stream and of all while streaming"}, FlushWhileStreaming},
        {{"control", "camera control round trips through the transform and through each output stream"},
         ControlRoundTrips},
        {{"shutdown", "Shutdown while streaming, then release"}, ShutdownWhileStreaming},
        {{"release", "release without Shutdown"}, ReleaseWithoutShutdown},
        {{"handshake-time", "time of each stream-state change and streaming message, against a limit"},
         HandshakeTimes},
        {{"refusal", "the pipeline refuses an input-stream change, at once and late: the change fails with that "
                     "status, nothing is left changed, a retry streams"},
         Refusal},
        {{"same-stream", "two changes of one output stream at the same time: one refused or both serialised, and "
                         "the stream streams"},
         SameStream},
        {{"stale-answer", "an answer nobody asked for, then a change: the change waits for its own answer"},
         StaleAnswer},
        {{"invalid", "every stream-addressed call with a stream that does not exist, null pointers, an unoffered "
                     "type, an out-of-range state: a failure each, and nothing changed"},
         InvalidCalls},
        {{"disable", "Disabled, then Run, then Run again: the stream streams after the last request"}, DisableThenRun},
        {{"stale-samples", "samples queued before a type change, the flush message or a stop never come out after "
                           "it, nor those delivered after END_STREAMING or END_OF_STREAM; the first after a change "
                           "is a discontinuity"},
         StaleSamples},
        {{"deep-queue", "more samples queued with collection paused than a stream first holds, after some came "
                        "out: they come out in the order they came in"},
         DeepQueue},
        {{"end-during-begin", "END_STREAMING while BEGIN_STREAMING negotiates a custom stream, from another thread "
                              "and from the thread that answers events: both return, custom streams end stopped"},
         EndDuringBegin, false},
        {{"shutdown-in-handshake", "Shutdown while a change waits for an answer that never comes: the change and "
                                   "every later call return promptly"},
         ShutdownInHandshake},
    };
    return entries;
}

// What a driver engineer does about a violation of the kind.
const char* Remedy(ViolationKind kind) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. Count is no real kind and falls through to the "?" below.
    switch (kind) {
    case ViolationKind::LostSample: return "hand out every sample delivered into a running stream";
    case ViolationKind::UnknownSample: return "hand out the delivered sample objects themselves, each once";
    case ViolationKind::WrongStream: return "hand each sample out on the output stream its input feeds";
    case ViolationKind::OutOfOrder: return "hand samples out in the order they came in";
    case ViolationKind::StaleSample: return "drop what a stream queued when a change or flush of it begins";
    case ViolationKind::MissingDiscontinuity: return "mark the first sample after each change as a discontinuity";
    case ViolationKind::UnexpectedDiscontinuity: return "mark only the first sample after a change";
    case ViolationKind::MissingTimestamp: return "give every sample handed out a sample time";
    case ViolationKind::KeptSample: return "release the samples of streams that have no output";
    case ViolationKind::WrongEventStream: return "name in each event the stream that a change under way concerns";
    case ViolationKind::MissingStreamCreated: return "queue MEDeviceStreamCreated for each change that succeeds";
    case ViolationKind::StateMismatch: return "report the state that the last successful request set";
    case ViolationKind::StreamLayout:
        return "build one input per source stream and one output per ordinary stream, with the source's types "
               "but YUY2";
    case ViolationKind::HandshakeTimeout: return "return from each change and message once the pipeline answered";
    case ViolationKind::Stall: return "keep the streams delivering while they run";
    case ViolationKind::CallFailed: return "this call has no reason to fail here";
    case ViolationKind::ErrorEvent: return "report MEError only for a failure the pipeline must act on";
    case ViolationKind::Leak: return "let go of every reference, sample and object by the last Release";
    case ViolationKind::ExcessAnnouncement: return "announce each queued sample exactly once";
    case ViolationKind::ContentChanged: return "hand each sample on unchanged: payload, time, duration and attributes";
    case ViolationKind::Count: break;
    }
    return "?";
}

// Gathers everything that speaks against the scenario into one list of reasons, in the order setup
// error, hang, the scenario's own problems, violations. An empty list is the sole way to pass or
// be skipped.
CheckResult Finalize(const Entry& e, Step& s, double seconds) {
    CheckResult r;
    r.name = e.info.name;
    r.description = e.info.description;
    r.seconds = seconds;
    r.notes = s.notes;
    r.hung = s.hung;
    const Report& rep = s.report;
    r.violationCounts = rep.violationCounts;
    std::vector<std::string> reasons;
    if (!rep.setupError.empty()) reasons.push_back(rep.setupError);
    if (s.hung) reasons.push_back("a call into the transform never returned; no further scenario runs");
    for (auto& p : s.problems) reasons.push_back(p);
    // A stall, a stuck sample or an excess of announcements ended the run: the cause goes first.
    std::vector<Violation> violations = rep.violations;
    // The report is const, so the copy is reordered. A stable partition keeps the recorded order
    // within both groups: OutOfOrder, Stall, StaleSample becomes Stall, OutOfOrder, StaleSample.
    // This has to come before the loop below, which cuts the list off and could otherwise drop the
    // cause.
    std::stable_partition(violations.begin(), violations.end(), [](const Violation& v) {
        return v.kind == ViolationKind::Stall || v.kind == ViolationKind::ExcessAnnouncement ||
               v.kind == ViolationKind::LostSample;
    });
    size_t shown = 0;
    for (const auto& v : violations) {
        // Tests the count before raising it, so exactly kReasonDetails violations are spelled out
        // when there are more; the line with the total then tells the reader that the list was
        // cut.
        if (shown++ == kReasonDetails) break;
        reasons.push_back(std::string(ViolationName(v.kind)) + ": " + v.detail + " (" + Remedy(v.kind) + ")");
    }
    const uint64_t total = rep.TotalViolations();
    if (total > kReasonDetails) reasons.push_back(std::to_string(total) + " contract violations in all");
    std::vector<int64_t> handshakes;
    // Pools the handshake times of all outputs, so the median and maximum below are for the
    // scenario as a whole and not per stream.
    for (const auto& o : rep.outputs) handshakes.insert(handshakes.end(), o.handshakeNs.begin(), o.handshakeNs.end());
    r.changes = handshakes.size();
    r.medianHandshakeNs = Percentile(handshakes, 0.5);
    // max_element on an empty vector returns end(), which must not be dereferenced, so a scenario
    // without any state change reports 0.
    r.maxHandshakeNs = handshakes.empty() ? 0 : *std::max_element(handshakes.begin(), handshakes.end());
    // Reasons win over a skip: a scenario that set skipped but also recorded a problem or
    // violation is reported as failed, and its skip text is dropped.
    if (!reasons.empty()) {
        r.status = CheckStatus::Failed;
        for (size_t i = 0; i < reasons.size(); ++i) r.reason += (i ? "; " : "") + reasons[i];
    } else if (s.skipped) {
        r.status = CheckStatus::Skipped;
        r.reason = *s.skipped;
    } else {
        r.status = CheckStatus::Passed;
    }
    return r;
}

// The stall that ended a scenario, as told, and its kind: whether the transform had announced
// anything and handed anything out by then. The counts vary with the scenario and the moment the
// stall was seen, and a stall may be told by the wait for the frames or by the drain after it;
// the kind stays. Both empty when no stall ended the scenario.
struct Stall {
    // The full message with its counts, for the reader; key is the coarse kind that RunCheck
    // compares between scenarios.
    std::string text;
    std::string key;
};

// Reduces both counts to zero or not zero, so 12 announced with 9 out and 40 announced with 31 out
// give the same key, while 12 announced with 0 out gives another. The result is never empty, which
// lets an empty key stand for no stall.
std::string StallKind(uint64_t announced, uint64_t out) {
    return std::string(announced ? "after METransformHaveOutput was read" : "no METransformHaveOutput read") +
           (out ? ", after samples came out" : ", no sample came out");
}

// "N METransformHaveOutput read, M samples out" as the rig tells its books.
bool RigBooks(const std::string& text, uint64_t* announced, uint64_t* out) {
    // The variables are unsigned long long because that is what %llu writes through; uint64_t may
    // be a different type of the same size.
    unsigned long long a = 0, o = 0;
    const auto at = text.find(" METransformHaveOutput read, ");
    if (at == std::string::npos) return false;
    // Searches backwards from the marker, so earlier parentheses in the message don't matter. From
    // "(12 METransformHaveOutput read, 9 samples out" it reads 12 and 9. On failure the caller's
    // variables are left as they were.
    const auto open = text.rfind('(', at);
    if (open == std::string::npos || std::sscanf(text.c_str() + open, "(%llu METransformHaveOutput read, %llu samples out",
                                                 &a, &o) != 2)
        return false;
    *announced = a;
    *out = o;
    return true;
}

// Looks at the recorded violations first and falls back to the problem texts, since a stall may be
// told in either place. The first match wins, and both sources go through StallKind so that their
// keys can be compared.
Stall StallOf(const Step& s) {
    for (const auto& v : s.report.violations) {
        if (v.kind != ViolationKind::Stall && v.kind != ViolationKind::LostSample) continue;
        uint64_t out = 0;
        for (const auto& o : s.report.outputs) out += o.framesOut;
        // Uses find because the report is const; an event that was never counted has no entry,
        // which is taken as zero announced.
        const auto it = s.report.events.find("METransformHaveOutput");
        return {v.detail, StallKind(it == s.report.events.end() ? 0 : it->second, out)};
    }
    // The rig's waits: "... handed out N of M samples, then none for T ms (books)".
    for (const auto& p : s.problems) {
        uint64_t announced = 0, out = 0;
        // Both tests must hold. The message format is shared with the code that writes these
        // problems: if its wording changes, the stall is no longer recognised and the same-stall
        // limit stops working for it.
        if (p.find("then none for ") != std::string::npos && RigBooks(p, &announced, &out))
            return {p, StallKind(announced, out)};
    }
    return {};
}

// Escapes both kinds of quote as well, so the result fits in attribute values and in element text.
// Working byte by byte is fine for UTF-8, whose multi-byte sequences hold no byte below 0x80. The
// cast to unsigned char matters where char is signed: without it those bytes would be negative and
// turn into spaces.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 admits no control characters but tab, line feed and carriage return.
            if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
                out += ' ';
            else
                out += ch;
        }
    }
    return out;
}

// Always three decimals and never an exponent, so 1.5 becomes "1.500". The table and the JUnit
// times both use it; the JSON carries the raw number.
std::string Seconds(double s) {
    std::ostringstream t;
    t << std::fixed << std::setprecision(3) << s;
    return t.str();
}

}  // namespace

const std::vector<CheckScenario>& CheckScenarios() {
    // The initialiser runs once, on the first call, and copies only the info part of each row,
    // which keeps the scenario functions and the streams flag private to this code.
    static const std::vector<CheckScenario> list = [] {
        std::vector<CheckScenario> l;
        for (const auto& e : Entries()) l.push_back(e.info);
        return l;
    }();
    return list;
}

const char* CheckStatusName(CheckStatus status) {
    switch (status) {
    case CheckStatus::Passed: return "passed";
    case CheckStatus::Failed: return "failed";
    case CheckStatus::Skipped: return "skipped";
    }
    return "?";
}

// Skipped scenarios don't count against the run, so one that was interrupted before any failure,
// or that has no results at all, still passes. Look at interrupted to tell these apart.
bool CheckRun::Passed() const {
    return std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.status == CheckStatus::Failed; });
}

bool CheckRun::Hung() const {
    return std::any_of(results.begin(), results.end(), [](const CheckResult& r) { return r.hung; });
}

// Stops at the first unknown name and lists the known ones in table order. The error text is
// written only when the function returns false, and error must not be null then. An empty list is
// valid, and RunCheck takes it to mean every scenario.
bool ValidateScenarioNames(const std::vector<std::string>& names, std::string* error) {
    for (const auto& n : names) {
        const auto& all = Entries();
        if (std::none_of(all.begin(), all.end(), [&](const Entry& e) { return n == e.info.name; })) {
            std::string known;
            for (const auto& e : all) known += (known.empty() ? "" : ", ") + std::string(e.info.name);
            *error = "no scenario \"" + n + "\"; the scenarios are " + known;
            return false;
        }
    }
    return true;
}

CheckRun RunCheck(const CheckOptions& options, const PipelineConfig& base) {
    CheckRun run;
    run.module = base.moduleDescription;
    run.profile = base.profile.name;
    const auto t0 = Clock::now();
    // The stall bound is worked out once here, so all scenarios of a run share it.
    const Context context{options, base,
                          options.stallTimeout.value_or(std::chrono::milliseconds(
                              int64_t(double(kStallBase.count()) * os::SlownessFactor())))};
    bool hung = false;
    // The streaming scenarios that ended at the same stall, in a row; once there are enough of
    // them, every further one would wait out the same stall bound to learn nothing new.
    std::vector<std::string> stalled;
    Stall last;
    std::string notRun;
    // Walks the table and not the requested names, so scenarios run in table order whatever order
    // was asked for, and a name given twice runs once.
    for (const auto& e : Entries()) {
        if (!options.scenarios.empty() &&
            std::find(options.scenarios.begin(), options.scenarios.end(), e.info.name) == options.scenarios.end())
            continue;
        // The stop flag is read here before each selected scenario, and interrupted stays set once
        // it is. After a hang the flag is no longer looked at, so the remaining scenarios are
        // reported under the hang and not as interrupted.
        if (!hung && options.stop && options.stop->load()) run.interrupted = true;
        if (run.interrupted) {
            CheckResult r;
            r.name = e.info.name;
            r.description = e.info.description;
            r.status = CheckStatus::Skipped;
            r.reason = "not run: interrupted";
            run.results.push_back(std::move(r));
            // The callback gets a reference into the results vector, which may move its elements
            // at the next push_back, so a callback that needs the result later must copy it.
            if (options.onResult) options.onResult(run.results.back());
            continue;
        }
        // A hang bars every later scenario, while the same-stall limit bars only those that need
        // samples. The result's status is not set in this branch, so it keeps the one a
        // CheckResult starts out with.
        if (hung || (e.streams && !notRun.empty())) {
            CheckResult r;
            r.name = e.info.name;
            r.description = e.info.description;
            r.reason = hung ? "not run: an earlier scenario left the transform hung" : notRun;
            run.results.push_back(std::move(r));
            if (options.onResult) options.onResult(run.results.back());
            continue;
        }
        Step step;
        const auto s0 = Clock::now();
        // Each scenario gets its own copy of the context, so the name set on it does not carry
        // over to the next.
        Context scenario = context;
        scenario.scenario = e.info.name;
        Tell(scenario, "");
        e.run(scenario, step);
        run.results.push_back(Finalize(e, step, std::chrono::duration<double>(Clock::now() - s0).count()));
        if (options.onResult) options.onResult(run.results.back());
        // Once set, this stays set: later scenarios would call into a transform that has already
        // failed to return.
        hung = hung || step.hung;
        // A scenario that needs no samples neither adds to the row of stalls nor breaks it.
        if (!e.streams) continue;
        Stall stall = run.results.back().status == CheckStatus::Failed ? StallOf(step) : Stall{};
        // A scenario without a stall, or with another kind, starts the row anew. With kinds A, A,
        // B, B, B the list holds 1, 2, 1, 2, 3 names, and the limit is reached at the last. The
        // comparison needs the previous kind, so last is replaced only afterwards.
        if (stall.key.empty() || stall.key != last.key) stalled.clear();
        if (!stall.key.empty()) stalled.push_back(e.info.name);
        last = std::move(stall);
        // Equality is enough: once notRun is filled, no streaming scenario gets this far, so the
        // list can't grow past the limit.
        if (int(stalled.size()) == kSameStallLimit) {
            std::string names;
            for (size_t i = 0; i < stalled.size(); ++i)
                names += (i == 0 ? "" : i + 1 == stalled.size() ? " and " : ", ") + stalled[i];
            notRun = "not run: " + names + " each ended at the same stall (" + last.key +
                     "), which every streaming scenario would wait out again; the last: " + last.text;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return run;
}

void PrintCheckLine(std::ostream& out, const CheckResult& r) {
    out << r.name << ": " << CheckStatusName(r.status) << " in " << Seconds(r.seconds) << " s";
    if (!r.reason.empty()) out << ": " << r.reason;
    out << std::endl;  // at once: a run that hangs later still shows what ended
}

void PrintCheckTable(std::ostream& out, const CheckRun& run) {
    out << "profile: " << Printable(run.profile) << "\n\n";  // the module line comes first, before the results
    // Starts at the length of the heading "scenario", so the column is never narrower than its
    // title; the 2 added below is the gap to the next column.
    size_t width = 8;
    for (const auto& r : run.results) width = std::max(width, r.name.size());
    // setw holds for the next item only and must be repeated for each column, while left stays in
    // force until the right further down sets the stream back.
    out << "  " << std::left << std::setw(int(width) + 2) << "scenario" << std::setw(9) << "result" << std::setw(10)
        << "time" << "reason / what was covered\n";
    // Indexed by CheckStatus, so the enumerators must stay within 0 to 2; a further status needs a
    // larger array.
    size_t counts[3] = {0, 0, 0};
    for (const auto& r : run.results) {
        ++counts[size_t(r.status)];
        std::string text = r.reason;
        for (const auto& n : r.notes) text += (text.empty() ? "" : "; ") + n;
        out << "  " << std::left << std::setw(int(width) + 2) << r.name << std::setw(9) << CheckStatusName(r.status)
            << std::setw(10) << (Seconds(r.seconds) + " s") << text << "\n";
    }
    out << std::right << "\n"
        << counts[size_t(CheckStatus::Passed)] << " passed, " << counts[size_t(CheckStatus::Failed)] << " failed, "
        << counts[size_t(CheckStatus::Skipped)] << " skipped in " << Seconds(run.seconds) << " s\n";
    if (run.interrupted) out << "interrupted: the suite was stopped early (Ctrl-C or SIGTERM); the rest did not run\n";
}

// Uses ordered_json so that the keys come out in the order written here; plain json would sort
// them by name.
std::string CheckJson(const CheckRun& run) {
    using json = nlohmann::ordered_json;
    // The library reads a braced list as an object only if every element is a pair that starts
    // with a string. Keep that shape when adding a row, or the whole list becomes an array.
    json root = {{"module", run.module},
                 {"profile", run.profile},
                 {"passed", run.Passed()},
                 {"interrupted", run.interrupted},
                 {"seconds", run.seconds}};
    json scenarios = json::array();
    for (const auto& r : run.results) {
        // Holds only the kinds that occurred. Starting from json::object() makes a scenario
        // without violations print {} and not null.
        json violations = json::object();
        for (size_t k = 0; k < kViolationKinds; ++k)
            if (r.violationCounts[k]) violations[ViolationName(ViolationKind(k))] = r.violationCounts[k];
        scenarios.push_back({{"name", r.name},
                             {"description", r.description},
                             {"status", CheckStatusName(r.status)},
                             {"reason", r.reason},
                             {"notes", r.notes},
                             {"seconds", r.seconds},
                             {"stateChanges", r.changes},
                             {"handshakeMedianMs", double(r.medianHandshakeNs) / 1e6},
                             {"handshakeMaxMs", double(r.maxHandshakeNs) / 1e6},
                             {"violations", std::move(violations)}});
    }
    root["scenarios"] = std::move(scenarios);
    // Module paths and details may hold any bytes; never throw over them.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string CheckJUnit(const CheckRun& run) {
    // Counted before anything is written, because the totals are attributes of the opening tags.
    // The bool comparisons add 0 or 1.
    size_t failures = 0, skipped = 0;
    for (const auto& r : run.results) {
        failures += r.status == CheckStatus::Failed;
        skipped += r.status == CheckStatus::Skipped;
    }
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<testsuites name=\"dmft-host check\" tests=\"" << run.results.size() << "\" failures=\"" << failures
      << "\" skipped=\"" << skipped << "\" time=\"" << Seconds(run.seconds) << "\">\n";
    // There is a single suite, so it repeats the totals of the enclosing element. Errors are
    // always 0: a scenario that hangs is counted as a failure.
    x << "  <testsuite name=\"dmft-host check\" tests=\"" << run.results.size() << "\" failures=\"" << failures
      << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << Seconds(run.seconds) << "\">\n";
    x << "    <properties>\n      <property name=\"module\" value=\"" << XmlEscape(run.module)
      << "\"/>\n      <property name=\"profile\" value=\"" << XmlEscape(run.profile) << "\"/>\n";
    if (run.interrupted) x << "      <property name=\"interrupted\" value=\"true\"/>\n";
    x << "    </properties>\n";
    for (const auto& r : run.results) {
        x << "    <testcase classname=\"dmft-host.check\" name=\"" << XmlEscape(r.name) << "\" time=\""
          << Seconds(r.seconds) << "\"";
        std::string notes;
        for (const auto& n : r.notes) notes += n + "\n";
        // Only a pass without notes can close its tag at once; each other case needs child
        // elements and the closing tag below.
        if (r.status == CheckStatus::Passed && notes.empty()) {
            x << "/>\n";
            continue;
        }
        x << ">\n";
        if (r.status == CheckStatus::Failed)
            x << "      <failure message=\"" << XmlEscape(r.reason) << "\">" << XmlEscape(r.reason) << "</failure>\n";
        else if (r.status == CheckStatus::Skipped)
            x << "      <skipped message=\"" << XmlEscape(r.reason) << "\"/>\n";
        // Notes are written whatever the status, after the failure or skip element, one to a line.
        if (!notes.empty()) x << "      <system-out>" << XmlEscape(notes) << "</system-out>\n";
        x << "    </testcase>\n";
    }
    x << "  </testsuite>\n</testsuites>\n";
    return x.str();
}

}  // namespace host
