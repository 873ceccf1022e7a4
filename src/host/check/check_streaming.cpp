// The scenarios that stream through the pipeline driver: every type, switching, all streams at
// once, cycles, flushes, camera controls, Shutdown while streaming and handshake times. Each one
// ends at its first stall: the driver's waits return at once after it.
#include <algorithm>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "host/check/check_suite.h"
#include "host/cli/controls.h"
#include "host/text/mftext.h"
#include "host/output/report.h"

namespace host::checksuite {

namespace {

// Rounds run by both cycle scenarios, each of which leaves its loop early once the pipeline is
// over. From the second round on, streams start in a transform that has already stopped them once.
constexpr unsigned kCycles = 3;
// Every ordered pair of up to 16 types; the scenario grows with the square of the type count.
constexpr uint64_t kMaxSwitchPairs = 240;

// Over: a call timed out or streaming stalled; nothing more in this scenario tells anything new.
bool Over(const Pipeline& p) { return p.Broken() || p.Stalled(); }

// Builds a pipeline for one scenario, runs the body only if it started, and finishes it either
// way, so that a failed start still ends in a report. The report replaces whatever s.report and
// s.hung held: a body must put its own findings into s.problems or s.notes, and code that reads
// s.report has to wait until this returns.
template <class Body>
void WithPipeline(const Context& c, Step& s, Body body) {
    Pipeline p(c.base);
    if (SUCCEEDED(p.Start())) body(p);
    p.Finish();
    s.report = p.TakeReport();
    s.hung = s.report.hung;
}

// Quotas are set per input while outputs have identifiers of their own, so this maps each output
// to the input that feeds it and then appends the custom inputs, which feed no entry of Outputs().
std::vector<DWORD> Inputs(const Pipeline& p, bool withCustoms = true) {
    std::vector<DWORD> ids;
    for (const auto& o : p.Outputs()) ids.push_back(o.input);
    if (withCustoms)
        for (DWORD c : p.CustomInputs()) ids.push_back(c);
    return ids;
}

// Custom streams start with streaming; they hold back until a step gives them frames.
void Begin(Pipeline& p) {
    // The zero quota has to be in place before streaming begins, or a custom stream could deliver
    // frames that no step has asked for yet.
    for (DWORD c : p.CustomInputs()) p.SetQuota(c, 0);
    p.BeginStreaming();
}

// Lets each input deliver `frames` into its running stream, then waits until all came out.
void Stream(Pipeline& p, const std::vector<DWORD>& inputs, const Context& c, bool drain = true) {
    // Custom inputs get frames even when the caller names just one output's input, so they run
    // along with single-stream steps. The search keeps a custom input that is already in the list
    // from having its quota set twice.
    for (DWORD in : inputs) p.SetQuota(in, c.options.frames);
    for (DWORD in : p.CustomInputs())
        if (std::find(inputs.begin(), inputs.end(), in) == inputs.end()) p.SetQuota(in, c.options.frames);
    // The first wait is for frames going in, the second for samples coming out. Without the drain
    // the call returns while the transform may still hold samples, which is the state the flush
    // scenario wants.
    p.WaitForQuotas(c.stall);
    if (drain) p.WaitForDrain(c.stall);
}

// Starts each output on its first type and goes on after a failure, so one bad stream does not
// keep the others from running. An output without types counts as a failure and is not asked to
// start, since index 0 would name nothing.
bool StartAll(Pipeline& p) {
    bool all = true;
    for (const auto& o : p.Outputs())
        if (o.types.empty() || FAILED(p.SetOutputState(o.id, 0, DeviceStreamState_Run))) all = false;
    return all;
}

// A stop carries no type, hence the index -1. Results are not looked at here, so a failed stop
// does not keep the later outputs from being stopped.
void StopAll(Pipeline& p) {
    for (const auto& o : p.Outputs()) p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
}

}  // namespace

// ---- Scenarios ----------------------------------------------------------------------------------

void EveryType(const Context& c, Step& s) {
    // Counted outside the body because the pipeline is gone by the time the note is written.
    size_t types = 0, outputs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            ++outputs;
            for (int i = 0; i < int(o.types.size()) && !Over(p); ++i) {
                Tell(c, "output stream " + std::to_string(o.id) + ", type " + std::to_string(i + 1) + " of " +
                            std::to_string(o.types.size()));
                // A type that fails to start is left out of the count, and the loop moves on to
                // the next one without a stop.
                if (FAILED(p.SetOutputState(o.id, i, DeviceStreamState_Run))) continue;
                Stream(p, {o.input}, c);
                // Stopping after each type makes the next one a start from the stopped state.
                // Changes between types on a running stream are left to SwitchFormats and
                // HandshakeTimes.
                p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
                ++types;
            }
        }
        p.EndStreaming();
    });
    s.notes.push_back(Count(types, "type") + " started, streamed and stopped on " + Count(outputs, "output stream"));
}

// The ordered pairs of types the switch scenario runs on a stream of n types: all of them up to
// kMaxSwitchPairs, beyond that that many drawn with the seed, in order of their first type so that
// consecutive pairs share it.
std::vector<std::pair<int, int>> SwitchPairs(int n, uint64_t seed) {
    std::vector<std::pair<int, int>> pairs;
    // Computed in 64 bits so that a large type count cannot overflow int. 16 types give 16 * 15 =
    // 240 pairs, just within the bound, so all are run; 17 give 272 and are sampled. With 0 or 1
    // type the product is 0 and the result is empty.
    const uint64_t all = uint64_t(n) * uint64_t(n > 0 ? n - 1 : 0);
    if (all <= kMaxSwitchPairs) {
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                if (a != b) pairs.emplace_back(a, b);
        return pairs;
    }
    // The seed makes a sample repeatable: the same seed and type count give the same pairs with
    // the same standard library, whose distribution is free to differ from another's.
    std::mt19937_64 random(seed);
    std::set<std::pair<int, int>> chosen;
    std::uniform_int_distribution<int> type(0, n - 1);
    // The set drops duplicates, so the loop runs until enough different pairs are in. It comes to
    // an end because this branch is reached only with more than kMaxSwitchPairs pairs to draw
    // from; lifting that condition could make it spin forever. The set's ordering also sorts the
    // pairs by first type, then second.
    while (chosen.size() < kMaxSwitchPairs) {
        const int a = type(random), b = type(random);
        if (a != b) chosen.emplace(a, b);
    }
    return {chosen.begin(), chosen.end()};
}

// Walks the chosen pairs on one output at a time, keeping track of the type now running. With 3
// types the pairs are 01, 02, 10, 12, 20, 21: 01 and 20 start from the type already running, while
// the other four first need an extra change back to their first type. Those extra changes are
// streamed too but not counted, so the note says 6 switches.
void SwitchFormats(const Context& c, Step& s) {
    size_t pairs = 0, streams = 0, sampled = 0;
    uint64_t offered = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            const int n = int(o.types.size());
            if (n < 2) continue;
            ++streams;
            const auto chosen = SwitchPairs(n, c.options.seed);
            offered += uint64_t(n) * uint64_t(n - 1);
            // Fewer pairs than the stream has means SwitchPairs drew a sample, which the note must
            // then say.
            if (chosen.size() < uint64_t(n) * uint64_t(n - 1)) ++sampled;
            if (FAILED(p.SetOutputState(o.id, 0, DeviceStreamState_Run))) continue;
            Stream(p, {o.input}, c);
            int current = 0;
            size_t step = 0;
            for (const auto& [a, b] : chosen) {
                if (Over(p)) break;
                Tell(c, "output stream " + std::to_string(o.id) + ", " + std::to_string(++step) + " of " +
                            Count(chosen.size(), "switch", "switches"));
                // Each chosen ordered pair once, without stopping in between.
                if (current != a) {
                    if (FAILED(p.SetOutputState(o.id, a, DeviceStreamState_Run))) continue;
                    Stream(p, {o.input}, c);
                }
                // Set before the change to b is tried: if that fails, the stream is still taken to
                // be on a, and the next pair decides from there whether it needs a change back.
                current = a;
                if (FAILED(p.SetOutputState(o.id, b, DeviceStreamState_Run))) continue;
                current = b;
                Stream(p, {o.input}, c);
                ++pairs;
            }
            p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
        }
        p.EndStreaming();
    });
    // The count is also 0 when the body did not run, so the skip is claimed only if the report
    // shows no setup error; otherwise a failed start would pass for a missing second type.
    if (streams == 0 && s.report.setupError.empty()) s.skipped = "no output stream offers two types";
    std::string note = Count(pairs, "switch", "switches") + " between pairs of types on " +
                       Count(streams, "output stream") + ", while running";
    if (sampled > 0)
        note += " (" + Count(sampled, "stream") + " with more than " + std::to_string(kMaxSwitchPairs) +
                " ordered pairs: a sample of them drawn with seed " + std::to_string(c.options.seed) + ", of " +
                std::to_string(offered) + " in all)";
    s.notes.push_back(note);
}

// Unlike the scenarios that take one output at a time, this gives frames to all inputs together
// and then waits for them together, so the streams compete inside the transform.
void Concurrent(const Context& c, Step& s) {
    size_t outputs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        outputs = p.Outputs().size();
        StartAll(p);
        Stream(p, Inputs(p), c);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(outputs, "output stream") + " at once");
}

// Streaming begins once, around the loop: the rounds restart the output streams within a single
// streaming session. StreamingCycles repeats the session itself.
void StartStopCycles(const Context& c, Step& s) {
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (unsigned i = 0; i < kCycles && !Over(p); ++i) {
            Tell(c, "cycle " + std::to_string(i + 1) + " of " + std::to_string(kCycles));
            StartAll(p);
            Stream(p, Inputs(p), c);
            StopAll(p);
        }
        p.EndStreaming();
    });
    s.notes.push_back(std::to_string(kCycles) + " cycles of starting and stopping every output stream");
}

void StreamingCycles(const Context& c, Step& s) {
    size_t customs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        customs = p.CustomInputs().size();
        for (unsigned i = 0; i < kCycles && !Over(p); ++i) {
            Tell(c, "cycle " + std::to_string(i + 1) + " of " + std::to_string(kCycles));
            // Within the loop, so each round sets the custom quotas back to 0 before streaming
            // begins again; frames granted in the round before do not carry over.
            Begin(p);
            StartAll(p);
            Stream(p, Inputs(p), c);
            StopAll(p);
            p.EndStreaming();
        }
    });
    s.notes.push_back(std::to_string(kCycles) + " cycles of begin streaming, run, end streaming, " +
                      (customs ? "with " + Count(customs, "custom stream") : std::string("the profile has no custom stream")));
}

// Each flush stands between two calls of Stream: the first leaves samples queued, the second asks
// for new frames and their drain, which shows that the streams still run after it. Two outputs
// make 3 flushes and 6 rounds of frames. All inputs deliver each time, so flushing one output
// happens while its neighbours are busy.
void FlushWhileStreaming(const Context& c, Step& s) {
    size_t flushes = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        const auto inputs = Inputs(p);
        for (const auto& o : p.Outputs()) {
            Tell(c, "flush of output stream " + std::to_string(o.id));
            // Flushed as soon as the frames are in: some are still queued in the transform.
            Stream(p, inputs, c, false);
            if (SUCCEEDED(p.FlushOutput(o.id))) ++flushes;
            Stream(p, inputs, c);
        }
        Tell(c, "flush of all output streams");
        Stream(p, inputs, c, false);
        if (SUCCEEDED(p.FlushAll())) ++flushes;
        Stream(p, inputs, c);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(flushes, "flush", "flushes") + " while streaming (each output stream, then all)");
}

namespace {

// What is wrong with one request's way to the camera and back, or nothing.
std::optional<std::string> ExchangeProblem(const ControlExchange& x, const ControlSpec& control,
                                           std::optional<DWORD> expectedStream) {
    // The checks build on each other: the first entry of x.received may be read only after its
    // size is known to be 1.
    if (!x.failure.empty()) return x.failure;
    if (FAILED(x.hr)) return "returned " + HrText(x.hr);
    if (x.received.size() != 1)
        return "the camera received " + std::to_string(x.received.size()) + " requests instead of one";
    const KsRequest& r = x.received[0];
    const ULONG flags = x.set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    if (!IsEqualGUID(r.set, control.set) || r.id != control.id || r.flags != flags)
        return "the camera received another request (set " + GuidText(r.set) + ", id " + std::to_string(r.id) +
               ", flags " + std::to_string(r.flags) + ")";
    // An empty stream stands for the filter, so two empty values match, and a request meant for a
    // stream that lands on the filter is told apart from one that lands on the wrong stream.
    if (r.stream != expectedStream) {
        auto where = [](std::optional<DWORD> stream) {
            return stream ? "stream " + std::to_string(*stream) : std::string("filter");
        };
        return "the request reached the camera's " + where(r.stream) + ", not its " + where(expectedStream);
    }
    // Checked for a get only; the value of a set is judged by ControlRoundTrip. If the camera
    // holds no value, the comparison counts as unequal and the message shows a question mark.
    if (!x.set && (x.bytesReturned != sizeof(LONG) || x.value != x.deviceValue))
        return "answered " + std::to_string(x.value) + " in " + std::to_string(x.bytesReturned) +
               " bytes; the camera holds " + (x.deviceValue ? std::to_string(*x.deviceValue) : std::string("?"));
    return std::nullopt;
}

// One get, set, get through one path; findings go to the step.
void ControlRoundTrip(Pipeline& p, const ControlSpec& control, std::optional<DWORD> output, Step& s) {
    const std::string path = output ? "output stream " + std::to_string(*output) : std::string("the transform");
    std::optional<DWORD> expectedStream;  // the filter, for a request on the transform
    if (output && p.FindOutput(*output)) expectedStream = p.FindOutput(*output)->input;
    // No value means a get, a value means a set. The first problem is recorded and an empty result
    // returned, which ends the trip, as its later steps build on the earlier ones.
    auto exchange = [&](std::optional<LONG> value) -> std::optional<ControlExchange> {
        ControlExchange x = SendControl(p, control, value, output);
        if (auto problem = ExchangeProblem(x, control, expectedStream)) {
            s.problems.push_back(std::string(value ? "set " : "get ") + control.name + " through " + path + ": " +
                                 *problem);
            return std::nullopt;
        }
        return x;
    };
    const auto before = exchange(std::nullopt);
    if (!before) return;
    // A target next to the present value makes a set without effect visible. In a range of 0 to
    // 255, 10 becomes 11, and 255 wraps to 0 because 256 would be out of range. The old value is
    // not put back, so the next trip starts from the new one.
    const LONG target = before->value < control.max ? before->value + 1 : control.min;
    const auto set = exchange(target);
    if (!set) return;
    if (set->deviceValue != target) {
        s.problems.push_back("set " + control.name + " = " + std::to_string(target) + " through " + path +
                             ": the camera holds " + (set->deviceValue ? std::to_string(*set->deviceValue) : "?"));
        return;
    }
    // The exchange has already matched the answer against the camera, so a wrong value here is one
    // that both agree on: the setting did not last.
    const auto after = exchange(std::nullopt);
    if (after && after->value != target)
        s.problems.push_back("get " + control.name + " through " + path + " after setting " + std::to_string(target) +
                             ": " + std::to_string(after->value));
}

}  // namespace

// For each control, one trip goes through the transform and one through each output stream: 3
// controls and 2 outputs make 9. A control at 10 with room above it ends at 13 after its three
// trips.
void ControlRoundTrips(const Context& c, Step& s) {
    if (c.base.profile.controls.empty()) {
        s.skipped = "the profile declares no camera control";
        return;
    }
    size_t trips = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        const auto inputs = Inputs(p);
        // The requests go out while the streams deliver.
        for (DWORD in : inputs) p.SetQuota(in, c.options.frames);
        for (const auto& control : c.base.profile.controls) {
            ControlRoundTrip(p, control, std::nullopt, s);
            ++trips;
            for (const auto& o : p.Outputs()) {
                ControlRoundTrip(p, control, o.id, s);
                ++trips;
            }
        }
        // These are the waits that Stream would do, put off until the round trips are done. They
        // also demand that the frames granted before the requests still come through.
        p.WaitForQuotas(c.stall);
        p.WaitForDrain(c.stall);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(trips, "get-set-get round trip") + " of " + Count(c.base.profile.controls.size(), "control") +
                      " through the transform and each output stream, while streaming");
}

// Leaves out StopAll and EndStreaming on purpose of the scenario: Shutdown has to meet running
// streams. The unlimited quota keeps the inputs delivering right up to that call.
void ShutdownWhileStreaming(const Context& c, Step& s) {
    uint64_t framesOut = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        for (DWORD in : Inputs(p)) p.SetQuota(in, UINT64_MAX);
        // A total over all outputs, not a minimum for each: 30 frames and 2 outputs ask for 60
        // samples. The lower bound of 1 keeps the target above zero for a transform without
        // outputs.
        const uint64_t want = c.options.frames * std::max<size_t>(1, p.Outputs().size());
        const auto deadline = Clock::now() + c.stall;
        while (p.CurrentProgress().framesOut < want && Clock::now() < deadline && !Over(p))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Read again after the loop, so that the check and the note use one and the same count.
        framesOut = p.CurrentProgress().framesOut;
        if (framesOut < want && !p.Broken())
            s.problems.push_back("only " + std::to_string(framesOut) + " of " + std::to_string(want) +
                                 " samples came out within " + std::to_string(c.stall.count()) +
                                 " ms of streaming, before Shutdown: each sample queued must be announced and "
                                 "handed out");
        p.ShutdownWhileStreaming();
    });
    s.notes.push_back("shut down after " + std::to_string(framesOut) +
                      " frames, every stream running and delivering, then released");
}

// Without Shutdown, a thread blocked in GetEvent would never leave the transform, so this run has
void HandshakeTimes(const Context& c, Step& s) {
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            for (int i = 0; i < int(o.types.size()) && !Over(p); ++i) {
                // The next type is set while the last one still runs, so the times cover changes
                // on a live stream as well as the first start. The stop comes once, after the last
                // type.
                if (FAILED(p.SetOutputState(o.id, i, DeviceStreamState_Run))) continue;
                Stream(p, {o.input}, c);
            }
            p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
        }
        p.EndStreaming();
    });
    // The times are in the report, which WithPipeline takes only after the pipeline has finished.
    const Report& r = s.report;
    std::vector<std::pair<std::string, int64_t>> steps;
    for (const auto& o : r.outputs)
        for (int64_t ns : o.handshakeNs) steps.emplace_back("a change of output stream " + std::to_string(o.output), ns);
    if (r.beginStreamingNs) steps.emplace_back("MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", *r.beginStreamingNs);
    if (r.endStreamingNs) steps.emplace_back("MFT_MESSAGE_NOTIFY_END_STREAMING", *r.endStreamingNs);
    // Without this, max_element would return the end of an empty list, and reading it is
    // undefined.
    if (steps.empty()) return;
    const auto slowest = std::max_element(steps.begin(), steps.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // Milliseconds to nanoseconds, the unit of the measured times: a limit of 50 becomes 50000000.
    // A step that takes exactly the limit still passes.
    const int64_t limitNs = int64_t(c.options.handshakeLimit.count()) * 1000000;
    // Three decimals keep microseconds visible: 1234567 ns reads as 1.235 ms.
    auto ms = [](int64_t ns) {
        std::ostringstream t;
        t << std::fixed << std::setprecision(3) << double(ns) / 1e6 << " ms";
        return t.str();
    };
    if (slowest->second > limitNs)
        s.problems.push_back(slowest->first + " took " + ms(slowest->second) + ", over the limit of " +
                             std::to_string(c.options.handshakeLimit.count()) + " ms");
    std::vector<int64_t> all;
    for (const auto& st : steps) all.push_back(st.second);
    s.notes.push_back(std::to_string(steps.size()) + " changes and messages: median " + ms(Percentile(all, 0.5)) +
                      ", slowest " + ms(slowest->second) + " (" + slowest->first + "), limit " +
                      std::to_string(c.options.handshakeLimit.count()) + " ms");
}

}  // namespace host::checksuite
