// The driver's inside, shared by its sources: driver.cpp (control thread, events, deliveries),
// driver_control.cpp (the control operations) and driver_setup.cpp (start, the stream layout,
// finish). Not for use outside the driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/contract/checker.h"
#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "host/pipeline/events.h"
#include "host/os/os.h"
#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"
#include "host/contract/stats.h"
#include "host/output/timeline_observer.h"

namespace host {

class Pipeline::Impl {
public:
    using Clock = std::chrono::steady_clock;

    explicit Impl(PipelineConfig config);
    ~Impl();

    HRESULT Start();
    HRESULT BeginStreaming() { return StreamingMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING); }
    HRESULT EndStreaming() { return StreamingMessage(MFT_MESSAGE_NOTIFY_END_STREAMING); }
    HRESULT SetOutputState(DWORD output, int typeIndex, DeviceStreamState state);
    HRESULT FlushOutput(DWORD output);
    HRESULT FlushAll();
    void SetQuota(DWORD input, uint64_t frames);
    void StopProducing();
    bool WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress);
    bool WaitForDrain(std::chrono::milliseconds stall);
    HRESULT ShutdownWhileStreaming();
    void Finish();
    Report TakeReport();
    Progress CurrentProgress() const;
    Progress ProgressLocked() const REQUIRES(mutex_);
    std::vector<DWORD> CustomInputs() const;
    bool Broken() const { return broken_.load(); }
    bool Hung() const { return hung_.load(); }
    bool Stalled() const { return stalled_.load(); }

    std::vector<Output> outputs_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<VirtualCamera> camera_;

private:
    struct OutputState {
        DWORD id = 0;
        DWORD input = 0;
        bool bound = false;
        // Shared: a delivery in flight; exclusive: the control thread changing `running`, so no
        // delivery straddles the start of a change.
        SharedMutex gate;
        bool running GUARDED_BY(gate) = false;
        // Below: guarded by Impl::mutex_ (which a nested struct cannot name).
        bool started = false;
        DeviceStreamState state = DeviceStreamState_Stop;
        int typeIndex = -1;
        size_t format = 0;  // the type running, as an index into the statistics' formats
        std::vector<IMFMediaType*> formatTypes;  // the type of each of those formats (outputs_ holds them)
    };

    struct InputState {
        DWORD id = 0;
        bool custom = false;
        bool hasTypes = false;  // offers a type the transform keeps (not only YUY2)
        std::string category;
        size_t index = 0;  // position in the profile
        OutputState* output = nullptr;  // fixed after Start
        // Below: guarded by Impl::mutex_.
        uint64_t seq = 0;
        uint64_t counted = 0;
        std::optional<uint64_t> quota;
    };

    struct Job {
        std::function<HRESULT()> fn;
        HRESULT hr = E_UNEXPECTED;
        bool done = false;
    };

    std::optional<HRESULT> Control(const std::string& what, std::function<HRESULT()> fn);
    void ControlLoop();
    bool StartReading();
    // Ends the polling reader; false when handling an event did not end within the bound.
    bool StopPolling();
    // Every event, on the reading thread (a work-queue thread, or the polling thread).
    bool HandleEvent(const model::PipelineEvent& event);
    // Reading ended with hr, found by `call`; a failure is one unless the transform shut down.
    void ReadingEnded(HRESULT hr, const char* call);
    void EventsEnded();
    // The model's answerer and collector on the transform, wired to the checker and the camera.
    void BuildModel();
    HRESULT ApplyAtCamera(DWORD input, IMFMediaType* type, DeviceStreamState state);
    void Answered(const InputChangeAnswer& answer, Clock::time_point begin, Clock::time_point end);
    std::vector<DWORD> StreamsToCollect(std::vector<uint64_t>* staleMarks);
    void Collected(const model::Collector::Call& call);
    bool OnFrame(DWORD input, IMFSample* sample);
    // The delivery itself; a bound input's caller holds its output's gate, shared, throughout.
    bool Deliver(InputState* in, OutputState* out, bool running, IMFSample* sample,
                 std::optional<SampleContent> content);
    void OnSampleReturned(DWORD input, IMFSample* sample);
    void WaitForCreatedEvents();
    // The drain's wait, with draining_ set so that the last due sample wakes it.
    bool DrainLocked(MutexLock& lock, std::chrono::milliseconds stall) REQUIRES(mutex_);
    void CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                     Clock::time_point now);
    HRESULT StreamingMessage(MFT_MESSAGE_TYPE message);
    // After a streaming message: until every custom stream the message moves has answered its last
    // step (the message returns before), bounded by the handshake time-out.
    void WaitForCustomSteps(const std::string& what, bool begin, const std::map<DWORD, uint64_t>& answersBefore);
    HRESULT Flush(const std::vector<OutputState*>& outputs, const std::string& what, std::function<HRESULT()> call);
    void CheckLayout();
    void SetupError(std::string what) EXCLUDES(mutex_);
    void CheckLeaks();
    void AddViolation(ViolationKind kind, std::string detail);
    void AddFailure(const std::string& call, HRESULT hr, bool violation = true);
    void Called(ObservedCall call);
    InputState* FindInput(DWORD id) const;
    OutputState* FindOutputState(DWORD id) const;

    PipelineConfig config_;
    // The timeline's observer when there is a timeline; observers_: it and the caller's.
    std::optional<TimelineObserver> timelineObserver_;
    std::vector<PipelineObserver*> observers_;
    Clock::time_point started_;
    os::LiveCounts liveBefore_;

    ComPtr<IMFMediaEventGenerator> generator_;
    ComPtr<IMFShutdown> shutdown_;
    std::vector<std::unique_ptr<OutputState>> outputStates_;
    std::vector<std::unique_ptr<InputState>> inputStates_;

    // Also guards the streams' fields marked so above (the analysis cannot name it from there).
    mutable Mutex mutex_;
    // Signalled when what a wait looks for may have changed: a quota reached, an answer, a created
    // event, the reader's end, and the last due sample while a drain waits. Not per frame: the
    // quota and stall waits look again on their own every 100 ms.
    CondVar progress_;
    ContractChecker checker_ GUARDED_BY(mutex_);
    Statistics stats_ GUARDED_BY(mutex_);
    uint64_t countedTotal_ GUARDED_BY(mutex_) = 0;
    bool eventsDone_ GUARDED_BY(mutex_) = false;
    bool draining_ GUARDED_BY(mutex_) = false;  // a drain waits for the last due sample
    Report report_ GUARDED_BY(mutex_);
    const std::chrono::milliseconds handshakeTimeout_;

    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> stalled_{false};  // a wait stalled or announcements ran ahead: later waits return at once
    std::atomic<bool> hung_{false};
    bool streaming_ = false;
    bool started_ok_ = false;
    bool shutDownEarly_ = false;  // shut down while streaming: Finish stops nothing
    bool finished_ = false;

    // The pipeline's answers and collection; made in Start, before the first read.
    std::unique_ptr<model::InputAnswerer> answerer_;
    std::unique_ptr<model::Collector> collector_;
    Clock::time_point collectAsked_;  // the reading thread's current ProcessOutput: when it asked
    ComPtr<model::AsyncEventReader> reader_;
    std::thread poller_;
    std::atomic<bool> pollQuit_{false};
    std::thread controlThread_;
    Mutex controlMutex_;  // also guards each job's result
    CondVar controlChanged_;
    std::shared_ptr<Job> controlJob_ GUARDED_BY(controlMutex_);
    bool controlQuit_ GUARDED_BY(controlMutex_) = false;
};

// The build's slowness (sanitizers, Wine) applied to a bound.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);

}  // namespace host
