// Stream enumeration and type queries: read-only views of what initialization built.
#include "transform/multipinmft.h"

// Answers the pipeline's questions about streams: how many there are, their IDs, the types they
// offer, the output's current type and their attributes. A query that names a stream takes the
// transform's lock, finds the pin by its ID and passes on what the pin returns, so the type lists
// and attributes stay with the pins. An output stream change leaves that lock while it waits for
// the pipeline, so these queries can run in the middle of one.
DMFT_TRACE_FILE(0x667ce786, 0xf1ee, 0x46c2, 0xa5, 0xb4, 0x6b, 0xcc, 0xc5, 0x8f, 0x63, 0x43);

// Both pointers are required: with one null, neither count is written.
STDMETHODIMP CMultipinMft::GetStreamCount(DWORD* inputStreams, DWORD* outputStreams) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!inputStreams || !outputStreams) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *inputStreams = inputStreamCount;
    *outputStreams = outputStreamCount;
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetStreamIDs(DWORD inputIdArraySize, DWORD* inputStreamIds, DWORD outputIdArraySize,
                                        DWORD* outputStreamIds) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    // One array too small is as much a failure as both; nothing is written then.
    if (inputIdArraySize < inputStreamCount || outputIdArraySize < outputStreamCount) RETURN_IF_FAILED_TRACED(MF_E_BUFFERTOOSMALL, inputIdArraySize, outputIdArraySize);
    // Size 0 gets this far only when there are no such streams, so a null array is accepted then.
    if (inputIdArraySize != 0) {
        if (!inputStreamIds) RETURN_IF_FAILED_TRACED(E_POINTER);
        // The stream count bounds the loop, not the array size: with 2 inputs and room for 5,
        // entries 0 and 1 are written and the rest stay untouched.
        for (DWORD i = 0; i < inputStreamCount; ++i) inputStreamIds[i] = inputPins[i]->GetStreamId();
    }
    if (outputIdArraySize != 0) {
        if (!outputStreamIds) RETURN_IF_FAILED_TRACED(E_POINTER);
        for (DWORD i = 0; i < outputStreamCount; ++i) outputStreamIds[i] = outputPins[i]->GetStreamId();
    }
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputAvailableType(DWORD inputStreamId, DWORD typeIndex, IMFMediaType** mediaType) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    ComPtr<CInPin> pin = FindInputPin(inputStreamId);
    // An unknown stream returns before the caller's pointer is cleared.
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, inputStreamId);
    *mediaType = nullptr;
    // The index is not checked here; the pin's result goes back unchanged.
    return pin->GetMediaTypeAt(typeIndex, mediaType);
}

STDMETHODIMP CMultipinMft::GetOutputAvailableType(DWORD outputStreamId, DWORD typeIndex, IMFMediaType** mediaType) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, outputStreamId);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *mediaType = nullptr;
    return pin->GetMediaTypeAt(typeIndex, mediaType);
}

STDMETHODIMP CMultipinMft::GetInputCurrentType(DWORD, IMFMediaType**) { return S_OK; }

STDMETHODIMP CMultipinMft::GetOutputCurrentType(DWORD outputStreamId, IMFMediaType** mediaType) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *mediaType = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, outputStreamId);
    // While a change waits for its answer this is still the old type, since the output takes the
    // new one only after the wait.
    ComPtr<IMFMediaType> current = pin->GetCurrentMediaType();
    // Returned untraced, with the caller's pointer already null.
    if (!current) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *mediaType = current.Detach();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamAttributes(DWORD inputStreamId, IMFAttributes** streamAttributes) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!streamAttributes) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *streamAttributes = nullptr;
    ComPtr<CInPin> pin = FindInputPin(inputStreamId);
    // An unknown stream gives E_INVALIDARG here, not the MF_E_INVALIDSTREAMNUMBER of the type
    // queries.
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, inputStreamId);
    return pin->GetAttributes(streamAttributes);
}

STDMETHODIMP CMultipinMft::GetOutputStreamAttributes(DWORD outputStreamId, IMFAttributes** streamAttributes) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!streamAttributes) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *streamAttributes = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, outputStreamId);
    return pin->GetAttributes(streamAttributes);
}
