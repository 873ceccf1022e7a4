// The pipeline driver: drives a transform over a virtual camera the way the camera pipeline does.
// What it sees goes to the contract checker (checker.h), the statistics (stats.h) and the
// observers (observer.h: the timeline is one).
//
// Threads: the caller's thread orchestrates; a control thread makes the stream-state and message
// calls (each bounded by a watchdog); the transform's events are read asynchronously
// (BeginGetEvent) one at a time on the platform's work queue, which answers the input-stream
// handshakes and collects output, through the pipeline model (events.h, answer.h, collector.h); each camera stream delivers on its own thread, and its samples
// come back to its pool on the work queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/pipeline/observer.h"
#include "host/camera/profile.h"
#include "host/contract/stats.h"
#include "host/cli/type_choice.h"
#include "host/camera/virtual_camera.h"
#include "platform/platform.h"

namespace host {

class Timeline;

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
    // Drawn by an observer of the run.
    Timeline* timeline = nullptr;
    // Compare the platform's live-object counts before and after (where the platform counts).
    bool checkLiveObjects = true;
    // Every sample must come out as it went in: payload, time, duration and the camera's
    // attributes. Off for a transform that processes frames.
    bool contentCheck = true;
    // Finish releases the transform without Shutdown, as a pipeline that lets go of it early
    // does. A pending BeginGetEvent would never leave such a transform, so its events are then
    // read by polling GetEvent(MF_EVENT_FLAG_NO_WAIT) on a thread of the driver, joined before
    // the release.
    bool releaseWithoutShutdown = false;
};

struct Progress {
    uint64_t framesOut = 0;
    double seconds = 0;
    std::vector<std::pair<DWORD, uint64_t>> outputs;  // samples out per output stream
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

    // Stops the started streams, ends streaming, shuts the transform down (unless the config
    // releases without Shutdown), releases it and checks for leaks. Idempotent; the destructor calls it.
    void Finish();

    // True once a call timed out: the transform was shut down (or abandoned) and the run is over.
    bool Broken() const;
    // True when a call never returned; the driver's state is then left alive for its threads.
    bool Hung() const;
    // True once a wait for quotas or for the drain ran into a stall, or announcements ran ahead of
    // samples: every later wait returns at once, so that a run ends at its first stall instead of
    // waiting one out in every step.
    bool Stalled() const;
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
    // Called on the caller's thread while the run waits, as often as every sample: the receiver
    // decides how often to show it.
    ProgressCallback progress;
    // Once set (by an interrupt), production stops and the run ends as at its normal end: what
    // is in flight drains, the streams stop, streaming ends.
    const std::atomic<bool>* stop = nullptr;
};

// The standard run: start, begin streaming, run every selected stream on its first type (or
// every type in turn), stop, end streaming, shut down; the report of it.
Report RunScenario(const ScenarioOptions& options, PipelineConfig config);

}  // namespace host
