// Camera control pass-through: the transform's own kernel-streaming requests go unchanged to the
// device source's control. No lock: requests may arrive at any time, also during a handshake.
#include "transform/multipinmft.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0xf06280a1, 0xba20, 0x427b, 0x97, 0xc6, 0x28, 0x6d, 0x18, 0xce, 0x48, 0x20);

STDMETHODIMP CMultipinMft::KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID propertyData,
                                      ULONG dataLength, ULONG* bytesReturned) {
    DMFT_LIFECYCLE(Any);
    if (!property || !bytesReturned) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    // Before a successful initialization there is no device to ask.
    if (!sourceKsControl) RETURN_IF_FAILED_TRACED(E_NOTIMPL);
    // The identifier is read for tracing only, and only when the request is long enough to hold one.
    const bool hasIdentifier = propertyLength >= sizeof(KSIDENTIFIER);
    GUID set = GUID_NULL;
    ULONG id = 0;
    if (hasIdentifier) {
        set = property->Set;
        id = property->Id;
        if (IsEqualGUID(set, KSPROPERTYSETID_ExtendedCameraControl)) {
            TRACE_INFO(id);
        }
    }
    const HRESULT hr = sourceKsControl->KsProperty(property, propertyLength, propertyData, dataLength, bytesReturned);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, id);
    }
    if (hasIdentifier && TraceInfoEnabled()) {
        const UniqueArray<char> setText(GuidToString(set));
        TRACE_INFO(setText.Get(), id, hr);
    }
    return hr;
}

STDMETHODIMP CMultipinMft::KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID methodData, ULONG dataLength,
                                    ULONG* bytesReturned) {
    DMFT_LIFECYCLE(Any);
    if (!sourceKsControl) RETURN_IF_FAILED_TRACED(E_NOTIMPL);
    return sourceKsControl->KsMethod(method, methodLength, methodData, dataLength, bytesReturned);
}

STDMETHODIMP CMultipinMft::KsEvent(PKSEVENT event, ULONG eventLength, LPVOID eventData, ULONG dataLength,
                                   ULONG* bytesReturned) {
    DMFT_LIFECYCLE(Any);
    if (!sourceKsControl) RETURN_IF_FAILED_TRACED(E_NOTIMPL);
    const HRESULT hr = sourceKsControl->KsEvent(event, eventLength, eventData, dataLength, bytesReturned);
    TRACE_INFO(hr);
    return hr;
}
