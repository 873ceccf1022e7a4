/*
 * Drives a device transform the way a camera pipeline would, so that tests can steer and observe
 * it. Create makes the transform and starts a reader thread that records its events, pulls output
 * if asked and answers input-stream state changes. The reader and the calling threads meet in
 * Shared, where one mutex and one condition variable serve the recorded events, the drain markers
 * and the end of reading. Calls that may block run through AsyncCall with a time limit. Both
 * threads own their state through shared pointers, so one that hangs can be detached and outlive
 * the object that started it.
 */
#include "support/pipeline.h"

#include <cstdio>

#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "host/pipeline/events.h"
#include "module/ids.h"

namespace dmfttest {

namespace {

// Private events the pipeline queues on the transform's own generator: one ends the reading,
// the other marks a point that Drain waits for. Neither is recorded.
// {5E0C4A0B-8C55-4C8E-9C1F-2B0D6A3E7F11}
const GUID kStopReading = {0x5e0c4a0b, 0x8c55, 0x4c8e, {0x9c, 0x1f, 0x2b, 0x0d, 0x6a, 0x3e, 0x7f, 0x11}};
// {5E0C4A0B-8C55-4C8E-9C1F-2B0D6A3E7F12}
const GUID kDrainMarker = {0x5e0c4a0b, 0x8c55, 0x4c8e, {0x9c, 0x1f, 0x2b, 0x0d, 0x6a, 0x3e, 0x7f, 0x12}};

}  // namespace

// The cast gives %X the unsigned value it expects: E_FAIL prints as 0x80004005. That takes 11 of
// the 16 characters, terminator included.
std::ostream& operator<<(std::ostream& os, Hr hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr.value));
    return os << text;
}

HRESULT CreateTransform(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, riid, object);
}

// The caller owns the store only on full success. After any failed step *attributes stays null and
// the local pointer releases the half-filled store.
HRESULT CreateInitAttributes(IUnknown* source, const wchar_t* symbolicLink, IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    ComPtr<IMFAttributes> created;
    HRESULT hr = MFCreateAttributes(created.GetAddressOf(), 2);
    if (SUCCEEDED(hr)) hr = created->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, source);
    if (SUCCEEDED(hr) && symbolicLink) {
        hr = created->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, symbolicLink);
    }
    if (SUCCEEDED(hr)) *attributes = created.Detach();
    return hr;
}

unsigned PullOutput(IMFDeviceTransform* transform, const SampleSink& onSample) {
    host::model::Collector::Options options;
    // Stream identifiers are taken to be the indexes from zero: three outputs give 0, 1 and 2. A
    // failed count gives an empty list.
    options.streams = [transform](std::vector<uint64_t>*) {
        DWORD inputs = 0, outputs = 0;
        std::vector<DWORD> ids;
        if (SUCCEEDED(transform->GetStreamCount(&inputs, &outputs)))
            for (DWORD id = 0; id < outputs; ++id) ids.push_back(id);
        return ids;
    };
    // Capturing onSample by reference is enough because the collector does not outlive this call.
    if (onSample) options.sample = [&onSample](DWORD output, IMFSample* sample, uint64_t) { onSample(output, sample); };
    host::model::Collector collector(transform, std::move(options));
    return collector.Announced().collected;
}

ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Returns null when either step fails. The test is for the presence of a time, so a time of 0 is
// still set on the sample.
ComPtr<IMFSample> MakeSample(std::optional<LONGLONG> time) {
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateSample(sample.GetAddressOf()))) return nullptr;
    if (time && FAILED(sample->SetSampleTime(*time))) return nullptr;
    return sample;
}

// The stream comparison is between optionals: asking for stream 0 matches only events that carry
// 0, not events without a stream, while asking for no stream matches both.
std::function<bool(const RecordedEvent&)> EventIs(MediaEventType type, std::optional<UINT32> streamId) {
    return [type, streamId](const RecordedEvent& event) {
        return event.type == type && (!streamId || event.streamId == streamId);
    };
}

std::function<bool(const RecordedEvent&)> StreamCreated(UINT32 outputStreamId) {
    return [outputStreamId](const RecordedEvent& event) {
        return event.type == MEUnknown && IsEqualGUID(event.extendedType, MEDeviceStreamCreated) &&
               event.streamId == outputStreamId;
    };
}

// ---- AsyncCall ---------------------------------------------------------------------------------

struct AsyncCall::State {
    std::mutex mutex;  // guards done and result
    std::condition_variable finished;
    bool done = false;
    HRESULT result = S_OK;
    // Lives here rather than in the thread's lambda alone, so its captures last until both the
    // thread and the AsyncCall have let go of the state.
    std::function<HRESULT()> call;
};

// The call is stored before the thread starts, so the thread can read it without the lock. The
// lambda captures the state and not this, which lets it run on after the AsyncCall is gone.
AsyncCall::AsyncCall(std::function<HRESULT()> call) : state_(std::make_shared<State>()) {
    state_->call = std::move(call);
    thread_ = std::thread([state = state_] {
        // Runs outside the lock; otherwise Wait could not time out and Done would block for as
        // long as the call does.
        const HRESULT hr = state->call();
        std::lock_guard<std::mutex> guard(state->mutex);
        state->done = true;
        state->result = hr;
        state->finished.notify_all();
    });
}

// A std::thread that is still joinable when destroyed ends the process, so one of the two branches
// must run. The join is short, since done is set at the thread's very end.
AsyncCall::~AsyncCall() {
    if (Wait(kWait)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

// A call that has already finished returns at once, and waiting again gives the same result.
// nullopt means still running, which differs from a call that returned a failure.
std::optional<HRESULT> AsyncCall::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->finished.wait_for(lock, timeout, [this] { return state_->done; })) return std::nullopt;
    return state_->result;
}

bool AsyncCall::Done() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->done;
}

// ---- Pipeline ----------------------------------------------------------------------------------

struct Pipeline::Shared {
    mutable std::mutex mutex;  // guards every field below but the two interface pointers
    // Waiters with different conditions share this variable, so each change must use notify_all:
    // waking a single waiter could pick one whose condition is still false.
    std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::vector<StateAnswer> answers;
    bool autoAnswer = true;
    HRESULT answerStatus = S_OK;
    std::optional<HRESULT> nextAnswerStatus;  // for the next answer only, then answerStatus again
    bool reportPreferredFailure = false;
    unsigned long long markersQueued = 0;
    unsigned long long markersRead = 0;
    // Counts input-stream state changes whether or not they were answered; Settle compares it
    // before and after a drain.
    unsigned long long stateChangesHandled = 0;
    std::function<void(const RecordedEvent&)> onEvent;
    bool finished = false;
    HRESULT readResult = S_OK;
    // Set before the reader starts and released only after it has finished.
    ComPtr<IMFDeviceTransform> transform;
    ComPtr<IMFMediaEventGenerator> generator;
    SampleSink onSample;  // fixed before the reader starts
    bool pullOutput = false;
    // The pipeline's answers, made on the reader's thread or, through Answer, on the caller's.
    std::unique_ptr<host::model::InputAnswerer> answerer;
};

namespace {

// The test's pipeline passes its configured status on, as a source that answered with it would.
host::model::AnswerPolicy PassOn(HRESULT status, bool reportPreferredFailure) {
    // This path carries success as well: with the default status S_OK, the policy simply passes
    // S_OK on.
    host::model::AnswerPolicy policy = host::model::AnswerPolicy::Refuse(status);
    policy.reportPreferredFailure = reportPreferredFailure;
    return policy;
}

}  // namespace

// The shared state exists from construction, so the setters work before Create.
Pipeline::Pipeline() : shared_(std::make_shared<Shared>()) {}

Pipeline::~Pipeline() {
    if (transform_ && shutdownOnDestroy_ && !shutDown_) Shutdown();
    ReleaseTransform();
}

// Call it once per Pipeline: assigning a new thread to a reader_ that is still joinable would end
// the process. The interface pointers and the answerer are in place before the thread starts,
// because it uses them without the lock.
HRESULT Pipeline::Create() {
    HRESULT hr = CreateTransform(IID_IMFDeviceTransform, transform_.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, shared_->generator.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    shared_->transform = transform_;
    host::model::InputAnswerer::Options answering;
    // Captures a raw pointer because Shared owns the answerer that holds this callback; a shared
    // pointer here would form a cycle and never be freed.
    answering.afterAnswer = [shared = shared_.get()](const host::InputChangeAnswer& a, auto, auto) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        // E_UNEXPECTED is recorded as the set result when SetInputStreamState was not called at
        // all.
        shared->answers.push_back(StateAnswer{a.input, a.preferredResult, a.state, a.type, DWORD(a.applied),
                                              a.setCalled ? a.setResult : E_UNEXPECTED});
        shared->changed.notify_all();
    };
    shared_->answerer = std::make_unique<host::model::InputAnswerer>(transform_.Get(), std::move(answering));
    // The thread holds its own reference to the shared state and never touches the Pipeline, so it
    // may be detached and outlive it.
    reader_ = std::thread([shared = shared_] {
        const HRESULT end = host::model::ReadBlocking(shared->generator.Get(), [&](const host::model::PipelineEvent& e) {
            const RecordedEvent record{e.type, e.extended, e.status, e.stream};
            if (e.IsExtended(kStopReading)) return false;
            if (e.IsExtended(kDrainMarker)) {
                // This thread handles events one at a time, so by the time a marker is counted,
                // the events read before it have been fully handled, answers included.
                std::lock_guard<std::mutex> guard(shared->mutex);
                ++shared->markersRead;
                shared->changed.notify_all();
                return true;
            }
            bool answer = false;
            HRESULT status = S_OK;
            bool reportPreferredFailure = false;
            std::function<void(const RecordedEvent&)> onEvent;
            {
                // Settings are copied under the lock and used after it is released. The event
                // callback may then call methods such as Events or SetAutoAnswer, which take this
                // same non-recursive mutex.
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->events.push_back(record);
                onEvent = shared->onEvent;
                // Decided before the callback runs, so a SetAutoAnswer made inside the callback
                // takes effect from the next event on.
                answer = shared->autoAnswer && record.type == METransformInputStreamStateChanged &&
                         record.streamId.has_value();
                status = shared->answerStatus;
                // Only an event that will be answered uses up the one-time status. With E_FAIL set
                // for the next answer and S_OK as the standing status, the first answered change
                // gets E_FAIL and the second S_OK.
                if (answer && shared->nextAnswerStatus) {
                    status = *shared->nextAnswerStatus;
                    shared->nextAnswerStatus.reset();
                }
                reportPreferredFailure = shared->reportPreferredFailure;
                // Waiters wake before this event is handled, so WaitForEvent can return before the
                // answer is given. Use Drain to wait for the answer too.
                shared->changed.notify_all();
            }
            if (onEvent) onEvent(record);
            if (e.IsHaveOutput() && shared->pullOutput) PullOutput(shared->transform.Get(), shared->onSample);
            // The mutex must not be held here, as the afterAnswer callback locks it to record the
            // answer.
            if (answer) shared->answerer->Asked(e.stream, PassOn(status, reportPreferredFailure));
            if (e.IsInputChange()) {
                // Counted once handled: the steps an answer asks are queued by then.
                std::lock_guard<std::mutex> guard(shared->mutex);
                // Needs no notification: Settle reads the count only after a drain, whose marker
                // this same thread reads later.
                ++shared->stateChangesHandled;
            }
            return true;
        });
        std::lock_guard<std::mutex> guard(shared->mutex);
        // Ends the waits in WaitForEvent, Drain and StopEvents, which would otherwise run to their
        // time-outs once nobody reads events.
        shared->finished = true;
        shared->readResult = end;
        shared->changed.notify_all();
    });
    return S_OK;
}

// Runs directly on the calling thread with no time limit, unlike SetOutputState and Message.
HRESULT Pipeline::Initialize(IUnknown* source, const wchar_t* symbolicLink) {
    if (!transform_) return E_UNEXPECTED;
    ComPtr<IMFAttributes> attributes;
    const HRESULT hr = CreateInitAttributes(source, symbolicLink, attributes.GetAddressOf());
    if (FAILED(hr)) return hr;
    return transform_->InitializeTransform(attributes.Get());
}

// Neither write takes the mutex and the reader reads both fields without it, so this must come
// before Create starts the thread.
void Pipeline::SetPullOutput(SampleSink onSample) {
    shared_->pullOutput = true;
    shared_->onSample = std::move(onSample);
}

void Pipeline::SetReportPreferredFailure(bool report) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->reportPreferredFailure = report;
}

void Pipeline::SetAutoAnswer(bool answer) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->autoAnswer = answer;
}

void Pipeline::SetNextAnswerStatus(HRESULT status) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->nextAnswerStatus = status;
}

void Pipeline::SetAnswerStatus(HRESULT status) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->answerStatus = status;
}

// Uses only the status given here; the configured statuses are neither read nor used up.
HRESULT Pipeline::Answer(DWORD inputStreamId, HRESULT status) {
    if (!transform_) return E_UNEXPECTED;
    return shared_->answerer->AnswerNow(inputStreamId, status).Result();
}

std::vector<StateAnswer> Pipeline::Answers() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->answers;
}

HRESULT Pipeline::SetOutputState(DWORD outputStreamId, IMFMediaType* type, DeviceStreamState state) {
    if (!transform_) return E_UNEXPECTED;
    // The lambda holds its own references to the transform and the media type, so a call that
    // outlasts the time limit still has both.
    AsyncCall call([transform = transform_, keep = ComPtr<IMFMediaType>(type), outputStreamId, state] {
        return transform->SetOutputStreamState(outputStreamId, keep.Get(), state, 0);
    });
    // After a time-out the AsyncCall destructor waits up to kWait once more, so a hung call
    // returns kTimedOut after about 10 seconds, not 5.
    return call.Wait().value_or(kTimedOut);
}

// param is captured as a bare number. If it points to an object, the caller must keep that object
// alive, even after kTimedOut, since the call may still be running.
HRESULT Pipeline::Message(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
    if (!transform_) return E_UNEXPECTED;
    AsyncCall call([transform = transform_, message, param] { return transform->ProcessMessage(message, param); });
    return call.Wait().value_or(kTimedOut);
}

std::vector<RecordedEvent> Pipeline::Events() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->events;
}

// match runs with the mutex held, so it must not call Pipeline methods that lock it. The same
// holds for WaitForEvent.
size_t Pipeline::CountEvents(const std::function<bool(const RecordedEvent&)>& match) const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    size_t count = 0;
    for (const RecordedEvent& event : shared_->events) count += match(event) ? 1 : 0;
    return count;
}

// Leaves the marker and state-change counters alone, so Drain and Settle keep working across a
// clear.
void Pipeline::ClearEvents() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->events.clear();
    shared_->answers.clear();
}

// Each wake-up scans from the oldest event, so an earlier match satisfies the wait at once; call
// ClearEvents first to wait for a new one. The event is returned as a copy because the list may
// grow or be cleared afterwards.
std::optional<RecordedEvent> Pipeline::WaitForEvent(const std::function<bool(const RecordedEvent&)>& match,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    std::optional<RecordedEvent> found;
    shared_->changed.wait_for(lock, timeout, [&] {
        for (const RecordedEvent& event : shared_->events) {
            if (match(event)) {
                found = event;
                return true;
            }
        }
        return shared_->finished;
    });
    return found;
}

// Do not call it from the event callback: the reader would wait for a marker that only it can
// read, until the time-out.
bool Pipeline::Drain(std::chrono::milliseconds timeout) {
    if (!shared_->generator) return false;
    if (FAILED(shared_->generator->QueueEvent(MEUnknown, kDrainMarker, S_OK, nullptr))) return false;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Markers are counted, not told apart. If one drain timed out with 1 queued and 0 read, the
    // next gets target 2 and waits for both. A marker read before this line does no harm, because
    // the count is compared with >=.
    const unsigned long long target = ++shared_->markersQueued;
    // The wait also succeeds when reading has ended, so the count is checked again to tell a
    // marker that was read from one that never will be.
    return shared_->changed.wait_for(lock, timeout,
                                     [&] { return shared_->markersRead >= target || shared_->finished; }) &&
           shared_->markersRead >= target;
}

// One deadline covers all rounds. If the count goes from 4 to 5 during the first drain, a second
// one runs; when it stays at 5, the transform has settled.
bool Pipeline::Settle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned long long before = 0;
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            before = shared_->stateChangesHandled;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Drain(left)) return false;
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (shared_->stateChangesHandled == before) return true;
    }
}

void Pipeline::SetOnEvent(std::function<void(const RecordedEvent&)> onEvent) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->onEvent = std::move(onEvent);
}

HRESULT Pipeline::ReadResult() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->readResult;
}

// The flag is set before the call, so the destructor does not repeat a shutdown that returned a
// failure. It stays false when there is no transform or no IMFShutdown.
HRESULT Pipeline::Shutdown() {
    ComPtr<IMFShutdown> shutdown = Query<IMFShutdown>(IID_IMFShutdown);
    if (!shutdown) return E_NOINTERFACE;
    shutDown_ = true;
    return shutdown->Shutdown();
}

void Pipeline::StopEvents() {
    if (!reader_.joinable()) return;
    // After a shutdown the reader has already ended (or is about to) with MF_E_SHUTDOWN.
    shared_->generator->QueueEvent(MEUnknown, kStopReading, S_OK, nullptr);
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // finished is the reader's last act, so the join after it cannot block for long.
        finished = shared_->changed.wait_for(lock, kWait, [&] { return shared_->finished; });
    }
    if (finished) {
        reader_.join();
    } else {
        // The reader is stuck inside the transform: leave it running with its references.
        reader_.detach();
        // Tells ReleaseTransform to leave alone the pointers and the answerer that the running
        // thread still uses.
        readerStuck_ = true;
    }
}

// Drops the pipeline's own references first, including media types held by answers and whatever
// the callback captured, so that they do not distort the returned count. With a stuck reader they
// stay, and the count includes them.
ULONG Pipeline::ReleaseTransform() {
    StopEvents();
    if (!readerStuck_) {
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            shared_->answers.clear();
            shared_->onEvent = nullptr;
        }
        shared_->answerer.reset();
        shared_->generator.Reset();
        shared_->transform.Reset();
    }
    if (!transform_) return 0;
    // Detach gives up the pointer without releasing it, so that this explicit Release can report
    // the remaining count. A return of 0 can also mean that there was no transform.
    return transform_.Detach()->Release();
}

}  // namespace dmfttest
