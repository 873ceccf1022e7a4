// The pipeline driver: drives a transform over a virtual camera the way the camera pipeline does
// and checks the transform's contract as it goes, counting every violation.
//
// Threads: the caller's thread orchestrates; a control thread makes the stream-state and message
// calls (each bounded by a watchdog); the transform's events are read asynchronously
// (BeginGetEvent) one at a time on the platform's work queue, which answers the input-stream
// handshakes and collects output; each camera stream delivers on its own thread, and its samples
// come back to its pool on the work queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/histogram.h"
#include "host/profile.h"
#include "host/type_choice.h"
#include "host/virtual_camera.h"
#include "platform/platform.h"

namespace host {

class Timeline;

enum class ViolationKind : unsigned {
    LostSample,               // delivered into a running stream, never came out
    UnknownSample,            // came out but is no object that went in (a copy, or a second time)
    WrongStream,              // came out on an output stream not bound to its input stream
    OutOfOrder,               // came out before a sample delivered earlier on the same stream
    StaleSample,              // queued before a state change or flush, handed out after it
    MissingDiscontinuity,     // first sample after a type change without the discontinuity mark
    UnexpectedDiscontinuity,  // discontinuity mark on any other sample
    MissingTimestamp,         // came out without a sample time
    KeptSample,               // a sample the transform must drop is still referenced after ProcessInput
    WrongEventStream,         // an event names a stream no pending change concerns
    MissingStreamCreated,     // a completed change without MEDeviceStreamCreated
    StateMismatch,            // the stream reports another state than the one just set
    StreamLayout,             // streams or types differ from what the source offers
    HandshakeTimeout,         // a state change or message did not return within the bound
    Stall,                    // streaming made no progress
    CallFailed,               // a call on the transform failed in a run that gave it no reason to
    ErrorEvent,               // the transform reported MEError
    Leak,                     // references, objects or the module still live after the release
    Count
};
inline constexpr size_t kViolationKinds = size_t(ViolationKind::Count);
const char* ViolationName(ViolationKind kind);

struct Violation {
    ViolationKind kind;
    std::string detail;
};

// A call on the transform (or answer of the event thread) that failed.
struct FailedCall {
    std::string call;
    HRESULT hr;
};

// Per-event hooks for tests and tools; called on the thread named, without the driver's locks
// unless said otherwise.
class PipelineObserver {
public:
    virtual ~PipelineObserver() = default;
    virtual void OnSampleIn(DWORD /*input*/, uint64_t /*seq*/) {}                          // delivery thread
    virtual void OnSampleOut(DWORD /*output*/, uint64_t /*seq*/, int64_t /*latencyNs*/) {}  // event reader
    virtual void OnEvent(MediaEventType, REFGUID /*extended*/, HRESULT /*status*/, std::optional<UINT32> /*stream*/) {}
    virtual void OnCallFailed(const FailedCall&) {}  // any driver thread
    // Any driver thread, with the checker's lock held: must not call back into the pipeline.
    virtual void OnViolation(const Violation&) {}
    // Event reader: every sample collected from the transform, before it is checked, with the
    // type its output was changing to or running when the sample went in (null for a sample
    // that is no object delivered); the sample is valid for the call only (AddRef to keep it).
    virtual void OnOutputSample(DWORD /*output*/, IMFSample* /*sample*/, IMFMediaType* /*type*/) {}
};

// The frames of one output stream while it ran one media type.
struct FormatReport {
    std::string type;
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;
    uint64_t dropped = 0;
    LatencyHistogram latency;
};

struct OutputReport {
    DWORD output = 0;
    DWORD input = 0;
    std::optional<UINT32> profileStreamId;  // the source stream's MF_DEVICESTREAM_STREAM_ID
    std::string category;
    std::string type;  // the last type set
    uint64_t framesIn = 0;   // ProcessInput calls on the bound input stream
    uint64_t framesOut = 0;  // samples that came out
    uint64_t dropped = 0;    // released by the transform without coming out (flushes, changes, stopped stream)
    uint64_t inFlightAtStop = 0;  // delivered, neither out nor released, when a stop began (released by it)
    uint64_t discontinuities = 0;
    uint64_t stateChanges = 0;
    double fps = 0;  // frames out per second between the first and the last one out
    LatencyHistogram latency;          // ProcessInput to ProcessOutput
    std::vector<int64_t> handshakeNs;  // SetOutputStreamState durations
    std::vector<FormatReport> formats;  // in the order the types first ran
};

// An input stream with no output stream (custom streams, and streams nothing was started on).
struct InputReport {
    DWORD input = 0;
    std::optional<UINT32> profileStreamId;
    std::string category;
    uint64_t framesIn = 0;
    uint64_t dropped = 0;
};

struct Report {
    std::string module;
    std::string profile;
    std::vector<OutputReport> outputs;
    std::vector<InputReport> inputs;
    std::vector<int64_t> answerNs;  // the event thread's answers to input-stream handshakes
    std::optional<int64_t> beginStreamingNs;
    std::optional<int64_t> endStreamingNs;
    std::array<uint64_t, kViolationKinds> violationCounts{};
    std::vector<Violation> violations;  // the first ones of each kind, with details
    std::vector<FailedCall> failedCalls;
    std::vector<HRESULT> errorEvents;  // MEError statuses
    std::map<std::string, uint64_t> events;  // events read, by name
    uint64_t traceEvents = 0;
    double seconds = 0;
    std::string setupError;  // set when the run could not start
    bool hung = false;       // a call never returned; the driver abandoned the transform

    uint64_t TotalViolations() const;
    bool Passed() const { return setupError.empty() && !hung && TotalViolations() == 0; }
};

struct PipelineConfig {
    CameraProfile profile = DefaultProfile();
    // A new transform with one reference for the caller (normally from the loaded module).
    std::function<HRESULT(IMFDeviceTransform**)> createTransform;
    // The module's DllCanUnloadNow, checked after the release; may be empty.
    std::function<HRESULT()> canUnloadNow;
    std::string moduleDescription;
    // Bound for every state change and message (the platform allows far longer); it only decides
    // that a call hangs. Empty: 2 s times the build's slowness (sanitizers, Wine).
    std::optional<std::chrono::milliseconds> handshakeTimeout;
    // The handshake bound in force: the one given, or 2 s times the build's slowness.
    std::chrono::milliseconds EffectiveHandshakeTimeout() const;
    // Camera pacing: empty, each type's frame rate; 0, as fast as possible.
    std::optional<double> fps;
    PipelineObserver* observer = nullptr;
    Timeline* timeline = nullptr;
    // Compare the platform's live-object counts before and after (where the platform counts).
    bool checkLiveObjects = true;
};

struct Progress {
    uint64_t framesOut = 0;
    double seconds = 0;
};
using ProgressCallback = std::function<void(const Progress&)>;

class Pipeline {
public:
    struct Output {
        DWORD id = 0;
        DWORD input = 0;
        std::string category;
        std::vector<ComPtr<IMFMediaType>> types;  // as the transform offers them
    };

    explicit Pipeline(PipelineConfig config);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Creates the transform and the camera, initializes the transform, checks the streams it
    // builds and starts the event thread. Orchestrator thread, as every call below.
    HRESULT Start();

    const std::vector<Output>& Outputs() const;
    const Output* FindOutput(DWORD id) const;
    std::vector<DWORD> CustomInputs() const;
    IMFDeviceTransform* Transform() const;
    VirtualCamera* Camera() const;

    HRESULT BeginStreaming();
    HRESULT EndStreaming();
    // typeIndex indexes Output::types; -1 passes no type.
    HRESULT SetOutputState(DWORD output, int typeIndex, DeviceStreamState state);
    HRESULT FlushOutput(DWORD output);
    HRESULT FlushAll();

    // Frames the input stream delivers while its output runs before it pauses (custom streams:
    // while streaming). Resumes production.
    void SetQuota(DWORD input, uint64_t frames);
    // Pauses production everywhere; the quotas become what was delivered.
    void StopProducing();
    // Waits until every producing stream has delivered its quota; false on a stall.
    bool WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress = {});
    // Waits until every sample delivered into a running stream has come out; the rest count as
    // lost after the stall time without output.
    bool WaitForDrain(std::chrono::milliseconds stall);

    // Shuts the transform down where it stands, streams running and samples arriving, as the
    // pipeline does when it is torn down; Finish then stops nothing and only releases.
    HRESULT ShutdownWhileStreaming();

    // Stops the started streams, ends streaming, shuts the transform down, releases it and checks
    // for leaks. Idempotent; the destructor calls it.
    void Finish();

    // True once a call timed out: the transform was shut down (or abandoned) and the run is over.
    bool Broken() const;
    // True when a call never returned; the driver's state is then left alive for its threads.
    bool Hung() const;
    // The report so far; complete after Finish.
    Report TakeReport();
    Progress CurrentProgress() const;

private:
    class Impl;
    Impl* impl_;  // leaked on purpose when the transform hangs: its threads still use it
};

struct ScenarioOptions {
    uint64_t frames = 100;                   // per stream and format (and per cycle)
    std::optional<double> durationSeconds;   // instead of frames: streaming time per cycle
    std::vector<DWORD> outputs;              // output streams to start; empty: all
    bool switchFormats = false;              // run every offered type of each stream in turn
    uint32_t shuffleSeed = 0;                // non-zero: a seeded order of the types instead
    unsigned cycles = 1;                     // start and stop everything this many times
    bool flushMidStream = false;             // flush each stream halfway through each format
    std::vector<TypeChoice> types;           // streams that run this type instead of their first
    // Time without progress that counts as a stall. Empty: 5 s times the build's slowness.
    std::optional<std::chrono::milliseconds> stallTimeout;
    ProgressCallback progress;
};

// The standard run: start, begin streaming, run every selected stream on its first type (or
// every type in turn), stop, end streaming, shut down; the report of it.
Report RunScenario(const ScenarioOptions& options, PipelineConfig config);

}  // namespace host
