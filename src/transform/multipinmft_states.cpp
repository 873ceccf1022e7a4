// Stream states: output stream changes with the input-stream handshake, the pipeline's answers,
// state queries and flushes.
#include "transform/multipinmft.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0x0d276e24, 0xa75b, 0x4591, 0x96, 0xd1, 0xa7, 0x3c, 0x3c, 0x13, 0x13, 0xca);

namespace {
constexpr size_t kStateCount = 4;

// The state asked of the input stream, by the output stream's previous state (row) and the
// requested output state (column). An output stream left Disabled keeps its input Disabled.
constexpr DeviceStreamState StreamStateTargetTable[kStateCount][kStateCount] = {
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Disabled, DeviceStreamState_Disabled, DeviceStreamState_Disabled, DeviceStreamState_Disabled},
};

bool IsValidState(DeviceStreamState state) { return static_cast<UINT32>(state) < kStateCount; }
}  // namespace

STDMETHODIMP CMultipinMft::SetOutputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                                DWORD) {
    AutoLock guard(lock);
    return ApplyOutputStreamState(streamId, mediaType, value);
}

HRESULT CMultipinMft::ApplyOutputStreamState(DWORD outputStreamId, IMFMediaType* mediaType, DeviceStreamState state) {
    // First: after Shutdown not even a request that would change nothing succeeds.
    if (IsShuttingDown()) RETURN_IF_FAILED_TRACED(MF_E_SHUTDOWN, outputStreamId);
    if (!IsValidState(state)) RETURN_IF_FAILED_TRACED(E_INVALIDARG, outputStreamId, static_cast<UINT32>(state));
    ComPtr<COutPin> outputPin = FindOutputPin(outputStreamId);
    if (!outputPin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, outputStreamId);
    if (TraceInfoEnabled()) {
        ComPtr<IMFMediaType> current = outputPin->GetCurrentMediaType();
        CMediaTypePrinter currentText(current.Get());
        CMediaTypePrinter requestedText(mediaType);
        TRACE_INFO(outputStreamId, currentText.ToString());
        TRACE_INFO(outputStreamId, requestedText.ToString(), static_cast<UINT32>(state));
    }

    ComPtr<IMFMediaType> match;
    if (mediaType) {
        if (!outputPin->IsMediaTypeSupported(mediaType, match.GetAddressOf())) RETURN_IF_FAILED_TRACED(MF_E_INVALIDMEDIATYPE, outputStreamId);
        // A type the stream does not offer would have no input type behind it.
        if (!match) RETURN_IF_FAILED_TRACED(MF_E_INVALIDMEDIATYPE, outputStreamId);
    }

    const auto entry = outputToInputStreamMap.find(outputStreamId);
    if (entry == outputToInputStreamMap.end()) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, outputStreamId);
    const DWORD inputStreamId = entry->second;
    ComPtr<CInPin> inputPin = FindInputPin(inputStreamId);
    if (!inputPin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, outputStreamId, inputStreamId);
    // The second change would take the first one's Disabled states for the stream's own and
    // overwrite its preference while it waits unlocked.
    if (!inputPin->TryBeginHandshake()) RETURN_IF_FAILED_TRACED(MF_E_INVALIDREQUEST, outputStreamId, inputStreamId);
    CInPin::HandshakeScope handshake(inputPin.Get());
    ComPtr<IMFMediaType> inputCurrent = inputPin->GetCurrentMediaType();

    // From here on neither pin passes samples.
    const DeviceStreamState previousInput = inputPin->SetState(DeviceStreamState_Disabled);
    const DeviceStreamState previousOutput = outputPin->SetState(DeviceStreamState_Disabled);
    outputPin->SampleLock().AssertHeld();
    outputPin->Flush();
    inputPin->Flush();
    // A change that does not happen leaves both streams as they were, so that a later request
    // starts from the real states instead of a Disabled one that nobody asked for.
    auto restoreStates = [&] {
        inputPin->SetState(previousInput);
        outputPin->SetState(previousOutput);
    };

    const size_t row = IsValidState(previousOutput) ? previousOutput : DeviceStreamState_Disabled;
    const DeviceStreamState target = StreamStateTargetTable[row][state];

    // Only a request for the state the output already has, whose input already is where the
    // table asks, can be answered without a change: an output Run over a Disabled input (the
    // table's Disabled row) must go through the handshake to start again.
    if (state == previousOutput && previousInput == target && match && inputCurrent) {
        DWORD flags = 0;
        if (match->IsEqual(inputCurrent.Get(), &flags) == S_OK) {
            restoreStates();
            return S_OK;
        }
    }

    // Without the event the pipeline never answers: fail instead of waiting for ever.
    CInPin::Preference previousPreference;
    HRESULT hr = inputPin->RequestStateChange(match.Get(), target, &previousPreference);
    if (SUCCEEDED(hr)) {
        // The pipeline's GetInputStreamPreferredState and SetInputStreamState need the lock.
        AutoUnlock unlock(lock);
        hr = inputPin->WaitForStateChange();
    }
    if (IsShutDown()) hr = MF_E_SHUTDOWN;
    if (FAILED(hr)) {
        TRACE_ERROR(hr, outputStreamId, inputStreamId);
        inputPin->RestorePreference(previousPreference);
        restoreStates();
        return hr;
    }

    hr = outputPin->ChangeMediaType(match.Get(), mediaType, state);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, outputStreamId);
        // The output keeps its type; the input goes back to the type and state behind it, so that
        // no sample of the new input type leaves as the old output type, and the next request
        // starts from real states instead of a Disabled one nobody asked for.
        inputPin->RestoreStreamState(inputCurrent.Get(), previousInput);
        inputPin->RestorePreference(previousPreference);
        restoreStates();
        return hr;
    }
    hr = QueueInputStreamEvent(MEUnknown, MEDeviceStreamCreated, outputStreamId);
    RETURN_IF_FAILED_TRACED(hr, outputStreamId);
    outputPin->SetDiscontinuity(TRUE);
    return S_OK;
}

STDMETHODIMP CMultipinMft::SetInputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                               DWORD pipelineStatus) {
    AutoLock guard(lock);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    if (pin->IsCustom()) return AnswerCustomStream(pin.Get(), mediaType, value, pipelineStatus);
    // A state outside the four would be stored as the pin's state and reported back as such.
    if (!IsValidState(value)) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId, static_cast<UINT32>(value));
    // The last argument carries the pipeline's status for the input change.
    const HRESULT status = static_cast<HRESULT>(pipelineStatus);
    const HRESULT hr = pin->SetStreamState(mediaType, value, status);
    RETURN_IF_FAILED_TRACED(hr, streamId);
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamState(DWORD streamId, DeviceStreamState* value) {
    AutoLock guard(lock);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    if (!value) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    *value = pin->GetState();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetOutputStreamState(DWORD streamId, DeviceStreamState* value) {
    AutoLock guard(lock);
    if (!value) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    ComPtr<COutPin> pin = FindOutputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    *value = pin->GetState();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamPreferredState(DWORD streamId, DeviceStreamState* value,
                                                        IMFMediaType** mediaType) {
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    return pin->GetPreferredState(value, mediaType);
}

STDMETHODIMP CMultipinMft::FlushInputStream(DWORD, DWORD) { return S_OK; }

STDMETHODIMP CMultipinMft::FlushOutputStream(DWORD streamIndex, DWORD) {
    AutoLock guard(lock);
    ComPtr<COutPin> pin = FindOutputPin(streamIndex);
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamIndex);
    const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
    pin->SampleLock().AssertHeld();
    const HRESULT hr = pin->Flush();
    RETURN_IF_FAILED_TRACED(hr, streamIndex);
    pin->SetState(previous);
    return S_OK;
}
