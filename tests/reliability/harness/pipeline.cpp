/*
 * Drives a transform the way a camera pipeline would. CreateTransform obtains it from the module's
 * class factory; PipelineThread then blocks on its event queue, answers input-stream handshakes
 * and, if asked, has PullOutput collect samples. Counters are atomics and the error list has a
 * lock, so a test can read them while the thread runs.
 */
#include "harness/pipeline.h"

#include <chrono>
#include <vector>

#include "module/dllmain.h"
#include "module/ids.h"

namespace rel {

namespace {
// Extended type of the event that wakes the event thread to end it.
constexpr GUID kQuitEvent = {0x3d0c6f52, 0x8e1b, 0x4f7a, {0xb2, 0x6d, 0x41, 0x90, 0x5e, 0x27, 0xc3, 0x18}};
}  // namespace

HRESULT CreateTransform(IMFDeviceTransform** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IMFDeviceTransform, reinterpret_cast<void**>(out));
    return hr;
}

unsigned PullOutput(IMFDeviceTransform* transform, const SampleSink& onSample) {
    DWORD inputs = 0, outputs = 0;
    if (FAILED(transform->GetStreamCount(&inputs, &outputs)) || outputs == 0) return 0;
    // One buffer per output stream in one call, as the pipeline asks.
    std::vector<MFT_OUTPUT_DATA_BUFFER> buffers(outputs);
    // Takes output ids to be 0 to outputs - 1 and does not ask for them.
    for (DWORD id = 0; id < outputs; ++id) buffers[id].dwStreamID = id;
    DWORD status = 0;
    // The result is not looked at: whatever samples and events stand in the buffers afterwards are
    // collected and released.
    transform->ProcessOutput(0, outputs, buffers.data(), &status);
    unsigned collected = 0;
    for (MFT_OUTPUT_DATA_BUFFER& buffer : buffers) {
        if (buffer.pSample) {
            ++collected;
            // The reference is dropped right after this call, so a sink that keeps the sample must
            // add its own.
            if (onSample) onSample(buffer.dwStreamID, buffer.pSample);
            buffer.pSample->Release();
        }
        if (buffer.pEvents) buffer.pEvents->Release();
    }
    return collected;
}

PipelineThread::PipelineThread(IMFDeviceTransform* transform, Options options)
    : transform_(transform), options_(std::move(options)) {
    transform_->QueryInterface(IID_IMFMediaEventGenerator, events_.ReleaseAndGetVoidAddressOf());
    // Without a generator no thread starts, and done_ keeps Join from using the null pointer.
    if (!events_) {
        done_ = true;
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

PipelineThread::~PipelineThread() { Join(); }

void PipelineThread::Join() {
    // Set before the event is queued, because Run ignores a quit event while this is false.
    quit_ = true;
    while (!done_.load()) {
        // Fails once the queue is shut down, and then GetEvent ends the thread by itself.
        events_->QueueEvent(MEUnknown, kQuitEvent, S_OK, nullptr);
        // Waits about 20 ms or more before posting again; events queued earlier are handled first.
        for (int i = 0; i < 20 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<HRESULT> PipelineThread::Errors() const {
    std::lock_guard<std::mutex> guard(errorsLock_);
    return errors_;
}

void PipelineThread::Run() {
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        // With flags 0 this blocks until an event arrives or the queue is shut down.
        HRESULT hr = events_->GetEvent(0, event.GetAddressOf());
        if (FAILED(hr)) {
            // Stays S_OK when the quit event ends the loop.
            endReason_ = hr;
            break;
        }
        MediaEventType type = MEUnknown;
        event->GetType(&type);
        GUID extended = GUID_NULL;
        event->GetExtendedType(&extended);
        if (type == MEUnknown && IsEqualGUID(extended, kQuitEvent)) {
            if (quit_) break;
            continue;
        }
        if (type == METransformInputStreamStateChanged) {
            Answer(event.Get());
        } else if (type == METransformHaveOutput) {
            // Counted even when output is not pulled.
            ++haveOutput_;
            if (options_.pullOutput) PullOutput(transform_.Get(), options_.onSample);
        } else if (type == MEError) {
            HRESULT status = S_OK;
            event->GetStatus(&status);
            std::lock_guard<std::mutex> guard(errorsLock_);
            errors_.push_back(status);
        } else if (type == MEUnknown && IsEqualGUID(extended, MEDeviceStreamCreated)) {
            ++streamCreated_;
        }
    }
    done_ = true;
}

// Reads the preferred state and applies it, as the pipeline does; a failure to read it is
// passed back as the status of the change, so the waiting call ends with it.
void PipelineThread::Answer(IMFMediaEvent* event) {
    ++handshakes_;
    UINT32 stream = 0;
    HRESULT hr = event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream);
    // Without a stream id there is nothing to address an answer to.
    if (FAILED(hr)) {
        ++failedAnswers_;
        return;
    }
    // Gives the failure path below a defined state to pass.
    DeviceStreamState state = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    hr = transform_->GetInputStreamPreferredState(stream, &state, type.GetAddressOf());
    if (FAILED(hr)) {
        ++failedAnswers_;
        transform_->SetInputStreamState(stream, nullptr, state, static_cast<DWORD>(hr));
        return;
    }
    if (FAILED(transform_->SetInputStreamState(stream, type.Get(), state, 0))) ++failedAnswers_;
}

}  // namespace rel
