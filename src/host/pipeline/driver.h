// The driver's inside, shared by its sources: driver.cpp (events, deliveries, control calls) and
// driver_setup.cpp (start, the stream layout, finish). Not for use outside the driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "host/pipeline/async_callback.h"
#include "host/contract/checker.h"
#include "host/os/os.h"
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
    // A work-queue thread: one event read by the asynchronous reader.
    void OnEventResult(IMFAsyncResult* result);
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
        std::shared_mutex gate;
        // Below: guarded by mutex_.
        bool running = false;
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
        // Below: guarded by mutex_.
        uint64_t seq = 0;
        uint64_t counted = 0;
        std::optional<uint64_t> quota;
        uint64_t answers = 0;  // METransformInputStreamStateChanged answered so far
        DeviceStreamState answered = DeviceStreamState_Stop;  // the state the last answer applied
        bool answerFailed = false;  // the last answer failed: the transform asks nothing more
    };

    struct Job {
        std::function<HRESULT()> fn;
        HRESULT hr = E_UNEXPECTED;
        bool done = false;
    };

    class EventReader;

    std::optional<HRESULT> Control(const std::string& what, std::function<HRESULT()> fn);
    void ControlLoop();
    bool StartReading();
    // The polling reader's thread: GetEvent(MF_EVENT_FLAG_NO_WAIT) until told to stop.
    void PollEvents();
    // Ends the polling reader; false when handling an event did not end within the bound.
    bool StopPolling();
    void HandleEvent(IMFMediaEvent* event);
    void EventsEnded();
    bool OnFrame(DWORD input, IMFSample* sample);
    void OnSampleReturned(DWORD input, IMFSample* sample);
    void WaitForCreatedEvents();
    // One METransformHaveOutput: booked, then answered by a ProcessOutput unless collected ahead.
    void CollectOutput();
    void CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                     Clock::time_point now);
    void AnswerInputChange(std::optional<UINT32> stream);
    HRESULT StreamingMessage(MFT_MESSAGE_TYPE message);
    // After a streaming message: until every custom stream the message moves has answered its last
    // step (the message returns before), bounded by the handshake time-out.
    void WaitForCustomSteps(const std::string& what, bool begin, const std::vector<uint64_t>& answersBefore);
    HRESULT Flush(const std::vector<OutputState*>& outputs, const std::string& what, std::function<HRESULT()> call);
    void CheckLayout();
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

    mutable std::mutex mutex_;  // guards checker_, stats_, the streams' guarded fields, the totals and report_
    std::condition_variable progress_;  // signalled on outputs, deliveries, returns, answers, created events and the reader's end
    ContractChecker checker_;
    Statistics stats_;
    uint64_t countedTotal_ = 0;
    // METransformHaveOutput events whose samples an earlier ProcessOutput already collected (it
    // asks every stream): each such event is answered without a call, which keeps the event queue
    // no longer than the samples in the transform.
    uint64_t collectedAhead_ = 0;
    bool eventsDone_ = false;
    Report report_;
    const std::chrono::milliseconds handshakeTimeout_;

    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> stalled_{false};  // a wait stalled or announcements ran ahead: later waits return at once
    std::atomic<bool> hung_{false};
    bool streaming_ = false;
    bool started_ok_ = false;
    bool shutDownEarly_ = false;  // shut down while streaming: Finish stops nothing
    bool finished_ = false;

    ComPtr<EventReader> reader_;
    std::thread poller_;
    std::atomic<bool> pollQuit_{false};
    std::thread controlThread_;
    std::mutex controlMutex_;  // guards controlJob_ and controlQuit_, and each job's result
    std::condition_variable controlChanged_;
    std::shared_ptr<Job> controlJob_;
    bool controlQuit_ = false;
};

// The asynchronous event reader: each callback ends one read, hands the event to the driver and
// begins the next, so events are handled one at a time in queue order. The transform's queue
// holds it while a read is pending, which may outlive the driver: Detach cuts it loose.
class Pipeline::Impl::EventReader final : public AsyncCallbackBase {
public:
    explicit EventReader(Impl* impl) : impl_(impl) {}

    // A platform work-queue thread.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        Impl* impl;
        {
            std::lock_guard lock(mutex_);
            impl = impl_;
            if (!impl) return S_OK;
            ++running_;
        }
        impl->OnEventResult(result);
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
        return S_OK;
    }
    // After this returns within the bound, no callback runs in the driver; false: one still does.
    bool Detach(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, bound, [&] { return running_ == 0; })) return false;
        impl_ = nullptr;
        return true;
    }

private:
    ~EventReader() override = default;
    std::mutex mutex_;  // guards impl_ and running_
    std::condition_variable idle_;
    Impl* impl_;
    unsigned running_ = 0;
};

// The build's slowness (sanitizers, Wine) applied to a bound.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);

}  // namespace host
