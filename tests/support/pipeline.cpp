#include "support/pipeline.h"

#include <cstdio>

#include "host/pipeline/input_answer.h"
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
    DWORD inputs = 0, outputs = 0;
    if (FAILED(transform->GetStreamCount(&inputs, &outputs)) || outputs == 0) return 0;
    std::vector<MFT_OUTPUT_DATA_BUFFER> buffers(outputs);
    for (DWORD id = 0; id < outputs; ++id) buffers[id].dwStreamID = id;
    DWORD status = 0;
    transform->ProcessOutput(0, outputs, buffers.data(), &status);
    unsigned collected = 0;
    for (MFT_OUTPUT_DATA_BUFFER& buffer : buffers) {
        if (buffer.pSample) {
            ++collected;
            if (onSample) onSample(buffer.dwStreamID, buffer.pSample);
            buffer.pSample->Release();
        }
        if (buffer.pEvents) buffer.pEvents->Release();
    }
    return collected;
}

ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

ComPtr<IMFSample> MakeSample(std::optional<LONGLONG> time) {
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateSample(sample.GetAddressOf()))) return nullptr;
    if (time && FAILED(sample->SetSampleTime(*time))) return nullptr;
    return sample;
}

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
    std::function<HRESULT()> call;
};

AsyncCall::AsyncCall(std::function<HRESULT()> call) : state_(std::make_shared<State>()) {
    state_->call = std::move(call);
    thread_ = std::thread([state = state_] {
        const HRESULT hr = state->call();
        std::lock_guard<std::mutex> guard(state->mutex);
        state->done = true;
        state->result = hr;
        state->finished.notify_all();
    });
}

AsyncCall::~AsyncCall() {
    if (Wait(kWait)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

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
    std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::vector<StateAnswer> answers;
    bool autoAnswer = true;
    HRESULT answerStatus = S_OK;
    std::optional<HRESULT> nextAnswerStatus;  // for the next answer only, then answerStatus again
    bool reportPreferredFailure = false;
    unsigned long long markersQueued = 0;
    unsigned long long markersRead = 0;
    unsigned long long stateChangesHandled = 0;
    std::function<void(const RecordedEvent&)> onEvent;
    bool finished = false;
    HRESULT readResult = S_OK;
    // Set before the reader starts and released only after it has finished.
    ComPtr<IMFDeviceTransform> transform;
    ComPtr<IMFMediaEventGenerator> generator;
    SampleSink onSample;  // fixed before the reader starts
    bool pullOutput = false;
};

namespace {

// The test's pipeline passes its configured status on, as a source that answered with it would.
StateAnswer AnswerStateChange(IMFDeviceTransform* transform, DWORD streamId, HRESULT status,
                              bool reportPreferredFailure) {
    host::AnswerOptions options;
    options.apply = [status](DWORD, IMFMediaType*, DeviceStreamState) { return status; };
    options.reportPreferredFailure = reportPreferredFailure;
    host::InputChangeAnswer a = host::AnswerInputChange(transform, streamId, options);
    return StateAnswer{streamId,
                       a.preferredResult,
                       a.state,
                       std::move(a.type),
                       DWORD(status),
                       a.setCalled ? a.setResult : E_UNEXPECTED};
}

}  // namespace

Pipeline::Pipeline() : shared_(std::make_shared<Shared>()) {}

Pipeline::~Pipeline() {
    if (transform_ && shutdownOnDestroy_ && !shutDown_) Shutdown();
    ReleaseTransform();
}

HRESULT Pipeline::Create() {
    HRESULT hr = CreateTransform(IID_IMFDeviceTransform, transform_.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, shared_->generator.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    shared_->transform = transform_;
    reader_ = std::thread([shared = shared_] {
        HRESULT end = S_OK;
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            HRESULT hr = shared->generator->GetEvent(0, event.GetAddressOf());
            if (FAILED(hr)) {
                end = hr;
                break;
            }
            RecordedEvent record{MEUnknown, GUID_NULL, S_OK, std::nullopt};
            event->GetType(&record.type);
            event->GetExtendedType(&record.extendedType);
            event->GetStatus(&record.status);
            UINT32 streamId = 0;
            if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &streamId))) record.streamId = streamId;
            event.Reset();
            if (record.type == MEUnknown && IsEqualGUID(record.extendedType, kStopReading)) break;
            if (record.type == MEUnknown && IsEqualGUID(record.extendedType, kDrainMarker)) {
                std::lock_guard<std::mutex> guard(shared->mutex);
                ++shared->markersRead;
                shared->changed.notify_all();
                continue;
            }
            bool answer = false;
            bool reportPreferredFailure = false;
            HRESULT status = S_OK;
            std::function<void(const RecordedEvent&)> onEvent;
            {
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->events.push_back(record);
                onEvent = shared->onEvent;
                answer = shared->autoAnswer && record.type == METransformInputStreamStateChanged &&
                         record.streamId.has_value();
                status = shared->answerStatus;
                if (answer && shared->nextAnswerStatus) {
                    status = *shared->nextAnswerStatus;
                    shared->nextAnswerStatus.reset();
                }
                reportPreferredFailure = shared->reportPreferredFailure;
                shared->changed.notify_all();
            }
            if (onEvent) onEvent(record);
            if (record.type == METransformHaveOutput && shared->pullOutput) {
                PullOutput(shared->transform.Get(), shared->onSample);
            }
            if (answer) {
                StateAnswer result =
                    AnswerStateChange(shared->transform.Get(), *record.streamId, status, reportPreferredFailure);
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->answers.push_back(std::move(result));
                shared->changed.notify_all();
            }
            if (record.type == METransformInputStreamStateChanged) {
                // Counted once handled: the steps an answer asks are queued by then.
                std::lock_guard<std::mutex> guard(shared->mutex);
                ++shared->stateChangesHandled;
            }
        }
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->finished = true;
        shared->readResult = end;
        shared->changed.notify_all();
    });
    return S_OK;
}

HRESULT Pipeline::Initialize(IUnknown* source, const wchar_t* symbolicLink) {
    if (!transform_) return E_UNEXPECTED;
    ComPtr<IMFAttributes> attributes;
    const HRESULT hr = CreateInitAttributes(source, symbolicLink, attributes.GetAddressOf());
    if (FAILED(hr)) return hr;
    return transform_->InitializeTransform(attributes.Get());
}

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

HRESULT Pipeline::Answer(DWORD inputStreamId, HRESULT status) {
    if (!transform_) return E_UNEXPECTED;
    StateAnswer result = AnswerStateChange(transform_.Get(), inputStreamId, status, false);
    const HRESULT hr = FAILED(result.preferredResult) ? result.preferredResult : result.setResult;
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->answers.push_back(std::move(result));
    shared_->changed.notify_all();
    return hr;
}

std::vector<StateAnswer> Pipeline::Answers() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->answers;
}

HRESULT Pipeline::SetOutputState(DWORD outputStreamId, IMFMediaType* type, DeviceStreamState state) {
    if (!transform_) return E_UNEXPECTED;
    AsyncCall call([transform = transform_, keep = ComPtr<IMFMediaType>(type), outputStreamId, state] {
        return transform->SetOutputStreamState(outputStreamId, keep.Get(), state, 0);
    });
    return call.Wait().value_or(kTimedOut);
}

HRESULT Pipeline::Message(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
    if (!transform_) return E_UNEXPECTED;
    AsyncCall call([transform = transform_, message, param] { return transform->ProcessMessage(message, param); });
    return call.Wait().value_or(kTimedOut);
}

std::vector<RecordedEvent> Pipeline::Events() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->events;
}

size_t Pipeline::CountEvents(const std::function<bool(const RecordedEvent&)>& match) const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    size_t count = 0;
    for (const RecordedEvent& event : shared_->events) count += match(event) ? 1 : 0;
    return count;
}

void Pipeline::ClearEvents() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->events.clear();
    shared_->answers.clear();
}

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

bool Pipeline::Drain(std::chrono::milliseconds timeout) {
    if (!shared_->generator) return false;
    if (FAILED(shared_->generator->QueueEvent(MEUnknown, kDrainMarker, S_OK, nullptr))) return false;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const unsigned long long target = ++shared_->markersQueued;
    return shared_->changed.wait_for(lock, timeout,
                                     [&] { return shared_->markersRead >= target || shared_->finished; }) &&
           shared_->markersRead >= target;
}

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
        finished = shared_->changed.wait_for(lock, kWait, [&] { return shared_->finished; });
    }
    if (finished) {
        reader_.join();
    } else {
        // The reader is stuck inside the transform: leave it running with its references.
        reader_.detach();
        readerStuck_ = true;
    }
}

ULONG Pipeline::ReleaseTransform() {
    StopEvents();
    if (!readerStuck_) {
        {
            std::lock_guard<std::mutex> guard(shared_->mutex);
            shared_->answers.clear();
            shared_->onEvent = nullptr;
        }
        shared_->generator.Reset();
        shared_->transform.Reset();
    }
    if (!transform_) return 0;
    return transform_.Detach()->Release();
}

}  // namespace dmfttest
