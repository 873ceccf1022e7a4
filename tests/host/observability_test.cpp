// What a run shows besides its report: the timeline parses back as trace-event JSON with the
// handshakes and every frame in and out, and every trace event of the module decodes to the
// statement that wrote it; inspect lists what the transform offers.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/cli/describe.h"
#include "host/pipeline/answer.h"
#include "host/output/timeline.h"
#include "host/text/trace_table.h"
#include "host_fixture.h"

namespace {

// An observer of the driver hears of every frame that came out also as delivered, of each answer
// the report counts, and of the streams before any frame.
class Recorder final : public host::PipelineObserver {
public:
    // Only the list sizes are kept. The first test compares them with the profile's stream count
    // and with the report's output count.
    void OnStarted(const std::vector<host::ObservedStream>& inputs,
                   const std::vector<host::ObservedStream>& outputs) override {
        std::lock_guard lock(mutex);
        started = true;
        inputCount = inputs.size();
        outputCount = outputs.size();
    }
    // A delivery heard before OnStarted is counted instead of asserted here, so the test can check
    // it once the run is over. Only deliveries with an output set enter `delivered`, the set that
    // every collected frame is later looked up in.
    void OnSampleIn(const host::ObservedSampleIn& in) override {
        std::lock_guard lock(mutex);
        if (!started) ++beforeStart;
        if (in.output) delivered.insert({in.input, in.seq});
    }
    // The counter and the set work as a pair. framesOut counts each call while the set folds
    // repeats, so when both equal the report's total, no frame of an input was announced twice.
    void OnSampleOut(const host::ObservedSampleOut& out) override {
        std::lock_guard lock(mutex);
        ++framesOut;
        if (out.latencyNs < 0) ++negative;
        collected.insert({out.input, out.seq});
    }
    // The answer and its two time points go unused, since the test only compares how many answers
    // were heard with the number of answer times in the report.
    void OnAnswer(const host::InputChangeAnswer&, std::chrono::steady_clock::time_point,
                  std::chrono::steady_clock::time_point) override {
        std::lock_guard lock(mutex);
        ++answers;
    }
    // Names go into a set, so a call made once per stream, such as SetOutputStreamState, leaves
    // one entry. The test asks whether a call was heard, not how often.
    void OnCall(const host::ObservedCall& call) override {
        std::lock_guard lock(mutex);
        calls.insert(call.name);
    }

    std::mutex mutex;  // guards everything below
    bool started = false;
    size_t inputCount = 0, outputCount = 0;
    uint64_t beforeStart = 0, framesOut = 0, negative = 0, answers = 0;
    // A delivery is heard once ProcessInput returns, which may be after its frame came out.
    std::set<std::pair<DWORD, uint64_t>> delivered, collected;
    std::set<std::string> calls;
};

// Runs one scenario with a Recorder attached and checks what it heard against the report of the
// same run. The report gives the expected totals, so the test does not depend on how many frames
// the transform drops.
TEST(Observer, HearsEveryFrameAndAnswerTheReportCounts) {
    Recorder recorder;
    host::PipelineConfig config = hosttest::Config();
    // The config holds a plain pointer, so the recorder has to outlive the run. It is declared
    // first and lives until the test ends.
    config.observer = &recorder;
    host::ScenarioOptions options;
    options.frames = 15;
    const host::Report r = host::RunScenario(options, config);
    ASSERT_TRUE(r.Passed()) << hosttest::Text(r);

    uint64_t out = 0;
    for (const auto& o : r.outputs) out += o.framesOut;
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.inputCount, hosttest::Config().profile.streams.size());
    EXPECT_EQ(recorder.outputCount, r.outputs.size());
    EXPECT_EQ(recorder.beforeStart, 0u);
    EXPECT_GT(out, 0u);
    EXPECT_EQ(recorder.framesOut, out);
    EXPECT_EQ(recorder.negative, 0u);
    EXPECT_EQ(recorder.collected.size(), out);
    // The lookup waits until the run is over because a frame can be collected before its delivery
    // is heard. The same check inside OnSampleOut would fail on that ordering.
    for (const auto& frame : recorder.collected)
        EXPECT_TRUE(recorder.delivered.count(frame)) << "input " << frame.first << " frame " << frame.second;
    EXPECT_EQ(recorder.answers, r.answerNs.size());
    for (const char* call : {"InitializeTransform", "SetOutputStreamState", "ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)"})
        EXPECT_TRUE(recorder.calls.count(call)) << call;
}

// One pass over the parsed events sorts them into maps by phase, name, track and id. The report's
// per-output figures are then checked against those maps, so the timeline and the report have to
// agree on every frame.
TEST(Timeline, HoldsHandshakesAndEveryFrameOnTheStreamsTracks) {
    host::Timeline timeline;
    host::PipelineConfig config = hosttest::Config();
    config.timeline = &timeline;
    host::ScenarioOptions options;
    options.frames = 12;
    const host::Report r = host::RunScenario(options, config);
    ASSERT_TRUE(r.Passed()) << hosttest::Text(r);

    const nlohmann::json doc = nlohmann::json::parse(timeline.ToJson());
    ASSERT_TRUE(doc.contains("traceEvents"));
    std::map<std::string, int> slices;  // complete events by name
    std::map<int64_t, int> latencySpans, deliveries, collections;
    std::map<std::string, int> counters;
    std::map<uint64_t, int> flowStarts, flowEnds;
    std::map<int64_t, std::string> tracks;
    // The phases are those of the trace-event format: M is metadata, X a slice with a duration, b
    // the begin of an async span, s and f the ends of a flow arrow, and C a counter. Counters are
    // the one phase checked here without a thread id.
    for (const auto& e : doc["traceEvents"]) {
        ASSERT_TRUE(e.contains("ph") && e.contains("name") && e.contains("pid")) << e.dump();
        const std::string ph = e["ph"];
        const std::string name = e["name"];
        if (ph != "C") {
            ASSERT_TRUE(e.contains("tid")) << e.dump();
            // Perfetto's JSON importer keeps 32 bits of a thread id; larger ones all land on one track.
            EXPECT_LT(e["tid"].get<int64_t>(), int64_t(1) << 31) << e.dump();
        }
        if (ph == "M" && name == "thread_name") tracks[e["tid"]] = e["args"]["name"];
        if (ph == "X") {
            EXPECT_GE(e["dur"].get<int64_t>(), 0);
            ++slices[name];
            // rfind with position 0 matches only at the start of the name, so this is a prefix
            // test. Counting by thread id ties each delivery to the track it was drawn on.
            if (name.rfind("in #", 0) == 0) ++deliveries[e["tid"]];
            if (name.rfind("out #", 0) == 0) ++collections[e["tid"]];
        }
        if (ph == "b") {
            EXPECT_TRUE(e["args"].contains("latency_us")) << e.dump();
            ++latencySpans[e["tid"]];
        }
        if (ph == "s") ++flowStarts[e["id"].get<uint64_t>()];
        if (ph == "f") ++flowEnds[e["id"].get<uint64_t>()];
        if (ph == "C") ++counters[name];
        // Metadata events name tracks and have no moment of their own, so they are left out of the
        // timestamp check.
        if (ph != "M") {
            EXPECT_GE(e["ts"].get<int64_t>(), 0);
        }
    }
    // Two streams started and stopped; each start and stop is one handshake with one answer.
    EXPECT_EQ(slices["SetOutputStreamState"], 4);
    EXPECT_EQ(slices["ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)"], 1);
    EXPECT_EQ(slices["ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)"], 1);
    EXPECT_EQ(slices["answer input 0"], 2);
    EXPECT_EQ(slices["answer input 1"], 2);
    uint64_t framesIn = 0, framesOut = 0;
    for (const auto& o : r.outputs) {
        // InputTrack takes the position of a stream in the profile, while the report gives the
        // stream's id, so the position is searched for first. OutputTrack takes the output's id as
        // it is.
        uint32_t index = 0;
        while (index < config.profile.streams.size() && config.profile.streams[index].id != o.input) ++index;
        const int64_t in = host::Timeline::InputTrack(index), out = host::Timeline::OutputTrack(o.output);
        EXPECT_NE(in, out);
        EXPECT_EQ(uint64_t(deliveries[in]), o.framesIn);
        EXPECT_EQ(uint64_t(collections[out]), o.framesOut);
        EXPECT_EQ(uint64_t(latencySpans[out]), o.framesOut);
        // Indexing the map with a track that was never named yields an empty string, so a missing
        // name fails this check instead of throwing.
        EXPECT_EQ(tracks[out].rfind("output " + std::to_string(o.output) + " (", 0), 0u) << tracks[out];
        EXPECT_EQ(tracks[in].rfind("input " + std::to_string(o.input) + " (", 0), 0u) << tracks[in];
        EXPECT_GT(counters["output " + std::to_string(o.output) + " queue depth"], 0);
        framesIn += o.framesIn;
        framesOut += o.framesOut;
    }
    // An arrow from each delivery to its collection: every end has its start.
    EXPECT_EQ(flowStarts.size(), framesIn);
    // A frame that went in but did not come out has a start without an end. The starts are
    // therefore matched with framesIn and the ends with framesOut, and only the ends must find a
    // partner.
    EXPECT_EQ(flowEnds.size(), framesOut);
    for (const auto& [id, n] : flowEnds) {
        EXPECT_EQ(n, 1);
        EXPECT_EQ(flowStarts.count(id), 1u) << id;
    }
    EXPECT_EQ(tracks[host::Timeline::kControlTrack], "control thread");
    EXPECT_FALSE(doc.contains("otherData"));
}

// The JSON is compared field by field with the Report it was made from, and the two lists must
// keep the same order because both are read by the same index.
TEST(Report, JsonCarriesEveryStreamsFigures) {
    host::ScenarioOptions options;
    options.frames = 20;
    options.switchFormats = true;
    options.outputs = {1};
    const host::Report r = host::RunScenario(options, hosttest::Config());
    ASSERT_TRUE(r.Passed()) << hosttest::Text(r);
    const nlohmann::json doc = nlohmann::json::parse(host::ReportToJson(r));
    EXPECT_TRUE(doc["passed"].get<bool>());
    EXPECT_EQ(doc["violations"]["total"], 0);
    // This has to stop the test on a mismatch: the loop indexes a const JSON array, and nlohmann's
    // operator[] does not check the bounds there.
    ASSERT_EQ(doc["outputs"].size(), r.outputs.size());
    for (size_t i = 0; i < r.outputs.size(); ++i) {
        const auto& o = r.outputs[i];
        const auto& j = doc["outputs"][i];
        EXPECT_EQ(j["output"], o.output);
        EXPECT_EQ(j["framesIn"], o.framesIn);
        EXPECT_EQ(j["framesOut"], o.framesOut);
        EXPECT_EQ(j["droppedByTransform"], o.dropped);
        EXPECT_EQ(j["inFlightAtStop"], o.inFlightAtStop);
        EXPECT_EQ(j["latency"]["count"], o.latency.Count());
        ASSERT_EQ(j["formats"].size(), o.formats.size());
    }
    // Record runs its three kept types in turn; each shows with its own frames.
    const auto& record = doc["outputs"][1];
    ASSERT_EQ(record["formats"].size(), 3u);
    for (const auto& f : record["formats"]) EXPECT_GE(f["framesOut"].get<uint64_t>(), 20u) << f.dump();
    EXPECT_LE(record["latency"]["p50Us"].get<double>(), record["latency"]["p99Us"].get<double>());
    // `at` throws if the run recorded no such event, so an event missing from both sides cannot
    // pass as equal.
    EXPECT_EQ(doc["events"]["MEDeviceStreamCreated"], r.events.at("MEDeviceStreamCreated"));
}

// A capped timeline keeps its start and its end (what one wants after a hang), the marker of the
// gap between them, and no frame span's end without its begin.
TEST(Timeline, KeepsTheStartAndTheEndAndSaysWhatItDropped) {
    // The cap of 6 is split into the first three events and the last three. Each of the ten rounds
    // writes three events (an instant, a span's begin and its end), and two more follow: 32 in
    // all, of which 26 are dropped.
    host::Timeline timeline(6);
    const auto now = host::Timeline::Clock::now();
    for (int i = 0; i < 10; ++i) {
        timeline.Instant("tick " + std::to_string(i), "test", host::Timeline::kControlTrack, now);
        timeline.AsyncSpan("frame " + std::to_string(i), "test", uint64_t(i), host::Timeline::kControlTrack, now, now);
    }
    for (const char* name : {"end 1", "end 2"}) timeline.Instant(name, "test", host::Timeline::kControlTrack, now);
    EXPECT_EQ(timeline.Dropped(), 26u);
    EXPECT_EQ(timeline.EventCount(), 6u);
    const nlohmann::json doc = nlohmann::json::parse(timeline.ToJson());
    EXPECT_EQ(doc["otherData"]["droppedEvents"], 26);
    std::vector<std::string> names;
    // Metadata is skipped, as track names are not among the capped events. The phase is appended
    // to the name because a span's begin and end share one name.
    for (const auto& e : doc["traceEvents"])
        if (e["ph"] != "M") names.push_back(e["name"].get<std::string>() + ":" + e["ph"].get<std::string>());
    // Six entries remain, but not the six that were stored: the gap marker is added when the JSON
    // is written, and the lone end of "frame 9" is left out.
    ASSERT_EQ(names.size(), 6u) << doc.dump();
    EXPECT_EQ(names[0], "tick 0:i");
    EXPECT_EQ(names[1], "frame 0:b");
    EXPECT_EQ(names[2], "frame 0:e");
    EXPECT_NE(names[3].find("26 events dropped here"), std::string::npos) << names[3];
    // The last three were "frame 9" (its end), "end 1" and "end 2": the lone end is left out.
    EXPECT_EQ(names[4], "end 1:i");
    EXPECT_EQ(names[5], "end 2:i");
}

// Listens to the module's trace events during a short run and looks each one up by message GUID
// and number. Events without a statement are kept as text, so a failure can show one.
TEST(Trace, EveryEventDecodesToItsStatement) {
    std::mutex mutex;
    uint64_t events = 0;
    std::vector<std::string> unknown;
    std::map<std::string, int> levels;
    std::string error;
    // The module has to be loaded before tracing is switched on, and a failed load ends the test
    // here instead of being reported as a skip.
    ASSERT_TRUE(hosttest::Module());
    const bool enabled = host::os::EnableTrace(
        TRACE_LEVEL_INFORMATION, 0x4,
        [&](const host::os::TraceEvent& e) {
            const host::TraceStatement* s = host::FindTraceStatement(e.messageGuid, e.number);
            std::lock_guard lock(mutex);
            ++events;
            if (!s)
                unknown.push_back(host::TraceLine(e.messageGuid, e.number, e.values));
            else
                ++levels[s->level];
        },
        &error);
    if (!enabled) GTEST_SKIP() << error;  // no in-process consumer on this platform
    host::ScenarioOptions options;
    options.frames = 3;
    const host::Report r = host::RunScenario(options, hosttest::Config());
    // Tracing stops before the results are read, since the callback refers to locals of this test.
    // The lock is still taken for the reads below.
    host::os::DisableTrace();
    EXPECT_TRUE(r.Passed()) << hosttest::Text(r);
    std::lock_guard lock(mutex);
    EXPECT_GT(events, 0u);
    EXPECT_GT(levels["info"], 0);
    // The message is evaluated only when the check fails, which means the list has an element, so
    // front() is valid there.
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " undecoded, first: " << unknown.front();
}

}  // namespace

namespace {

// Prints the inspection of a started pipeline into a string and searches it for exact fragments.
// Finish comes before the checks, and the report is taken last to show that inspecting caused no
// violation.
TEST(Inspect, ListsStreamsAttributesAndTypes) {
    host::Pipeline pipeline(hosttest::Config());
    ASSERT_EQ(pipeline.Start(), S_OK);
    std::ostringstream out;
    host::PrintInspection(out, pipeline);
    pipeline.Finish();
    const std::string text = out.str();
    // The packed attributes hold two 32-bit halves: 640 * 2^32 + 480 = 2748779069920 for the frame
    // size and 30 * 2^32 + 1 = 128849018881 for the rate. The sample size is NV12's 640 * 480 * 3
    // / 2 = 460800.
    for (const char* expected : {
             "input streams: 3", "output streams: 2", "output 0 (from input 0)", "source types: 15 (3 of them YUY2)",
             "MF_DEVICESTREAM_STREAM_CATEGORY = {888C4105-B328-4ED6-A3CA-2FF4C03A9F33} (CUSTOM_STREAM_CATEGORY)",
             "MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT = (object)",
             "MF_MT_SUBTYPE={3231564E-0000-0010-8000-00AA00389B71} : MF_MT_FRAME_SIZE=2748779069920  (high: 640 low: "
             "480) : MF_MT_SAMPLE_SIZE=460800 : MF_MT_FRAME_RATE=128849018881  (high: 30 low: 1) : "
             "MF_MT_DEFAULT_STRIDE=640"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The source's YUY2 types are offered on no stream.
    EXPECT_EQ(text.find("] YUY2 "), std::string::npos) << text;
    EXPECT_TRUE(pipeline.TakeReport().Passed());
}

}  // namespace
