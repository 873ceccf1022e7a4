// Stream enumeration and type queries: read-only views of what initialization built.
#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0x667ce786, 0xf1ee, 0x46c2, 0xa5, 0xb4, 0x6b, 0xcc, 0xc5, 0x8f, 0x63, 0x43);

STDMETHODIMP CMultipinMft::GetStreamCount(DWORD* inputStreams, DWORD* outputStreams) {
    AutoLock guard(lock);
    if (!inputStreams || !outputStreams) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *inputStreams = inputStreamCount;
    *outputStreams = outputStreamCount;
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetStreamIDs(DWORD inputIdArraySize, DWORD* inputStreamIds, DWORD outputIdArraySize,
                                        DWORD* outputStreamIds) {
    AutoLock guard(lock);
    // One array too small is as much a failure as both; nothing is written then.
    if (inputIdArraySize < inputStreamCount || outputIdArraySize < outputStreamCount) {
        TRACE_ERROR(MF_E_BUFFERTOOSMALL, inputIdArraySize, outputIdArraySize);
        return MF_E_BUFFERTOOSMALL;
    }
    if (inputIdArraySize != 0) {
        if (!inputStreamIds) {
            TRACE_ERROR(E_POINTER);
            return E_POINTER;
        }
        for (DWORD i = 0; i < inputStreamCount; ++i) inputStreamIds[i] = inputPins[i]->GetStreamId();
    }
    if (outputIdArraySize != 0) {
        if (!outputStreamIds) {
            TRACE_ERROR(E_POINTER);
            return E_POINTER;
        }
        for (DWORD i = 0; i < outputStreamCount; ++i) outputStreamIds[i] = outputPins[i]->GetStreamId();
    }
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputAvailableType(DWORD inputStreamId, DWORD typeIndex, IMFMediaType** mediaType) {
    AutoLock guard(lock);
    if (!mediaType) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    ComPtr<CInPin> pin = FindInputPin(inputStreamId);
    if (!pin) {
        TRACE_ERROR(MF_E_INVALIDSTREAMNUMBER, inputStreamId);
        return MF_E_INVALIDSTREAMNUMBER;
    }
    *mediaType = nullptr;
    return pin->GetMediaTypeAt(typeIndex, mediaType);
}

STDMETHODIMP CMultipinMft::GetOutputAvailableType(DWORD outputStreamId, DWORD typeIndex, IMFMediaType** mediaType) {
    AutoLock guard(lock);
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) {
        TRACE_ERROR(MF_E_INVALIDSTREAMNUMBER, outputStreamId);
        return MF_E_INVALIDSTREAMNUMBER;
    }
    if (!mediaType) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *mediaType = nullptr;
    return pin->GetMediaTypeAt(typeIndex, mediaType);
}

STDMETHODIMP CMultipinMft::GetInputCurrentType(DWORD, IMFMediaType**) { return S_OK; }

STDMETHODIMP CMultipinMft::GetOutputCurrentType(DWORD outputStreamId, IMFMediaType** mediaType) {
    AutoLock guard(lock);
    if (!mediaType) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *mediaType = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) {
        TRACE_ERROR(MF_E_INVALIDSTREAMNUMBER, outputStreamId);
        return MF_E_INVALIDSTREAMNUMBER;
    }
    ComPtr<IMFMediaType> current = pin->GetCurrentMediaType();
    if (!current) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *mediaType = current.Detach();
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetInputStreamAttributes(DWORD inputStreamId, IMFAttributes** streamAttributes) {
    AutoLock guard(lock);
    if (!streamAttributes) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *streamAttributes = nullptr;
    ComPtr<CInPin> pin = FindInputPin(inputStreamId);
    if (!pin) {
        TRACE_ERROR(E_INVALIDARG, inputStreamId);
        return E_INVALIDARG;
    }
    return pin->GetAttributes(streamAttributes);
}

STDMETHODIMP CMultipinMft::GetOutputStreamAttributes(DWORD outputStreamId, IMFAttributes** streamAttributes) {
    AutoLock guard(lock);
    if (!streamAttributes) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *streamAttributes = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) {
        TRACE_ERROR(E_INVALIDARG, outputStreamId);
        return E_INVALIDARG;
    }
    return pin->GetAttributes(streamAttributes);
}
