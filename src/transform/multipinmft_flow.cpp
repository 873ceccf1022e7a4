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
    HRESULT hr = S_OK;
    DWORD announcements = 0;
    {
        AutoLock guard(lock);
        CInPin* const pin = LookUpInputPin(inputStreamId);
        if (!pin) {
            if (sample) sample->Release();
            TRACE_ERROR(MF_E_INVALIDSTREAMNUMBER, inputStreamId);
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!IsStreaming()) {
            if (sample) sample->Release();
            return S_OK;
        }
        // The caller's reference passed to the transform travels on to the output queue, which
        // keeps it; whoever drops the sample on the way releases it.
        deferAnnouncements = true;
        hr = pin->SendSample(sample);
        deferAnnouncements = false;
        announcements = pendingAnnouncements;
        pendingAnnouncements = 0;
        if (FAILED(hr)) {
            TRACE_ERROR(hr, inputStreamId);
        }
    }
    // After the lock: queueing an event allocates it, takes the event queue's own lock and wakes
    // the reader, all of which would hold up the pipeline's ProcessOutput under the transform
    // lock. The sample is queued already, so the reader finds it. As inside the queue, a lost
    // announcement is only traced: the sample can still be collected.
    for (; announcements > 0; --announcements) {
        const HRESULT queued = QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        if (FAILED(queued)) {
            TRACE_ERROR(queued, inputStreamId);
        }
    }
    return hr;
}

HRESULT CMultipinMft::AnnounceOutput() {
    if (deferAnnouncements) {
        ++pendingAnnouncements;
        return S_OK;
    }
    return QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
}

STDMETHODIMP CMultipinMft::ProcessOutput(DWORD flags, DWORD outputBufferCount, MFT_OUTPUT_DATA_BUFFER* outputSamples,
                                         DWORD* status) {
    AutoLock guard(lock);
    if (outputBufferCount > outputStreamCount) {
        TRACE_ERROR(E_INVALIDARG, outputBufferCount);
        return E_INVALIDARG;
    }
    if (!status || (outputBufferCount > 0 && !outputSamples)) {
        TRACE_ERROR(E_POINTER, outputBufferCount);
        return E_POINTER;
    }
    *status = 0;
    // Every buffer is checked before any is served: a caller that ignores the buffers of a failed
    // call would leak the samples already handed out.
    for (DWORD i = 0; i < outputBufferCount; ++i) {
        if (!LookUpOutputPin(outputSamples[i].dwStreamID)) {
            TRACE_ERROR(E_INVALIDARG, outputSamples[i].dwStreamID);
            return E_INVALIDARG;
        }
    }
    for (DWORD i = 0; i < outputBufferCount; ++i) {
        // An empty queue is no failure of ProcessOutput: the buffer just holds no sample.
        LookUpOutputPin(outputSamples[i].dwStreamID)->GetOutputSample(flags, &outputSamples[i], status);
    }
    return S_OK;
}

STDMETHODIMP CMultipinMft::ProcessEvent(DWORD, IMFMediaEvent*) { return S_OK; }

// Opens or closes the sample gate, then moves the custom streams; their result is traced only.
void CMultipinMft::SetStreamingGate(LONG gate, DeviceStreamState customTarget) {
    InterlockedExchange(&streamingState, gate);
    HRESULT hr = S_OK;
    {
        // Custom streams wait for the pipeline's answers, which need the lock.
        AutoUnlock unlock(lock);
        hr = ChangeCustomStreamStates(customTarget);
    }
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
    }
}

STDMETHODIMP CMultipinMft::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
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
            SetStreamingGate(kStreaming, DeviceStreamState_Run);
            break;
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
            SetStreamingGate(kNotStreaming, DeviceStreamState_Stop);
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

HRESULT CMultipinMft::ChangeCustomStreamStates(DeviceStreamState target) {
    if (customPinCount == 0) return S_OK;
    for (const ComPtr<CInPin>& pin : inputPins) {
        BOOL isCustom = FALSE;
        if (FAILED(IsCustomStreamPin(pin.Get(), &isCustom)) || !isCustom) continue;
        const DWORD id = pin->GetStreamId();
        // A concurrent streaming message is negotiating this stream; its waits take the answers.
        // (Once Shutdown has begun, the pin refuses every request: no negotiation starts.)
        if (!pin->TryBeginHandshake()) {
            TRACE_ERROR(MF_E_INVALIDREQUEST, id);
            return MF_E_INVALIDREQUEST;
        }
        const HRESULT hr = [&]() -> HRESULT {
            CInPin::HandshakeScope handshake(pin.Get());
            ComPtr<IMFMediaType> firstType;
            if (target == DeviceStreamState_Run) {
                const HRESULT copied = pin->GetMediaTypeAt(0, firstType.GetAddressOf());
                if (FAILED(copied)) return copied;
            }
            // The custom stream passes through Disabled first, itself a negotiation unless it is
            // Disabled already.
            if (pin->GetPreferredStateValue() != DeviceStreamState_Disabled) {
                const HRESULT disabled = pin->NegotiateState(DeviceStreamState_Disabled, nullptr);
                if (FAILED(disabled)) return disabled;
            }
            return pin->NegotiateState(target, firstType.Get());
        }();
        if (IsShutDown()) {
            TRACE_ERROR(MF_E_SHUTDOWN, id);
            return MF_E_SHUTDOWN;
        }
        if (FAILED(hr)) {
            TRACE_ERROR(hr, id);
            return hr;
        }
    }
    return S_OK;
}
