/*
 * Drives a device transform between a virtual camera and a host, and checks what it does on the
 * way. Camera frames enter through OnFrame, get a record in outstanding_ and go to ProcessInput;
 * the event reader's callbacks collect them again and CheckOutput compares each with its record.
 * State changes, flushes and messages run on a control thread so that a call that blocks can be
 * timed. A generation number per output tells samples from before and after a change apart. Start
 * comes first and Finish last, since it releases the transform and then looks for leaks.
 * RunScenario plays a standard run through that interface.
 */
#include "host/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "host/async_callback.h"
#include "host/mftext.h"
#include "host/os.h"
#include "host/timeline.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Caps the detail texts kept per violation kind; AddViolationLocked goes on counting past it, so a
// stream that fails on every frame does not flood the report.
constexpr size_t kDetailsPerKind = 10;

// Stretches a default bound by the measured slowness: with a factor of 1.5, 2000 ms become 3000
// ms. A fraction of a millisecond is cut off.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(int64_t(double(base.count()) * os::SlownessFactor()));
}

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// Gives the key under which HandleEvent counts an event. MEUnknown is told apart by its extended
// type, and a type not listed keeps its number, so two such types never share a count.
std::string EventName(MediaEventType type, REFGUID extended) {
    switch (type) {
    case MEUnknown: return IsEqualGUID(extended, MEDeviceStreamCreated) ? "MEDeviceStreamCreated" : "MEUnknown";
    case MEError: return "MEError";
    case METransformHaveOutput: return "METransformHaveOutput";
    case METransformInputStreamStateChanged: return "METransformInputStreamStateChanged";
    default: return "event " + std::to_string(type);
    }
}

// Short form for call descriptions and the timeline; a value outside the four states gives "?"
// rather than failing.
const char* ShortState(DeviceStreamState s) {
    switch (s) {
    case DeviceStreamState_Stop: return "Stop";
    case DeviceStreamState_Pause: return "Pause";
    case DeviceStreamState_Run: return "Run";
    case DeviceStreamState_Disabled: return "Disabled";
    }
    return "?";
}

// Both hasTypes and the list of expected types in CheckLayout rest on this one test, so they agree
// on which types the transform leaves out.
bool IsYuy2(const TypeSpec& t) { return IsEqualGUID(t.subtype, MFVideoFormat_YUY2); }

}  // namespace

// A configured bound is taken as it is; only the default of 2000 ms is scaled to the machine.
std::chrono::milliseconds PipelineConfig::EffectiveHandshakeTimeout() const {
    return handshakeTimeout ? *handshakeTimeout : Scaled(std::chrono::milliseconds(2000));
}

// Count is no violation, so it shares the "?" of values outside the enumeration. The switch has no
// default, which lets a compiler point out a kind that was added without a name.
const char* ViolationName(ViolationKind kind) {
    switch (kind) {
    case ViolationKind::LostSample: return "lost sample";
    case ViolationKind::UnknownSample: return "unknown or repeated sample";
    case ViolationKind::WrongStream: return "sample on the wrong stream";
    case ViolationKind::OutOfOrder: return "sample out of order";
    case ViolationKind::StaleSample: return "sample from before a change or flush";
    case ViolationKind::MissingDiscontinuity: return "missing discontinuity";
    case ViolationKind::UnexpectedDiscontinuity: return "unexpected discontinuity";
    case ViolationKind::MissingTimestamp: return "sample without time stamp";
    case ViolationKind::KeptSample: return "dropped sample still referenced";
    case ViolationKind::WrongEventStream: return "event for the wrong stream";
    case ViolationKind::MissingStreamCreated: return "missing MEDeviceStreamCreated";
    case ViolationKind::StateMismatch: return "stream state differs";
    case ViolationKind::StreamLayout: return "streams or types differ from the source";
    case ViolationKind::HandshakeTimeout: return "handshake timeout";
    case ViolationKind::Stall: return "streaming stalled";
    case ViolationKind::CallFailed: return "call failed";
    case ViolationKind::ErrorEvent: return "MEError event";
    case ViolationKind::Leak: return "leak";
    case ViolationKind::Count: break;
    }
    return "?";
}

// Sums the counters, not the stored details: 25 lost samples add 25 here although ten of them have
// a text.
uint64_t Report::TotalViolations() const {
    uint64_t n = 0;
    for (uint64_t c : violationCounts) n += c;
    return n;
}

// ---- Impl ---------------------------------------------------------------------------------------

class Pipeline::Impl {
public:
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
    // The seconds run from the construction of the Impl, so they include the time Start took.
    Progress CurrentProgress() const {
        std::lock_guard lock(mutex_);
        return Progress{framesOutTotal_, std::chrono::duration<double>(Clock::now() - started_).count()};
    }
    // A work-queue thread: one event read by the asynchronous reader.
    void OnEventResult(IMFAsyncResult* result);
    std::vector<DWORD> CustomInputs() const;
    bool Broken() const { return broken_.load(); }
    bool Hung() const { return hung_.load(); }

    // Filled by CheckLayout and cleared by Finish; pointers into it are good in between. It also
    // holds the references that keep the raw pointers in OutputState::formatTypes alive.
    std::vector<Output> outputs_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<VirtualCamera> camera_;

private:
    // A sample delivered to a bound input and neither handed out nor released yet. No reference
    // is held: its return to the camera's pool is what tells that the transform let it go.
    struct Outstanding {
        DWORD input;
        // The output bound to the input at delivery. CheckOutput compares it with the output the
        // sample really came out of.
        DWORD output;
        // Numbered per input from 1, so 0 can stand for "none" in lastSeqOut and in OnFrame.
        uint64_t seq;
        // The output's gen at delivery; compared with staleBefore and pendingDiscontinuity when
        // the sample comes out.
        uint64_t gen;
        size_t format;     // index into the output's report.formats
        bool mustArrive;   // delivered into a running stream while streaming, no change or flush since
        bool afterChange;  // delivered once the last change or flush had returned
        bool atStop;       // still in the transform when a stop of its output began
        Clock::time_point in;
    };

    // The host's view of one output. Where both locks are needed, gate is taken before mutex_; the
    // delivery and control paths must keep that order or they can block each other.
    struct OutputState {
        DWORD id = 0;
        DWORD input = 0;
        bool bound = false;
        // Shared: a delivery in flight; exclusive: the control thread changing `running`, so no
        // delivery straddles the start of a change.
        std::shared_mutex gate;
        // Below: guarded by mutex_.
        bool running = false;
        // Set by the first state change and never cleared; CollectOutput asks just the outputs
        // that have it.
        bool started = false;
        // The state of the last change that succeeded, from which Flush works out `running` again.
        DeviceStreamState state = DeviceStreamState_Stop;
        // The last type applied, -1 before the first. A stop without a type leaves it as it was.
        int typeIndex = -1;
        uint64_t gen = 0;           // bumped when a change or flush begins
        uint64_t completedGen = 0;  // gen of the last change or flush that has returned
        // Samples with a gen below this were queued before the last successful change or flush and
        // must not come out any more.
        uint64_t staleBefore = 0;
        // The gen of the change whose first sample must carry a discontinuity. A flush does not
        // set it.
        std::optional<uint64_t> pendingDiscontinuity;
        uint64_t lastSeqOut = 0;
        // MEDeviceStreamCreated pairing, in order: changes under way, completed changes still owed
        // their event, and events that came before their change returned.
        unsigned changesUnderWay = 0;
        uint64_t createdOwed = 0;
        uint64_t createdEarly = 0;
        std::vector<std::string> owedBy;  // the changes owed an event, oldest first (for the report)
        uint64_t inTransform = 0;  // outstanding samples of this output (the queue depth as the host sees it)
        // Index of the report.formats entry that frames delivered now are counted under.
        size_t format = 0;
        std::vector<IMFMediaType*> formatTypes;  // the type of each of report.formats (outputs_ holds them)
        // The ends of the span over which TakeReport computes the frame rate.
        std::optional<Clock::time_point> firstOut, lastOut;
        OutputReport report;
    };

    struct InputState {
        DWORD id = 0;
        bool custom = false;
        bool hasTypes = false;  // offers a type the transform keeps (not only YUY2)
        std::string category;
        uint32_t track = 0;  // position in the profile: the timeline's track
        std::optional<UINT32> profileStreamId;
        OutputState* output = nullptr;  // fixed after Start
        // Below: guarded by mutex_.
        uint64_t seq = 0;
        // Frames counted toward the quota since the last SetQuota. Frames that arrive while the
        // bound output is not running are left out.
        uint64_t counted = 0;
        // Without a value the input delivers without limit and WaitForQuotas ignores it.
        std::optional<uint64_t> quota;
        uint64_t framesIn = 0;
        // Used for unbound inputs alone: samples for which ProcessInput has returned.
        uint64_t dropped = 0;
    };

    // One call for the control thread. It is shared between the caller and that thread, because a
    // caller whose wait ran out leaves while the call may still be running and will write its
    // result later.
    struct Job {
        std::function<HRESULT()> fn;
        HRESULT hr = E_UNEXPECTED;
        bool done = false;
    };

    class EventReader;

    std::optional<HRESULT> Control(const std::string& what, std::function<HRESULT()> fn);
    void ControlLoop();
    bool StartReading();
    void HandleEvent(IMFMediaEvent* event);
    void EventsEnded();
    bool OnFrame(DWORD input, IMFSample* sample);
    void OnSampleReturned(DWORD input, IMFSample* sample);
    // Takes a sample's record off the books; requires mutex_.
    void EraseLocked(std::unordered_map<IMFSample*, Outstanding>::iterator it);
    // Marks what an output has in the transform as no longer due (a change, flush or stop begins).
    void ReleaseDueLocked(OutputState* out, bool stopping);
    void CheckCreatedEvents();
    void CollectOutput();
    void CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                     Clock::time_point now);
    void AnswerInputChange(std::optional<UINT32> stream);
    void OnStreamCreated(std::optional<UINT32> stream);
    HRESULT StreamingMessage(MFT_MESSAGE_TYPE message);
    HRESULT Flush(const std::vector<OutputState*>& outputs, const std::string& what, std::function<HRESULT()> call);
    void CheckLayout();
    void AddViolation(ViolationKind kind, std::string detail);
    void AddFailure(const std::string& call, HRESULT hr, bool violation = true);
    void AddViolationLocked(ViolationKind kind, std::string detail);
    InputState* FindInput(DWORD id) const;
    OutputState* FindOutputState(DWORD id) const;
    Timeline* timeline() const { return config_.timeline; }

    PipelineConfig config_;
    Clock::time_point started_;
    os::LiveCounts liveBefore_;

    ComPtr<IMFMediaEventGenerator> generator_;
    ComPtr<IMFShutdown> shutdown_;
    // Held by pointer because an OutputState contains a mutex and is pointed to by its InputState,
    // so its address must stay put while the vector grows.
    std::vector<std::unique_ptr<OutputState>> outputStates_;
    std::vector<std::unique_ptr<InputState>> inputStates_;

    mutable std::mutex mutex_;  // guards outstanding_, the streams' guarded fields, the pending sets, the totals and report_
    std::condition_variable progress_;  // signalled on outputs, deliveries, returns, created events and the reader's end
    // Keyed by the sample's address, which can occur again when the pool reuses the object. A
    // record therefore has to go as soon as its sample comes out or returns.
    std::unordered_map<IMFSample*, Outstanding> outstanding_;
    // The inputs that the call under way may ask to change. An input state event for another input
    // is reported by AnswerInputChange.
    std::set<DWORD> pendingInputs_;
    uint64_t framesOutTotal_ = 0;
    // Never reset, unlike InputState::counted, so WaitForQuotas can tell movement from it even
    // across a new quota.
    uint64_t countedTotal_ = 0;
    // Must equal the number of records with mustArrive, since WaitForDrain waits for zero. Code
    // that clears the flag counts down with it.
    uint64_t due_ = 0;  // outstanding samples with mustArrive
    // METransformHaveOutput events whose samples an earlier ProcessOutput already collected (it
    // asks every stream): each such event is answered without a call, which keeps the event queue
    // no longer than the samples in the transform.
    uint64_t collectedAhead_ = 0;
    bool gateOpen_ = false;  // between a successful begin and the start of end streaming
    // No further event will be read, so waiting for one is pointless.
    bool eventsDone_ = false;
    Report report_;
    // Initialised from config_, which is declared further up and therefore already built.
    const std::chrono::milliseconds handshakeTimeout_;

    // Whoever turns this from false to true makes the one Shutdown call. From then on
    // MF_E_SHUTDOWN from the transform is an expected answer.
    std::atomic<bool> shuttingDown_{false};
    // A control call overran its bound. New changes, flushes and messages are refused and the
    // waits give up.
    std::atomic<bool> broken_{false};
    // A call or an event callback is still inside the transform after every bound has passed, so
    // nothing it might touch may be released.
    std::atomic<bool> hung_{false};
    bool streaming_ = false;
    bool started_ok_ = false;
    bool shutDownEarly_ = false;  // shut down while streaming: Finish stops nothing
    bool finished_ = false;

    ComPtr<EventReader> reader_;
    std::thread controlThread_;
    std::mutex controlMutex_;  // guards controlJob_ and controlQuit_, and each job's result
    std::condition_variable controlChanged_;
    // A single slot, not a queue: a second Control call made before the first is picked up would
    // replace it. Control calls have to come one at a time.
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
            // Reading impl_ and raising running_ under one lock leaves Detach two cases: it sees
            // this callback and waits, or the callback sees null and leaves.
            std::lock_guard lock(mutex_);
            impl = impl_;
            if (!impl) return S_OK;
            // A count rather than a flag, because the read begun inside OnEventResult can call
            // back on another thread before this callback has returned.
            ++running_;
        }
        // Runs without the lock, as handling an event can take long and the next callback needs
        // the lock to get in.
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
        // Waiting and clearing impl_ happen under the same lock, so no callback can slip in
        // between. On a timeout impl_ stays set, since a callback is still using it.
        if (!idle_.wait_for(lock, bound, [&] { return running_ == 0; })) return false;
        impl_ = nullptr;
        return true;
    }

private:
    // Private, so the object can end only through its reference count; the platform may hold a
    // reference longer than the driver does.
    ~EventReader() override = default;
    std::mutex mutex_;  // guards impl_ and running_
    std::condition_variable idle_;
    Impl* impl_;
    unsigned running_ = 0;
};

Pipeline::Impl::Impl(PipelineConfig config)
    : config_(std::move(config)),
      started_(Clock::now()),
      handshakeTimeout_(config_.EffectiveHandshakeTimeout()) {
    report_.module = config_.moduleDescription;
    report_.profile = config_.profile.name;
    // The baseline is taken before the transform and the camera exist. Finish compares against it
    // once both are gone.
    if (config_.checkLiveObjects) liveBefore_ = os::CountLiveObjects();
    // Started last, because the loop uses the mutex and the condition variable of this object at
    // once.
    controlThread_ = std::thread([this] { ControlLoop(); });
}

Pipeline::Impl::~Impl() {
    // Finish may still send calls to the control thread, so the thread is told to quit only
    // afterwards.
    Finish();
    {
        std::lock_guard lock(controlMutex_);
        controlQuit_ = true;
    }
    controlChanged_.notify_all();
    if (controlThread_.joinable()) controlThread_.join();
}

// Requires mutex_. The observer is called with that lock held, so it must not call back into
// anything that takes it, such as CurrentProgress.
void Pipeline::Impl::AddViolationLocked(ViolationKind kind, std::string detail) {
    const size_t k = size_t(kind);
    if (config_.observer) config_.observer->OnViolation({kind, detail});
    // The old count decides: the tenth violation of a kind sees 9 and is stored, the eleventh sees
    // 10 and is just counted.
    if (report_.violationCounts[k]++ < kDetailsPerKind) report_.violations.push_back({kind, std::move(detail)});
}

void Pipeline::Impl::AddViolation(ViolationKind kind, std::string detail) {
    std::lock_guard lock(mutex_);
    AddViolationLocked(kind, std::move(detail));
}

// Takes mutex_ itself, so the caller must not hold it. With `violation` false the call is listed
// without counting against the transform, as for MF_E_SHUTDOWN after a shutdown.
void Pipeline::Impl::AddFailure(const std::string& call, HRESULT hr, bool violation) {
    FailedCall failure{call, hr};
    {
        std::lock_guard lock(mutex_);
        report_.failedCalls.push_back(failure);
    }
    if (config_.observer) config_.observer->OnCallFailed(failure);
    if (violation) AddViolation(ViolationKind::CallFailed, call + " returned " + HrText(hr));
}

// Needs no lock: inputStates_ is complete before the sinks and the event reader are set up and
// does not change afterwards. An unknown identifier gives null.
Pipeline::Impl::InputState* Pipeline::Impl::FindInput(DWORD id) const {
    for (const auto& in : inputStates_)
        if (in->id == id) return in.get();
    return nullptr;
}

Pipeline::Impl::OutputState* Pipeline::Impl::FindOutputState(DWORD id) const {
    for (const auto& out : outputStates_)
        if (out->id == id) return out.get();
    return nullptr;
}

// ---- Control thread -----------------------------------------------------------------------------

void Pipeline::Impl::ControlLoop() {
    std::unique_lock lock(controlMutex_);
    for (;;) {
        // Caller and worker share this condition variable, one waiting for a job and the other for
        // its end, hence notify_all throughout.
        controlChanged_.wait(lock, [&] { return controlQuit_ || controlJob_; });
        if (controlJob_) {
            std::shared_ptr<Job> job = std::move(controlJob_);
            controlJob_.reset();
            // The call runs without the lock. Otherwise Control could not wake from its timed wait
            // while the transform blocks.
            lock.unlock();
            HRESULT hr = job->fn();
            lock.lock();
            job->hr = hr;
            job->done = true;
            controlChanged_.notify_all();
            continue;
        }
        // Reached with no job waiting, so a job handed over before the quit flag still runs.
        return;
    }
}

// Runs `fn` on the control thread and waits for it in two stages. If the first bound passes, the
// run is marked broken and the transform is shut down to release the call; if the second passes
// too, the run is hung and the result is empty. With a bound of 2000 ms the caller is back after
// about 4 seconds at most. A result that arrives in the second stage is returned, but broken_
// stays set.
std::optional<HRESULT> Pipeline::Impl::Control(const std::string& what, std::function<HRESULT()> fn) {
    if (hung_) return std::nullopt;
    auto job = std::make_shared<Job>();
    // The job owns the closure, so the references it captured live as long as the call, even when
    // the caller has given up.
    job->fn = std::move(fn);
    std::unique_lock lock(controlMutex_);
    controlJob_ = job;
    controlChanged_.notify_all();
    if (controlChanged_.wait_for(lock, handshakeTimeout_, [&] { return job->done; })) return job->hr;
    // The control thread needs this lock to post a late result, and AddViolation calls the
    // observer, which may take its time.
    lock.unlock();

    AddViolation(ViolationKind::HandshakeTimeout,
                 what + " did not return within " + std::to_string(handshakeTimeout_.count()) + " ms");
    broken_ = true;
    // Shutting the transform down ends a handshake wait; on its own thread, as it may block too.
    if (!shuttingDown_.exchange(true) && shutdown_)
        std::thread([s = shutdown_] { s->Shutdown(); }).detach();
    lock.lock();
    if (controlChanged_.wait_for(lock, handshakeTimeout_, [&] { return job->done; })) return job->hr;
    hung_ = true;
    return std::nullopt;
}

// ---- Start --------------------------------------------------------------------------------------

HRESULT Pipeline::Impl::Start() {
    // Builds the pipeline in an order that matters: transform, camera, input list, sinks and event
    // reader must stand before InitializeTransform, because frames and events may come from then
    // on. A failure is described in setupError and returned; the caller still runs Finish to take
    // down what exists.
    if (!config_.createTransform) {
        report_.setupError = "no transform to drive";
        return E_INVALIDARG;
    }
    HRESULT hr = config_.createTransform(transform_.ReleaseAndGetAddressOf());
    // Success without an object counts as a failure too and is returned as E_POINTER.
    if (FAILED(hr) || !transform_) {
        report_.setupError = "creating the transform failed with " + HrText(hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Both interfaces are indispensable: without events no output is collected, and without
    // IMFShutdown a blocked call could not be ended.
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, generator_.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr)) hr = transform_->QueryInterface(IID_IMFShutdown, shutdown_.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        report_.setupError = "the transform does not expose IMFMediaEventGenerator and IMFShutdown (" + HrText(hr) + ")";
        return hr;
    }
    hr = VirtualCamera::Create(config_.profile, camera_.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        report_.setupError = "creating the virtual camera failed with " + HrText(hr);
        return hr;
    }
    camera_->SetPacing(config_.fps);

    for (const auto& desc : config_.profile.streams) {
        auto in = std::make_unique<InputState>();
        in->id = desc.id;
        // Read before the push_back, so the first stream gets track 0.
        in->track = uint32_t(inputStates_.size());
        in->profileStreamId = desc.streamIdAttribute;
        in->custom = desc.IsCustom();
        in->category = desc.categoryName;
        in->hasTypes = std::any_of(desc.types.begin(), desc.types.end(), [](const TypeSpec& t) { return !IsYuy2(t); });
        inputStates_.push_back(std::move(in));
    }

    ComPtr<IMFAttributes> attributes;
    {
        os::FaultSuspend suspend;
        hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 2);
        // The transform reaches the camera through this attribute. The cast selects the camera's
        // IKsControl interface as the pointer to store.
        if (SUCCEEDED(hr)) hr = attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                                       static_cast<IKsControl*>(camera_.Get()));
        if (SUCCEEDED(hr) && !config_.profile.symbolicLink.empty()) {
            const std::string& link = config_.profile.symbolicLink;
            // With a length of -1 the count includes the terminating null: a link of 3 ASCII
            // letters gives 4. On failure n is 0 and the buffer below is a single null, an empty
            // string.
            int n = MultiByteToWideChar(CP_UTF8, 0, link.c_str(), -1, nullptr, 0);
            std::vector<WCHAR> wide(size_t(n > 0 ? n : 1), 0);
            if (n > 0) MultiByteToWideChar(CP_UTF8, 0, link.c_str(), -1, wide.data(), n);
            hr = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, wide.data());
        }
    }
    if (FAILED(hr)) {
        report_.setupError = "building the pipeline's attribute store failed with " + HrText(hr);
        return hr;
    }

    // Deliveries may start as soon as the transform starts a stream, custom streams included.
    camera_->SetFrameSink([this](DWORD stream, IMFSample* sample) { return OnFrame(stream, sample); });
    camera_->SetReturnSink([this](DWORD stream, IMFSample* sample) { OnSampleReturned(stream, sample); });
    // The reader must run before the first control call, since a call that waits for its event to
    // be answered would otherwise wait in vain.
    if (!StartReading()) {
        report_.setupError = "reading the transform's events failed";
        return E_FAIL;
    }

    const auto t0 = Clock::now();
    // The closure holds its own references to the transform and the attributes, as the call may go
    // on after Start has returned.
    auto result = Control("InitializeTransform",
                          [t = transform_, attributes] { return t->InitializeTransform(attributes.Get()); });
    if (!result) {
        report_.setupError = "InitializeTransform did not return";
        return E_ABORT;
    }
    if (FAILED(*result)) {
        // Not counted as a violation: setupError already says why the run did not begin.
        AddFailure("InitializeTransform", *result, false);
        report_.setupError = "the transform failed to initialize: InitializeTransform returned " + HrText(*result);
        return *result;
    }
    if (timeline()) timeline()->Span("InitializeTransform", "setup", Timeline::kControlTrack, t0, Clock::now());

    // Differences in the layout are recorded but do not fail Start, so streaming is still tested
    // on the outputs that exist.
    CheckLayout();
    started_ok_ = true;
    if (timeline()) {
        timeline()->NameTrack(Timeline::kControlTrack, "control thread");
        timeline()->NameTrack(Timeline::kEventTrack, "event reader");
        for (const auto& in : inputStates_)
            timeline()->NameTrack(Timeline::InputTrack(in->track), "input " + std::to_string(in->id) + " (" + in->category +
                                                                       ") delivery");
        for (const auto& out : outputStates_)
            timeline()->NameTrack(Timeline::OutputTrack(out->id),
                                  "output " + std::to_string(out->id) + " (" + out->report.category + ") out");
    }
    return S_OK;
}

// What the transform must build from the camera: one input per source stream, one output per
// ordinary stream with a type it keeps, each carrying the source's types without YUY2, in order.
void Pipeline::Impl::CheckLayout() {
    const auto& profile = config_.profile;
    // The order of this list is the order the outputs must have. A source with one ordinary
    // stream, one custom stream and one stream offering just YUY2 calls for 3 inputs and 1 output.
    std::vector<const StreamSpec*> expected;
    for (const auto& s : profile.streams) {
        const InputState* in = FindInput(s.id);
        if (!in->custom && in->hasTypes) expected.push_back(&s);
    }

    DWORD inputs = 0, outputs = 0;
    HRESULT hr = transform_->GetStreamCount(&inputs, &outputs);
    if (FAILED(hr)) {
        AddFailure("GetStreamCount", hr);
        return;
    }
    if (inputs != profile.streams.size() || outputs != expected.size())
        AddViolation(ViolationKind::StreamLayout, "GetStreamCount reports " + std::to_string(inputs) + " inputs and " +
                                                      std::to_string(outputs) + " outputs; the source calls for " +
                                                      std::to_string(profile.streams.size()) + " and " +
                                                      std::to_string(expected.size()));
    // Sized by what the transform reported, so a wrong count is noted above and the identifiers
    // are still read.
    std::vector<DWORD> inputIds(inputs), outputIds(outputs);
    hr = transform_->GetStreamIDs(inputs, inputIds.data(), outputs, outputIds.data());
    // With no streams at all there are no identifiers to fetch, and a failure is ignored.
    if (FAILED(hr) && (inputs || outputs)) {
        AddFailure("GetStreamIDs", hr);
        return;
    }
    for (size_t i = 0; i < inputIds.size() && i < profile.streams.size(); ++i)
        if (inputIds[i] != profile.streams[i].id)
            AddViolation(ViolationKind::StreamLayout, "input stream " + std::to_string(i) + " has identifier " +
                                                          std::to_string(inputIds[i]) + ", the source stream " +
                                                          std::to_string(profile.streams[i].id));

    // Optional: if the transform lacks this interface the pointer stays null and the binding check
    // below is skipped.
    ComPtr<IMFSampleAllocatorControl> allocatorControl;
    transform_->QueryInterface(IID_IMFSampleAllocatorControl, allocatorControl.ReleaseAndGetVoidAddressOf());

    for (size_t k = 0; k < outputIds.size(); ++k) {
        const DWORD id = outputIds[k];
        // Output identifiers are expected to count up from 0. One that does not is reported and
        // then used as it is.
        if (id != k)
            AddViolation(ViolationKind::StreamLayout,
                         "output stream " + std::to_string(k) + " has identifier " + std::to_string(id));
        auto state = std::make_unique<OutputState>();
        state->id = id;
        Output out;
        out.id = id;
        // Null for an output beyond those the source calls for. It stays unbound and its types are
        // listed but compared with nothing.
        const StreamSpec* desc = k < expected.size() ? expected[k] : nullptr;
        if (desc) {
            state->input = desc->id;
            state->bound = true;
            out.input = desc->id;
            out.category = desc->categoryName;
            // This pointer remains good after the move into outputStates_, because the object
            // itself does not move.
            FindInput(desc->id)->output = state.get();
        }
        if (allocatorControl && desc) {
            DWORD boundInput = 0;
            MFSampleAllocatorUsage usage{};
            if (SUCCEEDED(allocatorControl->GetAllocatorUsage(id, &boundInput, &usage)) && boundInput != desc->id)
                AddViolation(ViolationKind::StreamLayout, "output stream " + std::to_string(id) + " reports input " +
                                                              std::to_string(boundInput) + ", expected " +
                                                              std::to_string(desc->id));
        }
        // Available types, in order, against the source's.
        for (DWORD index = 0;; ++index) {
            ComPtr<IMFMediaType> type;
            hr = transform_->GetOutputAvailableType(id, index, type.ReleaseAndGetAddressOf());
            // The regular end of the list. Any other failure is recorded and ends it as well, or
            // the loop would not stop.
            if (hr == MF_E_NO_MORE_TYPES) break;
            if (FAILED(hr)) {
                AddFailure("GetOutputAvailableType(" + std::to_string(id) + ", " + std::to_string(index) + ")", hr);
                break;
            }
            out.types.push_back(type);
        }
        if (desc) {
            std::vector<const TypeSpec*> kept;
            for (const auto& t : desc->types)
                if (!IsYuy2(t)) kept.push_back(&t);
            bool same = kept.size() == out.types.size();
            for (size_t i = 0; same && i < kept.size(); ++i) {
                GUID subtype = GUID_NULL;
                UINT64 size = 0, rate = 0;
                IMFMediaType* t = out.types[i].Get();
                // Size and rate are packed with the first number in the upper 32 bits: 640x480 is
                // 640 << 32 | 480 = 2748779069920, and 30/1 is 30 << 32 | 1 = 128849018881. The
                // first difference ends the comparison.
                same = SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &subtype)) && IsEqualGUID(subtype, kept[i]->subtype) &&
                       SUCCEEDED(t->GetUINT64(MF_MT_FRAME_SIZE, &size)) &&
                       size == (UINT64(kept[i]->width) << 32 | kept[i]->height) &&
                       SUCCEEDED(t->GetUINT64(MF_MT_FRAME_RATE, &rate)) &&
                       rate == (UINT64(kept[i]->fpsNumerator) << 32 | kept[i]->fpsDenominator);
            }
            if (!same)
                AddViolation(ViolationKind::StreamLayout,
                             "output stream " + std::to_string(id) + " offers " + std::to_string(out.types.size()) +
                                 " types that are not the source stream's " + std::to_string(kept.size()) +
                                 " types without YUY2, in order");
            ComPtr<IMFAttributes> attrs;
            GUID category = GUID_NULL;
            hr = transform_->GetOutputStreamAttributes(id, attrs.ReleaseAndGetAddressOf());
            if (FAILED(hr))
                AddFailure("GetOutputStreamAttributes(" + std::to_string(id) + ")", hr);
            else if (FAILED(attrs->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category)) ||
                     !IsEqualGUID(category, desc->category))
                AddViolation(ViolationKind::StreamLayout,
                             "output stream " + std::to_string(id) + " does not carry its source stream's category");
        }
        state->report.output = id;
        state->report.input = state->input;
        if (desc) state->report.profileStreamId = desc->streamIdAttribute;
        state->report.category = out.category;
        outputStates_.push_back(std::move(state));
        outputs_.push_back(std::move(out));
    }
}

// ---- Events -------------------------------------------------------------------------------------

bool Pipeline::Impl::StartReading() {
    // Attach takes over the reference that `new` gives, without adding one.
    reader_.Attach(new EventReader(this));
    const HRESULT hr = generator_->BeginGetEvent(reader_.Get(), nullptr);
    if (FAILED(hr)) {
        AddFailure("BeginGetEvent", hr);
        // Marks the reading as over, so that CheckCreatedEvents does not wait for events nobody
        // reads.
        EventsEnded();
        return false;
    }
    return true;
}

void Pipeline::Impl::EventsEnded() {
    {
        std::lock_guard lock(mutex_);
        eventsDone_ = true;
    }
    progress_.notify_all();
}

// Ends one read and begins the next after the event is handled. With one read pending at a time,
// events are handled in queue order and HandleEvent never runs twice at once. When a read fails
// none follows, and EventsEnded tells the waiting thread.
void Pipeline::Impl::OnEventResult(IMFAsyncResult* result) {
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = generator_->EndGetEvent(result, event.GetAddressOf());
    if (FAILED(hr)) {
        // After a shutdown this error is how the queue ends, so it is no failure. At any other
        // time it is recorded.
        if (!(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure("EndGetEvent", hr);
        EventsEnded();
        return;
    }
    HandleEvent(event.Get());
    // Lets go of the event before the next read can call back on another thread.
    event.Reset();
    hr = generator_->BeginGetEvent(reader_.Get(), nullptr);
    if (FAILED(hr)) {
        if (!(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure("BeginGetEvent", hr);
        EventsEnded();
    }
}

// Counts the event, shows it to the observer and passes it on by type. Results of the getters are
// not checked, as the values set here stand when one fails.
void Pipeline::Impl::HandleEvent(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    GUID extended = GUID_NULL;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetExtendedType(&extended);
    event->GetStatus(&status);
    std::optional<UINT32> stream;
    UINT32 value = 0;
    // Events without this attribute leave `stream` empty. The handlers that need an identifier
    // report that themselves.
    if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &value))) stream = value;
    {
        std::lock_guard lock(mutex_);
        ++report_.events[EventName(type, extended)];
    }
    if (config_.observer) config_.observer->OnEvent(type, extended, status, stream);

    if (type == METransformInputStreamStateChanged) {
        AnswerInputChange(stream);
    } else if (type == METransformHaveOutput) {
        // The stream named in the event is not used: CollectOutput asks every started output in
        // one call.
        CollectOutput();
    } else if (type == MEUnknown && IsEqualGUID(extended, MEDeviceStreamCreated)) {
        OnStreamCreated(stream);
    } else if (type == MEError) {
        {
            std::lock_guard lock(mutex_);
            report_.errorEvents.push_back(status);
        }
        AddViolation(ViolationKind::ErrorEvent, "MEError with status " + HrText(status));
    }
}

// The reader's half of a state change. While the control thread sits in a call, the transform
// raises this event; here its wish is read, carried out on the camera and confirmed. This must not
// go through the control thread, which may be the one waiting for the answer.
void Pipeline::Impl::AnswerInputChange(std::optional<UINT32> stream) {
    if (!stream) {
        AddViolation(ViolationKind::WrongEventStream, "METransformInputStreamStateChanged without a stream identifier");
        return;
    }
    const DWORD id = *stream;
    {
        std::lock_guard lock(mutex_);
        // An unexpected event is reported but still answered, so the transform is not left
        // waiting.
        if (!pendingInputs_.count(id))
            AddViolationLocked(ViolationKind::WrongEventStream, "METransformInputStreamStateChanged for input " +
                                                                    std::to_string(id) + ", which no change concerns");
    }
    const auto t0 = Clock::now();
    DeviceStreamState state = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    HRESULT hr = transform_->GetInputStreamPreferredState(id, &state, type.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        AddFailure("GetInputStreamPreferredState(" + std::to_string(id) + ")", hr);
        return;
    }
    // Apply the type and state on the source stream, then tell the transform how that went.
    HRESULT applied = camera_->SetOutputStreamState(id, type.Get(), state, 0);
    if (FAILED(applied))
        AddFailure("the source stream " + std::to_string(id) + " rejecting the preferred " +
                       std::string(ShortState(state)) + " " + MediaTypeSummary(type.Get()),
                   applied);
    // The camera's result goes along as the last argument, so the transform hears of a refusal as
    // well as of a success.
    hr = transform_->SetInputStreamState(id, type.Get(), state, DWORD(applied));
    if (FAILED(hr)) AddFailure("SetInputStreamState(" + std::to_string(id) + ")", hr);
    const auto t1 = Clock::now();
    {
        std::lock_guard lock(mutex_);
        report_.answerNs.push_back(Nanos(t1 - t0));
    }
    if (timeline())
        timeline()->Span("answer input " + std::to_string(id), "handshake", Timeline::kEventTrack, t0, t1,
                         {{"state", ShortState(state)}, {"type", MediaTypeSummary(type.Get())}});
}

// Pairs the event with the oldest change of its output that has not had one, however late it
// comes; an event that no change of its output can explain is a violation.
void Pipeline::Impl::OnStreamCreated(std::optional<UINT32> stream) {
    std::lock_guard lock(mutex_);
    OutputState* out = stream ? FindOutputState(*stream) : nullptr;
    if (!out) {
        AddViolationLocked(ViolationKind::WrongEventStream,
                           stream ? "MEDeviceStreamCreated for output " + std::to_string(*stream) +
                                        ", which the transform does not have"
                                  : "MEDeviceStreamCreated without a stream identifier");
        return;
    }
    // A completed change still owed its event comes first. The names in owedBy are in the same
    // order, so the oldest goes.
    if (out->createdOwed > 0) {
        --out->createdOwed;
        if (!out->owedBy.empty()) out->owedBy.erase(out->owedBy.begin());
    } else if (out->changesUnderWay > out->createdEarly) {
        // The event came ahead of its change's return, and SetOutputState settles it then. With
        // one change under way the first early event is accepted; a second finds 1 > 1 false and
        // is a violation.
        ++out->createdEarly;
    } else {
        AddViolationLocked(ViolationKind::WrongEventStream, "MEDeviceStreamCreated for output " +
                                                                std::to_string(*stream) + ", which no change concerns");
        return;
    }
    // Wakes CheckCreatedEvents, which may be waiting for this last event.
    progress_.notify_all();
}

// Fetches the samples ready on every started output in one ProcessOutput call, checks each and
// releases it. Runs on the event reader's thread.
void Pipeline::Impl::CollectOutput() {
    std::vector<MFT_OUTPUT_DATA_BUFFER> buffers;
    // Per stream asked for, staleBefore as it stood before the call: what was stale then stays stale.
    std::vector<std::pair<DWORD, uint64_t>> asked;
    {
        std::lock_guard lock(mutex_);
        if (collectedAhead_ > 0) {
            // If three events are queued and the call for the first collects three samples, the
            // count becomes 2 and the next two events end here.
            --collectedAhead_;
            return;
        }
        for (const auto& out : outputStates_) {
            if (!out->started) continue;
            // The sample pointer is null on the way in: the transform hands out the very objects
            // it was given.
            buffers.push_back(MFT_OUTPUT_DATA_BUFFER{out->id, nullptr, 0, nullptr});
            asked.emplace_back(out->id, out->staleBefore);
        }
    }
    if (buffers.empty()) return;
    DWORD status = 0;
    const auto t0 = Clock::now();
    HRESULT hr = transform_->ProcessOutput(0, DWORD(buffers.size()), buffers.data(), &status);
    const auto now = Clock::now();
    // The buffers are gone through even after a failure, since whatever they hold must still be
    // released.
    if (FAILED(hr)) AddFailure("ProcessOutput", hr, !(shuttingDown_ && hr == MF_E_SHUTDOWN));
    uint64_t collected = 0;
    for (auto& b : buffers) {
        if (b.pEvents) b.pEvents->Release();
        if (b.pSample) {
            ++collected;
            uint64_t stale = 0;
            for (const auto& [id, before] : asked)
                if (id == b.dwStreamID) stale = before;
            if (config_.observer) {
                // Looked up before CheckOutput, which removes the record. The pointer is borrowed;
                // outputs_ holds the reference.
                IMFMediaType* type = nullptr;  // the type the sample was delivered under, while it is on the books
                {
                    std::lock_guard lock(mutex_);
                    const OutputState* out = FindOutputState(b.dwStreamID);
                    auto it = outstanding_.find(b.pSample);
                    if (out && it != outstanding_.end() && it->second.format < out->formatTypes.size())
                        type = out->formatTypes[it->second.format];
                }
                config_.observer->OnOutputSample(b.dwStreamID, b.pSample, type);
            }
            // Must come before the Release below. That may send the sample home, and
            // OnSampleReturned would count a sample still on the books as dropped.
            CheckOutput(b.dwStreamID, b.pSample, stale, t0, now);
            b.pSample->Release();
        }
    }
    // One sample belongs to the event being handled; the others answer events still in the queue.
    if (collected > 1) {
        std::lock_guard lock(mutex_);
        collectedAhead_ += collected - 1;
    }
}

void Pipeline::Impl::EraseLocked(std::unordered_map<IMFSample*, Outstanding>::iterator it) {
    // Keeps due_ in step with the flags; this is where a sample that came out stops holding up
    // WaitForDrain.
    if (it->second.mustArrive) --due_;
    // Counts down at the output the sample was delivered for, even if it came out elsewhere. The
    // test for zero keeps the unsigned count from wrapping.
    if (OutputState* out = FindOutputState(it->second.output); out && out->inTransform) --out->inTransform;
    outstanding_.erase(it);
}

// Requires mutex_. The records stay, so a sample that still comes out is recognised; its return
// without coming out is merely no loss any more. With `stopping`, OnSampleReturned counts it under
// inFlightAtStop instead of dropped.
void Pipeline::Impl::ReleaseDueLocked(OutputState* out, bool stopping) {
    for (auto& [sample, rec] : outstanding_) {
        if (rec.output != out->id) continue;
        if (rec.mustArrive) {
            rec.mustArrive = false;
            --due_;
        }
        if (stopping) rec.atStop = true;
    }
}

// Compares a sample that came out with its delivery record: output, order, age, discontinuity mark
// and time stamp. Except for an unknown sample the checks do not exclude each other, so one sample
// can give several violations and still counts as a frame out.
void Pipeline::Impl::CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                                 Clock::time_point now) {
    UINT32 disc = 0;
    // An absent attribute and a value of 0 both mean unmarked.
    const bool marked = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &disc)) && disc != 0;
    LONGLONG time = 0;
    const bool timed = SUCCEEDED(sample->GetSampleTime(&time));

    uint64_t seq = 0, depth = 0;
    int64_t latency = 0;
    DWORD input = 0;
    {
        std::lock_guard lock(mutex_);
        OutputState* out = FindOutputState(output);
        auto it = outstanding_.find(sample);
        // Without a record there is no number or delivery time, so the sample is reported and left
        // out of all counts. A sample handed out twice ends here the second time.
        if (!out || it == outstanding_.end()) {
            AddViolationLocked(ViolationKind::UnknownSample,
                               "output " + std::to_string(output) +
                                   " handed out a sample that is no object delivered and not yet handed out");
            return;
        }
        // A copy, because EraseLocked destroys the record while the checks below still need it.
        const Outstanding rec = it->second;
        EraseLocked(it);
        seq = rec.seq;
        input = rec.input;
        if (rec.output != output)
            AddViolationLocked(ViolationKind::WrongStream, "sample " + std::to_string(rec.seq) + " of input " +
                                                               std::to_string(rec.input) + " came out on output " +
                                                               std::to_string(output));
        // Numbers must rise but may have gaps, since a flush or change drops samples. After 5 and
        // 8 a 7 is reported, and lastSeqOut stays at 8.
        if (rec.seq <= out->lastSeqOut)
            AddViolationLocked(ViolationKind::OutOfOrder, "output " + std::to_string(output) + ": sample " +
                                                              std::to_string(rec.seq) + " after sample " +
                                                              std::to_string(out->lastSeqOut));
        else
            out->lastSeqOut = rec.seq;
        // After a change with gen 4 has succeeded, a sample of gen 3 is stale and one of gen 4 is
        // not. The limit is the one noted before ProcessOutput, so a change that completes during
        // the call does not condemn samples already handed out.
        if (rec.gen < staleBefore)
            AddViolationLocked(ViolationKind::StaleSample, "output " + std::to_string(output) + ": sample " +
                                                               std::to_string(rec.seq) +
                                                               " was queued before the last change or flush");
        if (out->pendingDiscontinuity && rec.gen >= *out->pendingDiscontinuity) {
            // A sample delivered while the change was under way may have left before the transform
            // made it; one delivered after the change returned is the first after it.
            if (marked) {
                out->pendingDiscontinuity.reset();
            } else if (rec.afterChange) {
                AddViolationLocked(ViolationKind::MissingDiscontinuity,
                                   "output " + std::to_string(output) + ": sample " + std::to_string(rec.seq) +
                                       " is the first after a change but carries no discontinuity");
                // Cleared after the report too, so one absent mark is reported once and not for
                // every sample that follows.
                out->pendingDiscontinuity.reset();
            }
        } else if (marked) {
            AddViolationLocked(ViolationKind::UnexpectedDiscontinuity,
                               "output " + std::to_string(output) + ": sample " + std::to_string(rec.seq));
        }
        if (!timed)
            AddViolationLocked(ViolationKind::MissingTimestamp,
                               "output " + std::to_string(output) + ": sample " + std::to_string(rec.seq));
        if (marked) ++out->report.discontinuities;
        // From the moment OnFrame received the frame to the return of ProcessOutput.
        latency = Nanos(now - rec.in);
        ++out->report.framesOut;
        out->report.latency.Record(latency);
        if (rec.format < out->report.formats.size()) {
            ++out->report.formats[rec.format].framesOut;
            out->report.formats[rec.format].latency.Record(latency);
        }
        if (!out->firstOut) out->firstOut = now;
        out->lastOut = now;
        // Read after the record is gone, so it is the depth without this sample.
        depth = out->inTransform;
        ++framesOutTotal_;
    }
    progress_.notify_all();
    if (config_.observer) config_.observer->OnSampleOut(output, seq, latency);
    if (timeline()) {
        const auto in = now - std::chrono::nanoseconds(latency);
        const std::string stream = "output " + std::to_string(output);
        // Output and number share one identifier: output 1 with sample 5 gives 1 << 40 | 5 =
        // 1099511627781. Numbers below 2^40 cannot collide.
        timeline()->AsyncSpan(stream + " latency", "latency", (uint64_t(output) << 40) | seq,
                              Timeline::OutputTrack(output), in, now,
                              {{"seq", std::to_string(seq)}, {"latency_us", std::to_string(latency / 1000)}});
        timeline()->Span("out #" + std::to_string(seq), "frame", Timeline::OutputTrack(output), asked, now,
                         {{"latency_us", std::to_string(latency / 1000)}});
        // Uses the input in the identifier, as FlowStart in OnFrame does; the two must match for
        // the arrow to join them.
        timeline()->FlowEnd("frame", (uint64_t(input) << 40) | seq, Timeline::OutputTrack(output), asked);
        timeline()->Counter(stream + " queue depth", now, "samples", int64_t(depth));
    }
}

// ---- Delivery -----------------------------------------------------------------------------------

bool Pipeline::Impl::OnFrame(DWORD input, IMFSample* sample) {
    // Called by the camera for each frame, with one reference to the sample that this function
    // must pass on or release. The result tells the camera whether to go on producing for this
    // stream.
    InputState* in = FindInput(input);
    if (!in) {
        sample->Release();
        return false;
    }
    OutputState* out = in->output;
    std::shared_lock<std::shared_mutex> gate;
    // Held until the function returns, so across ProcessInput as well. A control operation that
    // takes the gate exclusively thus waits for this delivery, and no sample tagged with the old
    // gen enters after the change has begun.
    if (out) gate = std::shared_lock<std::shared_mutex>(out->gate);

    const auto now = Clock::now();
    uint64_t seq = 0, depth = 0;
    bool more = true;
    {
        std::lock_guard lock(mutex_);
        // Unbound inputs (custom streams) count every delivery; bound ones only into a running output.
        const bool running = out ? out->running : true;
        // The quota is used up: seq stays 0 and the sample goes back undelivered.
        if (running && in->quota && in->counted >= *in->quota) {
            more = false;
        } else {
            if (running) {
                ++in->counted;
                ++countedTotal_;
            }
            // Frames for an output that is not running are numbered and delivered as well; they
            // just do not count toward the quota and are not due.
            seq = ++in->seq;
            ++in->framesIn;
            if (out) {
                ++out->report.framesIn;
                if (out->format < out->report.formats.size()) ++out->report.formats[out->format].framesIn;
                // Only a frame that enters a running output while streaming has to come out. All
                // others may be dropped by the transform.
                const bool due = running && gateOpen_;
                try {
                    // Recorded before ProcessInput, because the reader can collect the sample on
                    // its own thread before that call returns. Equal completedGen and gen mean no
                    // change or flush is under way; with gen 3 begun and 2 completed, afterChange
                    // is false.
                    outstanding_.emplace(sample, Outstanding{input, out->id, seq, out->gen, out->format, due,
                                                             out->completedGen == out->gen, false, now});
                    if (due) ++due_;
                    depth = ++out->inTransform;
                } catch (const std::bad_alloc&) {
                    seq = 0;  // not tracked, so not delivered
                }
            }
            // With a quota of 3 the third frame is still delivered, and the answer already tells
            // the camera to stop.
            if (in->quota && in->counted >= *in->quota) more = false;
        }
    }
    if (seq == 0) {
        sample->Release();
        progress_.notify_all();
        return false;
    }
    // Samples of an unbound input must be dropped: the count a second reference sees before and
    // after tells whether the transform kept its own.
    ULONG before = 0;
    // If the camera's reference is the sole one, this returns 2. After ProcessInput has used that
    // one up, the AddRef further down returns 2 again, or 3 if the transform kept a reference.
    if (!out) before = sample->AddRef();
    if (config_.observer) config_.observer->OnSampleIn(input, seq);
    const auto t0 = Clock::now();
    HRESULT hr = transform_->ProcessInput(input, sample, 0);  // the camera's reference passes to the transform
    if (timeline()) {
        const auto t1 = Clock::now();
        timeline()->Span("in #" + std::to_string(seq), "frame", Timeline::InputTrack(in->track), t0, t1);
        if (out) {
            timeline()->FlowStart("frame", (uint64_t(input) << 40) | seq, Timeline::InputTrack(in->track), t0);
            timeline()->Counter("output " + std::to_string(out->id) + " queue depth", t1, "samples", int64_t(depth));
        }
    }
    if (FAILED(hr)) AddFailure("ProcessInput(" + std::to_string(input) + ")", hr, !(shuttingDown_ && hr == MF_E_SHUTDOWN));
    if (!out) {
        const ULONG after = sample->AddRef();
        // Two releases: one for the AddRef just made, one for the reference taken before
        // ProcessInput.
        sample->Release();
        sample->Release();
        std::lock_guard lock(mutex_);
        ++in->dropped;
        if (after > before)
            AddViolationLocked(ViolationKind::KeptSample, "input " + std::to_string(input) + ": sample " +
                                                              std::to_string(seq) +
                                                              " is still referenced by the transform after ProcessInput");
    }
    // This stream has reached its quota, which WaitForQuotas may be waiting for.
    if (!more) progress_.notify_all();
    return more;
}

// The transform (or whoever it handed the sample to) let go of a sample: if it never came out,
// the transform dropped it, which only a change, flush or stop allows.
void Pipeline::Impl::OnSampleReturned(DWORD, IMFSample* sample) {
    {
        std::lock_guard lock(mutex_);
        auto it = outstanding_.find(sample);
        // The usual case: the sample came out and CheckOutput removed its record, or it belonged
        // to an unbound input, which has none.
        if (it == outstanding_.end()) return;
        const Outstanding rec = it->second;
        OutputState* out = FindOutputState(rec.output);
        if (out) {
            // Samples caught by a stop are counted apart, so that `dropped` shows what changes and
            // flushes threw away while running.
            if (rec.atStop)
                ++out->report.inFlightAtStop;
            else
                ++out->report.dropped;
            if (!rec.atStop && rec.format < out->report.formats.size()) ++out->report.formats[rec.format].dropped;
        }
        // Still due means no change, flush or stop began since the delivery, so nothing allowed
        // the transform to drop it.
        if (rec.mustArrive)
            AddViolationLocked(ViolationKind::LostSample, "input " + std::to_string(rec.input) + ": sample " +
                                                              std::to_string(rec.seq) +
                                                              " was released by the transform without coming out of output " +
                                                              std::to_string(rec.output));
        // Must be gone before the pool uses this object again: emplace would keep an old record
        // under the same address and the new delivery would go untracked.
        EraseLocked(it);
    }
    progress_.notify_all();
}

// Counts afresh from zero, so `frames` means frames from now on and not a total. A quota of 0
// turns back every counted frame. An unknown input is ignored.
void Pipeline::Impl::SetQuota(DWORD input, uint64_t frames) {
    InputState* in = FindInput(input);
    if (!in) return;
    {
        std::lock_guard lock(mutex_);
        in->quota = frames;
        in->counted = 0;
    }
    // Done after the quota is set and the lock released, as frames may arrive from this moment and
    // OnFrame needs the lock.
    if (camera_) camera_->SetProducing(input, true);
}

void Pipeline::Impl::StopProducing() {
    for (const auto& in : inputStates_) {
        {
            std::lock_guard lock(mutex_);
            // Freezes the quota at what has been delivered, so a frame already on its way is
            // turned back by OnFrame. WaitForQuotas then regards the stream as done.
            in->quota = in->counted;
        }
        if (camera_) camera_->SetProducing(in->id, false);
    }
}

// Waits until every input that has a quota and runs at the camera has delivered it. False means
// that the run broke or that no input delivered a counted frame for `stall`. One slow stream does
// not trip the bound while another still delivers.
bool Pipeline::Impl::WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress) {
    std::unique_lock lock(mutex_);
    uint64_t lastCounted = countedTotal_;
    auto lastMove = Clock::now();
    for (;;) {
        bool done = true;
        for (const auto& in : inputStates_) {
            if (!in->quota) continue;
            // Only streams the camera runs can deliver; a stream the transform never started
            // shows up as a failed or missing handshake instead.
            if (camera_->StreamState(in->id) == DeviceStreamState_Run && in->counted < *in->quota) done = false;
        }
        if (progress) {
            Progress p{framesOutTotal_, std::chrono::duration<double>(Clock::now() - started_).count()};
            // The callback runs without the lock, since it is the caller's code and may ask for
            // CurrentProgress, which takes it.
            lock.unlock();
            progress(p);
            lock.lock();
        }
        if (done) return true;
        if (broken_) return false;
        // The bound keeps the progress callback coming and broken_ looked at even when nothing
        // signals.
        progress_.wait_for(lock, std::chrono::milliseconds(100));
        if (countedTotal_ != lastCounted) {
            lastCounted = countedTotal_;
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > stall) {
            AddViolationLocked(ViolationKind::Stall, "no frame was delivered for " + std::to_string(stall.count()) +
                                                         " ms before the streams reached their frame counts");
            return false;
        }
    }
}

// Waits until no sample is due any more. Samples that may be dropped are not waited for. Each
// sample that comes out restarts the `stall` bound.
bool Pipeline::Impl::WaitForDrain(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    uint64_t lastOut = framesOutTotal_;
    auto lastMove = Clock::now();
    while (due_ != 0) {
        if (broken_) return false;
        // Setting broken_ does not signal progress_, so the wait has to end by itself now and
        // then.
        progress_.wait_for(lock, std::chrono::milliseconds(50));
        if (framesOutTotal_ != lastOut) {
            lastOut = framesOutTotal_;
            lastMove = Clock::now();
        } else if (due_ != 0 && Clock::now() - lastMove > stall) {
            // Every overdue sample is reported and then no longer due. Its later return is not
            // reported a second time, and the next wait starts from zero.
            for (auto& [sample, rec] : outstanding_) {
                if (!rec.mustArrive) continue;
                rec.mustArrive = false;
                --due_;
                AddViolationLocked(ViolationKind::LostSample, "input " + std::to_string(rec.input) + ": sample " +
                                                                  std::to_string(rec.seq) + " never came out of output " +
                                                                  std::to_string(rec.output));
            }
            return false;
        }
    }
    return true;
}

// ---- Control operations -------------------------------------------------------------------------

HRESULT Pipeline::Impl::SetOutputState(DWORD output, int typeIndex, DeviceStreamState state) {
    // Carries out one change of an output: close the books on the old state, make the call on the
    // control thread, then settle events and start counting again. The event reader answers the
    // input's part meanwhile, so no lock may be held across the call.
    OutputState* out = FindOutputState(output);
    const Output* info = nullptr;
    for (const auto& o : outputs_)
        if (o.id == output) info = &o;
    if (!out || !info) return E_INVALIDARG;
    // An index of -1 asks for no type, as a stop does. It passes this test and leaves `type` null.
    if (typeIndex >= int(info->types.size())) return E_INVALIDARG;
    if (broken_) return E_ABORT;
    ComPtr<IMFMediaType> type;
    if (typeIndex >= 0) type = info->types[size_t(typeIndex)];

    const std::string what = "SetOutputStreamState(" + std::to_string(output) + ", " +
                             (type ? MediaTypeSummary(type.Get()) : std::string("no type")) + ", " +
                             ShortState(state) + ")";
    uint64_t gen = 0;
    bool repeat = false;
    {
        // Waits for a delivery in flight to end. Frames that come later see `running` false and
        // the new gen.
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        // The transform answers a request for the current type and state without a change.
        repeat = typeIndex >= 0 && typeIndex == out->typeIndex && state == out->state && out->started;
        // Stays false until the change has returned, so frames arriving meanwhile use up no quota
        // and are not due.
        out->running = false;
        out->started = true;
        gen = ++out->gen;
        ReleaseDueLocked(out, state != DeviceStreamState_Run);  // the change flushes what is queued
        if (!repeat) {
            // A repeated request changes nothing, so neither a discontinuity nor an
            // MEDeviceStreamCreated is expected for it.
            out->pendingDiscontinuity = gen;
            ++out->changesUnderWay;
        }
        // From here on an input state event is expected for this input alone.
        pendingInputs_ = {out->input};
        if (type) {
            // Frames count for the new type from the start of the change: the transform may start
            // the source and hand frames out before the change returns.
            auto& formats = out->report.formats;
            // Entries are found by their text, so an output that returns to an earlier type adds
            // to the same entry. formatTypes grows in step, because both are read with the same
            // index.
            const std::string name = MediaTypeSummary(type.Get());
            size_t f = 0;
            while (f < formats.size() && formats[f].type != name) ++f;
            if (f == formats.size()) {
                formats.emplace_back();
                formats.back().type = name;
                out->formatTypes.push_back(type.Get());
            }
            out->format = f;
        }
    }

    const auto t0 = Clock::now();
    auto result = Control(what, [t = transform_, type, output, state] {
        return t->SetOutputStreamState(output, type.Get(), state, 0);
    });
    const auto t1 = Clock::now();
    if (timeline())
        timeline()->Span("SetOutputStreamState", "handshake", Timeline::kControlTrack, t0, t1,
                         {{"output", std::to_string(output)},
                          {"state", ShortState(state)},
                          {"type", type ? MediaTypeSummary(type.Get()) : "none"},
                          {"hr", result ? HrText(*result) : "no return"}});
    // The call has not returned, so its outcome is unknown and nothing is settled. broken_ is set
    // and further changes are refused.
    if (!result) return E_ABORT;
    HRESULT hr = *result;
    {
        std::lock_guard lock(mutex_);
        out->report.handshakeNs.push_back(Nanos(t1 - t0));
        out->completedGen = gen;
        // After a failed change the queued samples may still come out, so the limit moves on
        // success alone.
        if (SUCCEEDED(hr)) out->staleBefore = gen;
        if (!repeat) {
            // The change's event may have come already, or may still come: either way it is paired
            // with this change, in order; a failed change is owed none.
            --out->changesUnderWay;
            // An event that came early is used up here. Otherwise the change goes on the list of
            // those owed one, under its full description for the report.
            if (out->createdEarly > 0) {
                --out->createdEarly;
            } else if (SUCCEEDED(hr)) {
                ++out->createdOwed;
                out->owedBy.push_back(what);
            }
        }
    }
    if (FAILED(hr)) {
        AddFailure(what, hr);
        std::lock_guard lock(mutex_);
        // Taken back just when it is still this change's expectation. `running` stays false, so
        // later frames are delivered without counting until another change or flush sets it.
        if (out->pendingDiscontinuity == gen) out->pendingDiscontinuity.reset();
        pendingInputs_.clear();
        return hr;
    }
    // On the heap and shared with the closure: if the call overruns, it may write its result after
    // this function has left.
    auto now = std::make_shared<DeviceStreamState>(DeviceStreamState_Stop);
    auto got = Control("GetOutputStreamState(" + std::to_string(output) + ")",
                       [t = transform_, output, now] { return t->GetOutputStreamState(output, now.get()); });
    // An empty result needs nothing here, as Control has recorded the timeout.
    if (got && FAILED(*got))
        AddFailure("GetOutputStreamState(" + std::to_string(output) + ")", *got);
    else if (got && *now != state)
        AddViolation(ViolationKind::StateMismatch, "after " + what + " the output reports " + StreamStateName(*now));
    {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->state = state;
        // A stop passes -1 and keeps the last type. Starting the same type again is still a real
        // change, because the state differs.
        if (typeIndex >= 0) {
            out->typeIndex = typeIndex;
            out->report.type = MediaTypeSummary(type.Get());
        }
        if (!repeat) ++out->report.stateChanges;
        // From now on frames count toward the quota and, while streaming, must come out.
        out->running = state == DeviceStreamState_Run;
        pendingInputs_.clear();
    }
    return hr;
}

// Shared by the flush of one output and of all. Each output gets a new gen before the single call
// and is settled after it. Unlike a state change it expects no discontinuity and no event, so an
// expectation left from an earlier change stays in force.
HRESULT Pipeline::Impl::Flush(const std::vector<OutputState*>& outputs, const std::string& what,
                              std::function<HRESULT()> call) {
    if (broken_) return E_ABORT;
    std::vector<std::pair<OutputState*, uint64_t>> gens;
    for (OutputState* out : outputs) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->running = false;
        gens.emplace_back(out, ++out->gen);
        // Passes false: the output is not stopping, so what the flush discards counts as dropped.
        ReleaseDueLocked(out, false);
    }
    const auto t0 = Clock::now();
    auto result = Control(what, std::move(call));
    if (timeline()) timeline()->Span(what, "flush", Timeline::kControlTrack, t0, Clock::now());
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure(what, *result);
    for (auto [out, gen] : gens) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->completedGen = gen;
        if (SUCCEEDED(*result)) out->staleBefore = gen;
        // Restored from the state whether the flush succeeded or not, since a flush leaves the
        // stream's state as it was.
        out->running = out->state == DeviceStreamState_Run;
    }
    return *result;
}

HRESULT Pipeline::Impl::FlushOutput(DWORD output) {
    OutputState* out = FindOutputState(output);
    if (!out) return E_INVALIDARG;
    return Flush({out}, "FlushOutputStream(" + std::to_string(output) + ")",
                 [t = transform_, output] { return t->FlushOutputStream(output, 0); });
}

HRESULT Pipeline::Impl::FlushAll() {
    std::vector<OutputState*> all;
    for (const auto& out : outputStates_) all.push_back(out.get());
    return Flush(all, "ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH)",
                 [t = transform_] { return t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); });
}

// Sends begin or end streaming and checks the custom streams, which follow it without a
// SetOutputState call.
HRESULT Pipeline::Impl::StreamingMessage(MFT_MESSAGE_TYPE message) {
    if (broken_) return E_ABORT;
    const bool begin = message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    const std::string what = begin ? "ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)"
                                   : "ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)";
    {
        std::lock_guard lock(mutex_);
        pendingInputs_.clear();
        // Starting and stopping the custom streams makes the transform ask for changes on their
        // inputs, so exactly those are expected.
        for (const auto& in : inputStates_)
            if (in->custom) pendingInputs_.insert(in->id);
        if (!begin) {
            // The closed gate drops what arrives from now on; what is queued may still come out,
            // but need not.
            gateOpen_ = false;
            for (const auto& out : outputStates_) ReleaseDueLocked(out.get(), false);
        }
    }
    const auto t0 = Clock::now();
    auto result = Control(what, [t = transform_, message] { return t->ProcessMessage(message, 0); });
    const auto t1 = Clock::now();
    if (timeline()) timeline()->Span(what, "message", Timeline::kControlTrack, t0, t1);
    {
        std::lock_guard lock(mutex_);
        (begin ? report_.beginStreamingNs : report_.endStreamingNs) = Nanos(t1 - t0);
        pendingInputs_.clear();
        if (begin && result && SUCCEEDED(*result)) gateOpen_ = true;
    }
    if (!result) return E_ABORT;
    if (FAILED(*result)) {
        AddFailure(what, *result);
        return *result;
    }
    streaming_ = begin;
    // Custom streams follow streaming: running with their first type after begin, stopped after end.
    for (const auto& in : inputStates_) {
        // A custom stream without a type the transform keeps cannot be started, so its state is
        // not checked.
        if (!in->custom || !in->hasTypes) continue;
        const DeviceStreamState want = begin ? DeviceStreamState_Run : DeviceStreamState_Stop;
        const DeviceStreamState is = camera_->StreamState(in->id);
        if (is != want)
            AddViolation(ViolationKind::StateMismatch, "after " + what + " custom stream " + std::to_string(in->id) +
                                                           " is " + StreamStateName(is) + " at the source");
    }
    return S_OK;
}

std::vector<DWORD> Pipeline::Impl::CustomInputs() const {
    std::vector<DWORD> ids;
    for (const auto& in : inputStates_)
        if (in->custom) ids.push_back(in->id);
    return ids;
}

HRESULT Pipeline::Impl::ShutdownWhileStreaming() {
    if (broken_ || !shutdown_ || !started_ok_) return E_ABORT;
    // The changes that returned before now queued their MEDeviceStreamCreated already; it is read
    // before Shutdown discards the queue, so the check of one per change still holds.
    CheckCreatedEvents();
    // Another caller has already begun the shutdown, and nothing is left to do.
    if (shuttingDown_.exchange(true)) return S_OK;
    shutDownEarly_ = true;
    for (const auto& out : outputStates_) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->running = false;
        for (auto& [sample, rec] : outstanding_)
            if (rec.output == out->id) rec.mustArrive = false;  // what is queued goes with the transform
    }
    auto result = Control("Shutdown", [s = shutdown_] { return s->Shutdown(); });
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure("Shutdown", *result);
    return *result;
}

// ---- Finish -------------------------------------------------------------------------------------

// Waits until every completed change has had its MEDeviceStreamCreated (read before Shutdown
// discards the queue); the bound only decides that it never comes.
void Pipeline::Impl::CheckCreatedEvents() {
    std::unique_lock lock(mutex_);
    auto owed = [&] {
        for (const auto& out : outputStates_)
            if (out->createdOwed) return true;
        return false;
    };
    // Ends early when the reader has stopped, as no further event can come then.
    progress_.wait_for(lock, handshakeTimeout_, [&] { return !owed() || eventsDone_; });
    for (const auto& out : outputStates_) {
        for (const auto& what : out->owedBy)
            AddViolationLocked(ViolationKind::MissingStreamCreated, what + " completed without MEDeviceStreamCreated");
        // Cleared after the report, so a second call, from Finish after ShutdownWhileStreaming,
        // does not report the same change again.
        out->owedBy.clear();
        out->createdOwed = 0;
    }
}

// Takes the run down in order: stop outputs and streaming, read the last events, stop the camera,
// shut down, detach the reader, release the transform, then count what is left. Runs once; later
// calls return at once. After a hang it leaves everything in place, because a thread is still
// inside the transform.
void Pipeline::Impl::Finish() {
    if (finished_) return;
    finished_ = true;
    if (hung_) return;
    if (started_ok_ && !broken_ && !shutDownEarly_) {
        for (const auto& out : outputStates_) {
            bool stop;
            {
                // The lock is given up before SetOutputState, which takes it itself.
                std::lock_guard lock(mutex_);
                stop = out->started && out->state != DeviceStreamState_Stop;
            }
            if (stop) SetOutputState(out->id, -1, DeviceStreamState_Stop);
        }
        if (streaming_) EndStreaming();
    }
    if (hung_) return;
    if (started_ok_ && !broken_) CheckCreatedEvents();
    // No new frame may enter once the shutdown begins.
    if (camera_) camera_->StopDelivery();
    if (shutdown_ && !shuttingDown_.exchange(true)) {
        auto result = Control("Shutdown", [s = shutdown_] { return s->Shutdown(); });
        if (result && FAILED(*result)) AddFailure("Shutdown", *result);
    }
    if (hung_) return;
    // A read pending at Shutdown may never be called back (the platform drops it): detaching the
    // reader, not its end, is what says no event handling runs any more.
    if (reader_ && !reader_->Detach(handshakeTimeout_)) {
        AddViolation(ViolationKind::HandshakeTimeout, "handling an event did not end after Shutdown");
        hung_ = true;
        return;
    }
    if (camera_) camera_->SetFrameSink(nullptr);
    // Drops every reference the host holds on the transform and its types, in preparation for the
    // leak checks. The raw pointers in formatTypes must not be used after this. The reader had to
    // be detached first, as its callbacks use generator_ and transform_.
    outputs_.clear();
    generator_.Reset();
    shutdown_.Reset();
    transform_.Reset();
    reader_.Reset();

    if (config_.canUnloadNow) {
        HRESULT hr = config_.canUnloadNow();
        // S_OK means that the module has no objects left. Anything else after the release shows
        // that one is still alive.
        if (hr != S_OK) AddViolation(ViolationKind::Leak, "DllCanUnloadNow returned " + HrText(hr) + " after the release");
    }
    // With the transform gone every sample comes back to the camera; what does not is leaked.
    if (camera_) {
        // The return sink is still set during this wait, so each sample that comes home clears its
        // record. It is taken off afterwards because it refers to this object.
        camera_->WaitSamplesHome(handshakeTimeout_);
        camera_->SetReturnSink(nullptr);
    }
    std::vector<Outstanding> left;
    {
        std::lock_guard lock(mutex_);
        // Copied out first, as AddViolation takes mutex_ itself and cannot be called under it.
        for (auto& [sample, rec] : outstanding_) left.push_back(rec);
        outstanding_.clear();
        due_ = 0;
    }
    for (const auto& rec : left)
        AddViolation(ViolationKind::Leak, "input " + std::to_string(rec.input) + ": sample " + std::to_string(rec.seq) +
                                              " is still referenced after the transform's release");
    if (camera_) {
        for (const auto& in : inputStates_) {
            if (in->output) continue;  // counted above, sample by sample
            // Samples of unbound inputs have no records, so the camera's own count has to serve.
            if (size_t out = camera_->SamplesOut(in->id))
                AddViolation(ViolationKind::Leak, "input " + std::to_string(in->id) + ": " + std::to_string(out) +
                                                      " samples are still referenced after the transform's release");
        }
    }
    // The camera must be gone before live objects are counted, or its own would look like a leak.
    camera_.Reset();
    if (config_.checkLiveObjects && liveBefore_.available) {
        // The work queue lets go of a returned sample's last result just after its callback.
        os::LiveCounts after = os::CountLiveObjects();
        // Polls until the counts match the baseline or the bound passes; just what is still off
        // after that is a leak.
        const auto settle = Clock::now() + handshakeTimeout_;
        while ((after.objects != liveBefore_.objects || after.kernelEvents != liveBefore_.kernelEvents) &&
               Clock::now() < settle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            after = os::CountLiveObjects();
        }
        if (after.objects != liveBefore_.objects)
            AddViolation(ViolationKind::Leak, std::to_string(after.objects - liveBefore_.objects) +
                                                  " platform objects more than before the run");
        if (after.kernelEvents != liveBefore_.kernelEvents)
            AddViolation(ViolationKind::Leak, std::to_string(after.kernelEvents - liveBefore_.kernelEvents) +
                                                  " kernel events more than before the run");
    }
}

// Returns a copy put together from report_ and the state of each stream. Because the lists are
// emptied first, it can be called repeatedly, also during a run.
Report Pipeline::Impl::TakeReport() {
    std::lock_guard lock(mutex_);
    Report r = report_;
    r.outputs.clear();
    r.inputs.clear();
    for (const auto& out : outputStates_) {
        OutputReport o = out->report;
        // Counts intervals, not frames: 31 frames whose first and last lie one second apart give
        // 30 fps. With fewer than two frames the rate keeps its initial value.
        if (out->firstOut && out->lastOut && *out->lastOut > *out->firstOut && o.framesOut > 1)
            o.fps = double(o.framesOut - 1) / std::chrono::duration<double>(*out->lastOut - *out->firstOut).count();
        r.outputs.push_back(std::move(o));
    }
    // Bound inputs are left out, as their frames are already in the report of their output.
    for (const auto& in : inputStates_)
        if (!in->output)
            r.inputs.push_back(InputReport{in->id, in->profileStreamId, in->category, in->framesIn, in->dropped});
    r.hung = hung_;
    r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return r;
}

// ---- Pipeline -----------------------------------------------------------------------------------

Pipeline::Pipeline(PipelineConfig config) : impl_(new Impl(std::move(config))) {}

Pipeline::~Pipeline() {
    // Called before Hung is asked, since the teardown itself can run into a hang.
    impl_->Finish();
    // Leaves the Impl allocated on purpose: the threads still inside use its members, and
    // destroying it would pull them away.
    if (impl_->Hung()) return;  // its threads are still inside the transform
    delete impl_;
}

HRESULT Pipeline::Start() { return impl_->Start(); }
// The reference and the pointers from FindOutput refer to entries that exist from a successful
// Start until Finish.
const std::vector<Pipeline::Output>& Pipeline::Outputs() const { return impl_->outputs_; }
const Pipeline::Output* Pipeline::FindOutput(DWORD id) const {
    for (const auto& o : impl_->outputs_)
        if (o.id == id) return &o;
    return nullptr;
}
std::vector<DWORD> Pipeline::CustomInputs() const { return impl_->CustomInputs(); }
// Null before Start has created it and again after Finish.
IMFDeviceTransform* Pipeline::Transform() const { return impl_->transform_.Get(); }
VirtualCamera* Pipeline::Camera() const { return impl_->camera_.Get(); }
HRESULT Pipeline::BeginStreaming() { return impl_->BeginStreaming(); }
HRESULT Pipeline::EndStreaming() { return impl_->EndStreaming(); }
HRESULT Pipeline::SetOutputState(DWORD output, int typeIndex, DeviceStreamState state) {
    return impl_->SetOutputState(output, typeIndex, state);
}
HRESULT Pipeline::FlushOutput(DWORD output) { return impl_->FlushOutput(output); }
HRESULT Pipeline::FlushAll() { return impl_->FlushAll(); }
void Pipeline::SetQuota(DWORD input, uint64_t frames) { impl_->SetQuota(input, frames); }
void Pipeline::StopProducing() { impl_->StopProducing(); }
bool Pipeline::WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress) {
    return impl_->WaitForQuotas(stall, progress);
}
bool Pipeline::WaitForDrain(std::chrono::milliseconds stall) { return impl_->WaitForDrain(stall); }
HRESULT Pipeline::ShutdownWhileStreaming() { return impl_->ShutdownWhileStreaming(); }
void Pipeline::Finish() { impl_->Finish(); }
bool Pipeline::Broken() const { return impl_->Broken(); }
bool Pipeline::Hung() const { return impl_->Hung(); }
Report Pipeline::TakeReport() { return impl_->TakeReport(); }
Progress Pipeline::CurrentProgress() const { return impl_->CurrentProgress(); }

// ---- The standard scenario ----------------------------------------------------------------------

Report RunScenario(const ScenarioOptions& options, PipelineConfig config) {
    Pipeline pipeline(std::move(config));
    // Every exit goes through this, so the report is taken after the teardown and includes its
    // leak checks.
    auto finish = [&] {
        pipeline.Finish();
        return pipeline.TakeReport();
    };
    if (FAILED(pipeline.Start())) return finish();

    // Pointers into Outputs(), which finish() empties; they must not be used after it.
    std::vector<const Pipeline::Output*> selected;
    if (options.outputs.empty()) {
        for (const auto& o : pipeline.Outputs()) selected.push_back(&o);
    } else {
        for (DWORD id : options.outputs) {
            const Pipeline::Output* o = pipeline.FindOutput(id);
            if (!o) {
                // The report comes first and the error is written into it, because finish() fills
                // the whole structure.
                Report r = finish();
                r.setupError = "the transform has no output stream " + std::to_string(id);
                return r;
            }
            selected.push_back(o);
        }
    }
    // The order in which each stream runs its types.
    std::map<DWORD, int> chosen;
    for (const auto& choice : options.types) {
        const Pipeline::Output* o = pipeline.FindOutput(choice.output);
        std::string error = "the transform has no output stream " + std::to_string(choice.output);
        // A type chosen for an output that is not part of the run would have no effect, so it is
        // refused as an error.
        if (o && std::find(selected.begin(), selected.end(), o) == selected.end()) {
            error = "a type is chosen for output stream " + std::to_string(choice.output) + ", which is not started";
            o = nullptr;
        }
        const int index = o ? ResolveTypeChoice(choice, o->types, &error) : -1;
        if (index < 0) {
            Report r = finish();
            r.setupError = error;
            return r;
        }
        // If an output is named twice, the later choice replaces the earlier.
        chosen[choice.output] = index;
    }
    std::vector<std::vector<int>> orders;
    size_t segments = 1;
    std::mt19937 rng(options.shuffleSeed);
    for (const auto* o : selected) {
        std::vector<int> order;
        // Without format switching an output runs its first type alone. An output without types
        // gets an empty order and is skipped below.
        const size_t n = options.switchFormats ? o->types.size() : std::min<size_t>(1, o->types.size());
        for (size_t i = 0; i < n; ++i) order.push_back(int(i));
        // A seed of 0 keeps the source's order. The generator is shared, so each output's order
        // also depends on the outputs before it.
        if (options.shuffleSeed) std::shuffle(order.begin(), order.end(), rng);
        if (auto it = chosen.find(o->id); it != chosen.end()) order = {it->second};
        // The longest list sets the number of segments and shorter ones start over: with 3 and 2
        // types there are 3 segments, and the second output runs its types 0, 1, 0.
        segments = std::max(segments, order.size());
        orders.push_back(std::move(order));
    }
    const std::vector<DWORD> customs = pipeline.CustomInputs();
    const bool timed = options.durationSeconds.has_value();
    // A timed run has a limit no stream reaches, so it ends by the clock.
    const uint64_t quota = timed ? UINT64_MAX : options.frames;
    // With 101 frames the first part has 50 and the part after the flush 51. With 1 frame the
    // first part takes it and the second is empty.
    const uint64_t firstHalf = options.flushMidStream && !timed ? std::max<uint64_t>(1, quota / 2) : quota;
    const std::chrono::milliseconds stall =
        options.stallTimeout ? *options.stallTimeout : Scaled(std::chrono::milliseconds(5000));

    // At least one cycle runs, even when 0 is asked for.
    for (unsigned cycle = 0; cycle < std::max(1u, options.cycles) && !pipeline.Broken(); ++cycle) {
        // Custom streams start with streaming; they deliver their quota once the outputs run.
        for (DWORD c : customs) pipeline.SetQuota(c, 0);
        pipeline.BeginStreaming();
        // An output with a single type is asked for it again in every segment, which
        // SetOutputState treats as a repeat and not as a change.
        for (size_t seg = 0; seg < segments && !pipeline.Broken(); ++seg) {
            std::vector<bool> running(selected.size(), false);
            for (size_t i = 0; i < selected.size(); ++i) {
                if (orders[i].empty()) continue;
                // The quota starts after the change, so every counted frame is of the new type.
                running[i] = SUCCEEDED(
                    pipeline.SetOutputState(selected[i]->id, orders[i][seg % orders[i].size()], DeviceStreamState_Run));
                if (running[i]) pipeline.SetQuota(selected[i]->input, firstHalf);
            }
            for (DWORD c : customs) pipeline.SetQuota(c, firstHalf);
            if (timed) {
                // The duration is shared by the segments of a cycle: 30 seconds over 3 segments
                // give 10 each. Every further cycle takes the full duration again.
                const auto slice = std::chrono::duration<double>(*options.durationSeconds / double(segments));
                const auto end = std::chrono::steady_clock::now() + slice;
                while (std::chrono::steady_clock::now() < end && !pipeline.Broken()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    if (options.progress) options.progress(pipeline.CurrentProgress());
                }
                pipeline.StopProducing();
            } else {
                pipeline.WaitForQuotas(stall, options.progress);
            }
            if (options.flushMidStream) {
                // Samples due from the first part must be out before the flush, because
                // FlushOutput lets the transform discard them and a loss would go unnoticed.
                pipeline.WaitForDrain(stall);
                for (size_t i = 0; i < selected.size(); ++i) {
                    if (!running[i]) continue;
                    pipeline.FlushOutput(selected[i]->id);
                    // SetQuota starts counting from zero, so this is the remainder and not the
                    // total. A timed run has stopped producing already and gets no second part.
                    if (!timed) pipeline.SetQuota(selected[i]->input, quota - firstHalf);
                }
                if (!timed) {
                    for (DWORD c : customs) pipeline.SetQuota(c, quota - firstHalf);
                    pipeline.WaitForQuotas(stall, options.progress);
                }
            }
            // Drained before the next segment, whose type change would excuse whatever is still
            // queued.
            pipeline.WaitForDrain(stall);
        }
        for (size_t i = 0; i < selected.size(); ++i)
            if (!orders[i].empty()) pipeline.SetOutputState(selected[i]->id, -1, DeviceStreamState_Stop);
        // Outputs are stopped first, so the custom streams are the ones left for this message to
        // stop.
        pipeline.EndStreaming();
    }
    return finish();
}

}  // namespace host
