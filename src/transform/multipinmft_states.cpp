// Stream states: output stream changes with the input-stream handshake, the pipeline's answers,
// state queries and flushes.
#include "transform/multipinmft.h"
#include "transform/outputchange.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0x0d276e24, 0xa75b, 0x4591, 0x96, 0xd1, 0xa7, 0x3c, 0x3c, 0x13, 0x13, 0xca);

namespace {
bool IsValidState(DeviceStreamState state) { return static_cast<UINT32>(state) <= DeviceStreamState_Disabled; }
}  // namespace

STDMETHODIMP CMultipinMft::SetOutputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                                DWORD) {
    DMFT_LIFECYCLE(Any);
    // First: after Shutdown not even a request that would change nothing succeeds.
    DMFT_LIFECYCLE(Live);
    AutoLock guard(lock);
    return ApplyOutputStreamState(streamId, mediaType, value);
}

// The checks that refuse a request before anything is touched; the change itself is the machine
// of COutputStreamChange.
HRESULT CMultipinMft::ApplyOutputStreamState(DWORD outputStreamId, IMFMediaType* mediaType, DeviceStreamState state) {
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

    COutputStreamChange change(*this, *inputPin, *outputPin, mediaType, match.Get(), state);
    // The change holds this transform's lock by reference, which the analysis cannot see.
    change.Lock().AssertHeld();
    return change.Run();
}

STDMETHODIMP CMultipinMft::SetInputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                               DWORD pipelineStatus) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    if (pin->IsCustom()) return AnswerCustomStream(pin.Get(), mediaType, value, pipelineStatus);
    // A state outside the four would be stored as the pin's state and reported back as such. The
    // refusal still ends the change it answers: no other answer is coming.
    if (!IsValidState(value)) {
        pin->RefuseAnswer(E_INVALIDARG);
        RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId, static_cast<UINT32>(value));
    }
    // The last argument carries the pipeline's status for the input change.
    const HRESULT status = static_cast<HRESULT>(pipelineStatus);
    const HRESULT hr = pin->SetStreamState(mediaType, value, status);
    RETURN_IF_FAILED_TRACED(hr, streamId);
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamState(DWORD streamId, DeviceStreamState* value) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    if (!value) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    *value = pin->GetState();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetOutputStreamState(DWORD streamId, DeviceStreamState* value) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!value) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    ComPtr<COutPin> pin = FindOutputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    *value = pin->GetState();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamPreferredState(DWORD streamId, DeviceStreamState* value,
                                                        IMFMediaType** mediaType) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    ComPtr<CInPin> pin = FindInputPin(streamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, streamId);
    return pin->GetPreferredState(value, mediaType);
}

STDMETHODIMP CMultipinMft::FlushInputStream(DWORD, DWORD) { return S_OK; }

STDMETHODIMP CMultipinMft::FlushOutputStream(DWORD streamIndex, DWORD) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    ComPtr<COutPin> pin = FindOutputPin(streamIndex);
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamIndex);
    const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
    AssertOwnPin(pin);
    const HRESULT hr = pin->Flush();
    RETURN_IF_FAILED_TRACED(hr, streamIndex);
    pin->SetState(previous);
    return S_OK;
}
