// The transform object: identity, construction and destruction, its attribute store, shutdown,
// the real-time client and allocator-control faces, and the pin lookups.
#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0x7b2a99fc, 0x5d4e, 0x488a, 0xa2, 0x31, 0xa0, 0xa6, 0xad, 0xba, 0x32, 0x3c);

CMultipinMft::CMultipinMft() noexcept {
    // The store is filled locally and published only when every attribute is set. If any step
    // fails, the member stays null, so GetAttributes fails instead of handing out a half-filled
    // store.
    ComPtr<IMFAttributes> store;
    HRESULT hr = MFCreateAttributes(store.GetAddressOf(), 0);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return;
    }
    hr = store->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return;
    }
    hr = store->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return;
    }
    hr = store->SetUINT32(MF_SA_D3D_AWARE, TRUE);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return;
    }
    hr = store->SetString(MFT_ENUM_HARDWARE_URL_Attribute, L"NorvaleDMFTFilter");
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return;
    }
    attributes = store;
}

CMultipinMft::~CMultipinMft() {
    // Before anything goes: a plug-in's query must not reach a transform being destroyed.
    if (connectionPoint) connectionPoint->Detach();
    // Uncontended: the last reference is gone.
    AutoLock guard(lock);
    ReleasePins();
    symbolicLink.Reset();
    sourceTransform = nullptr;
    outputToInputStreamMap.clear();
    attributes = nullptr;
    sourceKsControl = nullptr;
    d3dManager = nullptr;
}

// An input pin and its output pin reference each other (the output pin's control is the input
// pin's IKsControl face), so the links are broken first, as Shutdown does; otherwise a transform
// released without Shutdown would leak every linked pair.
void CMultipinMft::ReleasePins() {
    for (const ComPtr<CInPin>& pin : inputPins) pin->ShutdownPin();
    customStreams.Clear();
    inputPins.clear();
    outputPins.clear();
    inputIdsAreIndexes = true;
    outputIdsAreIndexes = true;
}

STDMETHODIMP CMultipinMft::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) RETURN_IF_FAILED_TRACED(E_POINTER);
    *ppv = nullptr;
    // COM identifies an object by its IUnknown pointer, and several bases here derive from
    // IUnknown, so that query must give the same base each time. The IMFTransform face is a member
    // object that forwards its queries to this method, which makes it part of the same identity.
    if (IsEqualIID(riid, IID_IMFDeviceTransform) || IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IMFDeviceTransform*>(this);
    } else if (IsEqualIID(riid, IID_IMFMediaEventGenerator)) {
        *ppv = static_cast<IMFMediaEventGenerator*>(static_cast<CMediaEventGenerator*>(this));
    } else if (IsEqualIID(riid, IID_IMFShutdown)) {
        *ppv = static_cast<IMFShutdown*>(this);
    } else if (IsEqualIID(riid, IID_IMFTransform)) {
        *ppv = static_cast<IMFTransform*>(&transformFace);
    } else if (IsEqualIID(riid, IID_IKsControl)) {
        *ppv = static_cast<IKsControl*>(this);
    } else if (IsEqualIID(riid, IID_IMFRealTimeClientEx)) {
        *ppv = static_cast<IMFRealTimeClientEx*>(this);
    } else if (IsEqualIID(riid, IID_IMFSampleAllocatorControl)) {
        *ppv = static_cast<IMFSampleAllocatorControl*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Overrides the generator's counting as well, so every face, including the IMFTransform member,
// shares this one count. It starts at 0 and the creator takes the first reference.
STDMETHODIMP_(ULONG) CMultipinMft::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CMultipinMft::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

bool CMultipinMft::TryAddRef() noexcept {
    // Exchanging 0 for 0 changes nothing; it is an interlocked read of the count.
    LONG count = InterlockedCompareExchange(&refCount, 0, 0);
    while (count > 0) {
        // Adds one only if the count is still what was last read. With count 2, the exchange
        // writes 3 and returns 2, which ends the loop; if another thread made it 3 first, 3 comes
        // back and the next round tries 4. If 0 comes back, the loop ends in failure. A plain
        // AddRef would raise 0 to 1 on a dying transform, and the Release after it would delete it
        // a second time.
        const LONG seen = InterlockedCompareExchange(&refCount, count + 1, count);
        if (seen == count) return true;
        count = seen;
    }
    return false;
}

// ---- Extension plug-in connection point ----------------------------------------------------------

STDMETHODIMP CKsControlConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const bool identity = IsEqualIID(riid, IID_IUnknown);
    if (!identity && !IsEqualIID(riid, IID_IKsControl)) return E_NOINTERFACE;
    AutoLock guard(lock);
    if (transform && transform->TryAddRef()) {
        // The IKsControl handed out answers IID_IUnknown with the transform's identity, so this
        // object answers with the same one: one object, one IUnknown.
        *ppv = identity ? static_cast<void*>(static_cast<IUnknown*>(static_cast<IMFDeviceTransform*>(transform)))
                        : static_cast<void*>(static_cast<IKsControl*>(transform));
        return S_OK;
    }
    if (!identity) return E_NOINTERFACE;
    // The transform is gone: the proxy is all that is left to answer for.
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
}

// Unlike the transform's, this count starts at 1: whoever creates the object already owns a
// reference.
STDMETHODIMP_(ULONG) CKsControlConnectionPoint::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CKsControlConnectionPoint::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

void CKsControlConnectionPoint::Detach() noexcept {
    AutoLock guard(lock);
    // Taking the lock waits for a query in progress; once it is released, no later query can reach
    // the transform through this pointer.
    transform = nullptr;
}

HRESULT CMultipinMft::GetAttributes(IMFAttributes** transformAttributes) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!transformAttributes) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *transformAttributes = nullptr;
    if (!attributes) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY);
    attributes.CopyTo(transformAttributes);
    return S_OK;
}

// ---- IMFShutdown --------------------------------------------------------------------------------

STDMETHODIMP CMultipinMft::Shutdown() {
    DMFT_LIFECYCLE(Any);
    // Before the lock: an output change waiting for the pipeline without it must ask nothing more.
    // Whatever the life was, it ends here (it never moves back: a second Shutdown finds it shut
    // down and runs the same steps again).
    for (LONG seen = LoadAcquire(&lifecycle); seen < static_cast<LONG>(Lifecycle::ShuttingDown);) {
        const LONG previous = InterlockedCompareExchange(&lifecycle, static_cast<LONG>(Lifecycle::ShuttingDown), seen);
        if (previous == seen) break;
        seen = previous;
    }
    AutoLock guard(lock);
    for (const ComPtr<CInPin>& pin : inputPins) {
        // Every handshake waiting on this stream, and every later one, ends with MF_E_SHUTDOWN.
        pin->CancelStateChangeWait();
        pin->ShutdownPin();
    }
    customStreams.Shutdown();
    for (const ComPtr<COutPin>& pin : outputPins) pin->DeleteItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT);
    const HRESULT hr = ShutdownEventQueue();
    InterlockedExchange(&lifecycle, static_cast<LONG>(Lifecycle::ShutDown));
    return hr;
}

STDMETHODIMP CMultipinMft::GetShutdownStatus(MFSHUTDOWN_STATUS* status) {
    DMFT_LIFECYCLE(Any);
    if (!status) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    if (!IsShutDown()) return MF_E_INVALIDREQUEST;
    *status = MFSHUTDOWN_COMPLETED;
    return S_OK;
}

bool CMultipinMft::IsShuttingDown() const noexcept { return GetLifecycle() >= Lifecycle::ShuttingDown; }

bool CMultipinMft::IsShutDown() const noexcept { return GetLifecycle() == Lifecycle::ShutDown; }

// ---- IMFRealTimeClientEx ------------------------------------------------------------------------

STDMETHODIMP CMultipinMft::RegisterThreadsEx(DWORD*, LPCWSTR, LONG) { return S_OK; }

// There is nothing to undo, because RegisterThreadsEx registers nothing.
STDMETHODIMP CMultipinMft::UnregisterThreads() { return S_OK; }

STDMETHODIMP CMultipinMft::SetWorkQueueEx(DWORD workQueue, LONG workItemBasePriority) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    workQueueId = workQueue;
    workQueuePriority = workItemBasePriority;
    for (const ComPtr<CInPin>& pin : inputPins) pin->SetWorkQueueId(workQueue);
    for (const ComPtr<COutPin>& pin : outputPins) pin->SetWorkQueueId(workQueue);
    return S_OK;
}

// ---- IMFSampleAllocatorControl --------------------------------------------------------------------

STDMETHODIMP CMultipinMft::SetDefaultAllocator(DWORD outputStreamId, IUnknown* allocator) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) RETURN_HR(E_INVALIDARG);
    if (!allocator) RETURN_HR(E_INVALIDARG);
    ComPtr<IMFVideoSampleAllocator> videoAllocator;
    const HRESULT hr =
        allocator->QueryInterface(IID_IMFVideoSampleAllocator, reinterpret_cast<void**>(videoAllocator.GetAddressOf()));
    if (FAILED(hr)) RETURN_HR(hr);
    pin->SetAllocator(videoAllocator.Get());
    return S_OK;
}

STDMETHODIMP CMultipinMft::GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId,
                                             MFSampleAllocatorUsage* usage) {
    DMFT_LIFECYCLE(Any);
    AutoLock guard(lock);
    if (!usage) RETURN_HR(E_INVALIDARG);
    ComPtr<COutPin> pin = FindOutputPin(outputStreamId);
    if (!pin) RETURN_HR(MF_E_INVALIDSTREAMNUMBER);
    *usage = pin->GetAllocatorUsage();
    if (*usage != MFSampleAllocatorUsage_DoesNotAllocate) return S_OK;
    if (!inputStreamId) RETURN_HR(E_INVALIDARG);
    const auto entry = outputToInputStreamMap.find(outputStreamId);
    if (entry == outputToInputStreamMap.end()) RETURN_HR(MF_E_INVALIDSTREAMNUMBER);
    *inputStreamId = entry->second;
    return S_OK;
}

// ---- Shared operations ----------------------------------------------------------------------------

ComPtr<CInPin> CMultipinMft::FindInputPin(DWORD streamId) { return ComPtr<CInPin>(LookUpInputPin(streamId)); }

// The reference keeps the pin alive even if the caller leaves the transform lock, which the raw
// pointer from LookUpOutputPin does not. An unknown identifier gives an empty pointer, so callers
// must test it.
ComPtr<COutPin> CMultipinMft::FindOutputPin(DWORD streamId) { return ComPtr<COutPin>(LookUpOutputPin(streamId)); }

HRESULT CMultipinMft::QueueInputStreamEvent(MediaEventType type, REFGUID extendedType, DWORD streamId) {
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = MFCreateMediaEvent(type, extendedType, S_OK, nullptr, event.GetAddressOf());
    RETURN_IF_FAILED_TRACED(hr, streamId);
    // All streams share one event queue, so the event itself has to name its stream. This must
    // happen before queueing, since a reader may take the event at once.
    hr = event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, streamId);
    RETURN_IF_FAILED_TRACED(hr, streamId);
    // Takes no lock, so callers may hold the transform's; after shutdown it fails with
    // MF_E_SHUTDOWN and the event is dropped with the local reference.
    hr = QueueMediaEvent(event.Get());
    RETURN_IF_FAILED_TRACED(hr, streamId);
    return S_OK;
}
