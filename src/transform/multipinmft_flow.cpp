// Sample flow and messages: samples in and out, the streaming gate, flushes, the Direct3D manager
// and the start and stop of custom streams.
#include "transform/multipinmft.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0xef53e96c, 0x8a30, 0x47a1, 0xbe, 0xf3, 0x21, 0x79, 0x9b, 0x2e, 0xdb, 0x0a);

namespace {
constexpr LONG kStreaming = DeviceStreamState_Run;
constexpr LONG kNotStreaming = 0;
}  // namespace

bool CMultipinMft::IsStreaming() noexcept { return LoadAcquire(&streamingState) == kStreaming; }

STDMETHODIMP CMultipinMft::ProcessInput(DWORD inputStreamId, IMFSample* sample, DWORD) {
    DMFT_LIFECYCLE(Any);
    HRESULT delivered = S_OK;
    {
        AutoLock guard(lock);
        CInPin* const pin = LookUpInputPin(inputStreamId);
        if (!pin) {
            if (sample) sample->Release();
            RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, inputStreamId);
        }
        // No sample, nothing to announce.
        if (!sample) {
            TRACE_ERROR(E_INVALIDARG, inputStreamId);
            return S_OK;
        }
        if (!IsStreaming()) {
            sample->Release();
            return S_OK;
        }
        // The caller's reference passed to the transform travels on to the output queue, which
        // keeps it; whoever drops the sample on the way releases it.
        AssertOwnPin(pin);
        delivered = pin->SendSample(sample);
    }
    // After the lock: queueing an event allocates it, takes the event queue's own lock and wakes
    // the reader, all of which would hold up the pipeline's ProcessOutput under the transform
    // lock. The sample is queued already, so the reader finds it.
    if (delivered == S_OK) {
        // A lost announcement is only traced: the sample can still be collected.
        const HRESULT queued = QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        if (FAILED(queued)) {
            TRACE_ERROR(queued, inputStreamId);
        }
        return S_OK;
    }
    if (SUCCEEDED(delivered)) return S_OK;
    TRACE_ERROR(delivered, inputStreamId);
    // A delivery failure reaches the pipeline as an MEError event, not as a failed ProcessInput.
    RETURN_IF_FAILED_TRACED(QueueEvent(MEError, GUID_NULL, delivered, nullptr), inputStreamId);
    return S_OK;
}

STDMETHODIMP CMultipinMft::ProcessOutput(DWORD flags, DWORD outputBufferCount, MFT_OUTPUT_DATA_BUFFER* outputSamples,
                                         DWORD* status) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (outputBufferCount > outputStreamCount) RETURN_IF_FAILED_TRACED(E_INVALIDARG, outputBufferCount);
    if (!status || (outputBufferCount > 0 && !outputSamples)) RETURN_IF_FAILED_TRACED(E_POINTER, outputBufferCount);
    *status = 0;
    // Every buffer is checked before any is served: a caller that ignores the buffers of a failed
    // call would leak the samples already handed out.
    for (DWORD i = 0; i < outputBufferCount; ++i) {
        if (!LookUpOutputPin(outputSamples[i].dwStreamID)) RETURN_IF_FAILED_TRACED(E_INVALIDARG, outputSamples[i].dwStreamID);
    }
    for (DWORD i = 0; i < outputBufferCount; ++i) {
        COutPin* const pin = LookUpOutputPin(outputSamples[i].dwStreamID);
        AssertOwnPin(pin);
        // An empty queue is no failure of ProcessOutput: the buffer just holds no sample.
        pin->GetOutputSample(flags, &outputSamples[i], status);
    }
    return S_OK;
}

STDMETHODIMP CMultipinMft::ProcessEvent(DWORD, IMFMediaEvent*) { return S_OK; }

STDMETHODIMP CMultipinMft::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    TraceMftMessage(message);
    HRESULT hr = S_OK;
    switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH:
            hr = FlushAllOutputPins();
            break;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            hr = SetD3DManagerMessage(param);
            break;
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
            InterlockedExchange(&streamingState, kStreaming);
            ChangeCustomStreamStates(DeviceStreamState_Run);
            break;
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
            InterlockedExchange(&streamingState, kNotStreaming);
            ChangeCustomStreamStates(DeviceStreamState_Stop);
            break;
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
            InterlockedExchange(&streamingState, kNotStreaming);
            break;
        default:
            break;
    }
    TRACE_INFO(static_cast<UINT32>(message), hr);
    return hr;
}

HRESULT CMultipinMft::FlushAllOutputPins() {
    for (const ComPtr<COutPin>& pin : outputPins) {
        AssertOwnPin(pin);
        const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
        pin->Flush();
        pin->SetState(previous);
    }
    return S_OK;
}

HRESULT CMultipinMft::SetD3DManagerMessage(ULONG_PTR param) {
    IUnknown* const manager = reinterpret_cast<IUnknown*>(param);
    HRESULT hr = S_OK;
    if (manager) {
        ComPtr<IUnknown> queried;
        hr = manager->QueryInterface(IID_IDirect3DDeviceManager9, reinterpret_cast<void**>(queried.GetAddressOf()));
        if (FAILED(hr)) {
            hr = manager->QueryInterface(IID_IMFDXGIDeviceManager, reinterpret_cast<void**>(queried.GetAddressOf()));
        }
        if (FAILED(hr)) {
            TRACE_ERROR(hr);
        } else if (d3dManager.Get() != manager) {
            d3dManager = manager;
        }
    } else {
        d3dManager = nullptr;
    }
    for (const ComPtr<CInPin>& pin : inputPins) pin->SetD3DManager(d3dManager.Get());
    for (const ComPtr<COutPin>& pin : outputPins) pin->SetD3DManager(d3dManager.Get());
    return hr;
}
