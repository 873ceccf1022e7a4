/*
 * Implements the transform's pins: a common base with media types, attributes and state, an input
 * pin and an output pin. A sample enters at CInPin::SendSample, passes to the linked output pin's
 * AddSample, waits in its queue and leaves through GetOutputSample, with the transform lock held
 * by the caller. Types, links and handshake results are guarded by the pin lock, while states and
 * flags such as the discontinuity mark are interlocked values. A state change starts with
 * RequestStateChange; WaitForStateChange then blocks until SetStreamState, RefuseAnswer or
 * CancelStateChangeWait signals the event.
 */
#include "pins/basepin.h"

#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0x74ee9b96, 0x6ad1, 0x4b97, 0x9d, 0xb6, 0xb9, 0x26, 0xa9, 0x21, 0xfa, 0xe6);

namespace {
// IsEqual answers S_FALSE for types that differ somewhere and reports in its flags which parts
// agree. These three together count as a match, even if the user data differ.
constexpr DWORD kMatchAllFlags =
    MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
// Without equal format data an entry matches only if IsSameFrameSizeAndRate accepts the pair as
// well.
constexpr DWORD kMatchTypeFlags = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES;

// The caller gets a new object of its own, so changing its attributes leaves the pin's entry
// alone; copy is written only on success.
HRESULT CopyMediaType(IMFMediaType* source, IMFMediaType** copy) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.GetAddressOf());
    if (FAILED(hr)) return hr;
    hr = source->CopyAllItems(type.Get());
    if (FAILED(hr)) return hr;
    *copy = type.Detach();
    return S_OK;
}
}  // namespace

// =============================================================================================
// CBasePin

CBasePin::CBasePin(DWORD id, IPinOwner* pinOwner, LockRank rank) noexcept
    : transformLock(pinOwner ? &pinOwner->SampleLock() : nullptr), streamId(id), lock(rank), owner(pinOwner) {}

CBasePin::~CBasePin() = default;

STDMETHODIMP CBasePin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) RETURN_IF_FAILED_TRACED(E_POINTER);
    *ppv = nullptr;
    // Both base interfaces derive from IUnknown; answering it through IMFAttributes each time
    // gives the one identity pointer COM requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAttributes)) {
        *ppv = static_cast<IMFAttributes*>(this);
    } else if (IsEqualIID(riid, IID_IKsControl)) {
        *ppv = static_cast<IKsControl*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CBasePin::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CBasePin::Release() {
    // The count is kept in a local because the member is gone after the delete.
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

DeviceStreamState CBasePin::GetState() { return static_cast<DeviceStreamState>(LoadAcquire(&state)); }

DeviceStreamState CBasePin::SetState(DeviceStreamState newState) {
    return static_cast<DeviceStreamState>(InterlockedExchange(&state, static_cast<LONG>(newState)));
}

HRESULT CBasePin::Flush() { return S_OK; }

HRESULT CBasePin::GetAttributes(IMFAttributes** pinAttributes) {
    return QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(pinAttributes));
}

HRESULT CBasePin::AddMediaType(DWORD* index, IMFMediaType* mediaType) {
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    // The list holds a reference to the caller's object, not a copy.
    RETURN_IF_FAILED_TRACED(errkit::EmplaceBackNoThrow(mediaTypes, mediaType), streamId);
    if (index) *index = static_cast<DWORD>(mediaTypes.size() - 1);
    return S_OK;
}

BOOL CBasePin::IsMediaTypeSupported(IMFMediaType* mediaType, IMFMediaType** match) {
    AutoLock guard(lock);
    if (!mediaType) {
        TRACE_ERROR(E_INVALIDARG);
        return FALSE;
    }
    if (match) *match = nullptr;
    HRESULT hr = S_OK;
    for (const ComPtr<IMFMediaType>& entry : mediaTypes) {
        DWORD flags = 0;
        hr = entry->IsEqual(mediaType, &flags);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
            break;
        }
        const bool matches = hr == S_OK ||
                             (hr == S_FALSE && ((flags & kMatchAllFlags) == kMatchAllFlags ||
                                                ((flags & kMatchTypeFlags) == kMatchTypeFlags &&
                                                 IsSameFrameSizeAndRate(entry.Get(), mediaType))));
        if (!matches) continue;
        hr = S_OK;
        if (match) {
            // The pin's own entry is returned, not the caller's type, which may differ in the
            // parts not compared.
            hr = CopyMediaType(entry.Get(), match);
            if (FAILED(hr)) {
                TRACE_ERROR(hr, streamId);
            }
        }
        break;
    }
    return SUCCEEDED(hr) ? TRUE : FALSE;
}

HRESULT CBasePin::GetMediaTypeAt(DWORD index, IMFMediaType** mediaType) {
    AutoLock guard(lock);
    if (!mediaType) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *mediaType = nullptr;
    // The normal end of an enumeration, so it is not traced.
    if (index >= mediaTypes.size()) return MF_E_NO_MORE_TYPES;
    const HRESULT hr = CopyMediaType(mediaTypes[index].Get(), mediaType);
    RETURN_IF_FAILED_TRACED(hr, streamId, index);
    return S_OK;
}

void CBasePin::SetD3DManager(IUnknown* manager) {
    AutoLock guard(lock);
    d3dManager = manager;
}

STDMETHODIMP CBasePin::KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID propertyData, ULONG dataLength,
                                  ULONG* bytesReturned) {
    // An input pin gets this control from its source stream's attributes, an output pin through
    // its constructor; without one, property calls are answered as not implemented.
    if (!ksControl) return E_NOTIMPL;
    return ksControl->KsProperty(property, propertyLength, propertyData, dataLength, bytesReturned);
}

STDMETHODIMP CBasePin::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) { return S_OK; }

STDMETHODIMP CBasePin::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) { return S_OK; }

ComPtr<IMFMediaType> CBasePin::GetCurrentMediaType() {
    // The returned ComPtr holds a reference, so the type stays valid after the lock is dropped
    // even if another thread replaces it.
    AutoLock guard(lock);
    return currentMediaType;
}

ComPtr<IUnknown> CBasePin::GetD3DManager() {
    AutoLock guard(lock);
    return d3dManager;
}

size_t CBasePin::GetMediaTypeCount() {
    AutoLock guard(lock);
    return mediaTypes.size();
}

// =============================================================================================
// CInPin

CInPin::CInPin(IMFAttributes* sourceStreamAttributes, DWORD id, IPinOwner* pinOwner) noexcept
    : CBasePin(id, pinOwner, LockRank::InputPin) {
    attributes = sourceStreamAttributes;
}

CInPin::~CInPin() = default;

HRESULT CInPin::Initialize(IMFDeviceTransform* source) {
    // The steps run in a lambda so that a failure, wherever it returns, reaches the one undo block
    // below.
    const HRESULT hr = [&]() -> HRESULT {
        if (!source) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
        sourceTransform = source;
        RETURN_IF_FAILED_TRACED(GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &streamCategory), streamId);
        ksControl = nullptr;
        RETURN_IF_FAILED_TRACED(
            attributes->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(ksControl.GetAddressOf())), streamId);
        // Manual reset: once signalled it stays so until the next RequestStateChange, so an answer
        // that arrives before the wait begins is not lost.
        stateChangeEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stateChangeEvent) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY, streamId);
        RETURN_IF_FAILED_TRACED(EnumerateSourceTypes(streamId), streamId);
        return S_OK;
    }();
    if (FAILED(hr)) {
        // ksControl keeps what the failed attempt obtained.
        sourceTransform = nullptr;
        stateChangeEvent.Reset();
        streamCategory = GUID_NULL;
    }
    return hr;
}

HRESULT CInPin::EnumerateSourceTypes(DWORD sourceStreamId) {
    if (!sourceTransform) RETURN_IF_FAILED_TRACED(MF_E_TRANSFORM_TYPE_NOT_SET, sourceStreamId);
    HRESULT hr = S_OK;
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> type;
        hr = sourceTransform->GetOutputAvailableType(sourceStreamId, index, type.GetAddressOf());
        // MF_E_NO_MORE_TYPES is the expected way out and turns into S_OK at the end; other results
        // are passed on.
        if (hr != S_OK) break;
        GUID subtype = GUID_NULL;
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) subtype = GUID_NULL;
        // YUY2 types of the source are never offered on this stream.
        if (IsEqualGUID(subtype, MFVideoFormat_YUY2)) continue;
        // Skipped types make the pin's indices differ from the source's: NV12, YUY2, MJPG at the
        // source become NV12 at 0 and MJPG at 1 here.
        hr = AddMediaType(nullptr, type.Get());
        if (FAILED(hr)) {
            TRACE_ERROR(hr, sourceStreamId, index);
            break;
        }
    }
    return hr == MF_E_NO_MORE_TYPES ? S_OK : hr;
}

void CInPin::ConnectOutputPin(COutPin* pin) {
    AutoLock guard(lock);
    // A null pin is ignored, so this cannot unlink; ShutdownPin does that.
    if (pin && pin != outputPin.Get()) outputPin = pin;
}

// No pin lock: the transform lock, held by the caller, serialises this with every write of
// outputPin, and the state is read with an acquire load.
HRESULT CInPin::SendSample(IMFSample* sample) {
    if (!sample) {
        // A null sample is answered with S_OK in each state and traced only while running.
        if (CBasePin::GetState() == DeviceStreamState_Run) {
            TRACE_ERROR(E_INVALIDARG, streamId);
        }
        return S_OK;
    }
    // Not running, not yet connected, or unlinked by Shutdown: the sample has nowhere to go.
    if (CBasePin::GetState() != DeviceStreamState_Run || !outputPin) {
        // The pin takes over the caller's reference: it is released here or handed on to
        // AddSample, so the caller must not release the sample after the call.
        sample->Release();
        return S_FALSE;
    }
    // Both pins belong to one transform, whose lock the caller holds (SendSample requires it): the
    // analysis sees two pointers to that one lock, so this claim stays, made only where ours is held.
    outputPin->SampleLock().AssertHeld();
    const HRESULT hr = outputPin->AddSample(sample, this);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, streamId);
    }
    return hr;
}

// SendSample reads outputPin without the pin lock, so the caller must hold the transform lock as
// well.
void CInPin::ShutdownPin() {
    // Dropped outside the pin lock: the last reference may destroy the output pin.
    ComPtr<IMFDeviceTransform> source;
    ComPtr<COutPin> output;
    {
        AutoLock guard(lock);
        source.Swap(sourceTransform);
        output.Swap(outputPin);
    }
}

DeviceStreamState CInPin::ApplyPipelineState(DeviceStreamState newState) { return CBasePin::SetState(newState); }

HRESULT CInPin::GetPreferredState(DeviceStreamState* preferred, IMFMediaType** mediaType) {
    AutoLock guard(lock);
    if (preferred) *preferred = GetPreferredStateValue();
    if (mediaType) {
        *mediaType = nullptr;
        preferredMediaType.CopyTo(mediaType);
    }
    return S_OK;
}

HRESULT CInPin::SetStreamState(IMFMediaType* mediaType, DeviceStreamState newState, HRESULT pipelineStatus) {
    AutoLock guard(lock);
    // Only a successful answer changes the type and state and drops the preferred type. A failed
    // one leaves them as they were and reaches the requester through WaitForStateChange, since
    // this method itself returns S_OK either way.
    if (SUCCEEDED(pipelineStatus)) {
        currentMediaType = mediaType;
        ApplyPipelineState(newState);
        preferredMediaType = nullptr;
    } else {
        TRACE_ERROR(pipelineStatus, streamId);
    }
    // Signalled under the pin lock, so that it cannot fall between a new request's reset and its
    // event.
    stateChangeStatus = SUCCEEDED(pipelineStatus) ? S_OK : pipelineStatus;
    if (stateChangeEvent) SetEvent(stateChangeEvent.Get());
    return S_OK;
}

HRESULT CInPin::RequestStateChange(IMFMediaType* mediaType, DeviceStreamState preferred, Preference* previous) {
    AutoLock guard(lock);
    // A new request does not clear the flag set by CancelStateChangeWait, so later requests are
    // refused too.
    if (stateChangeCancelled || (owner && owner->IsShuttingDown())) RETURN_IF_FAILED_TRACED(MF_E_SHUTDOWN, streamId);
    if (!stateChangeEvent) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED, streamId);
    if (!owner) RETURN_IF_FAILED_TRACED(E_UNEXPECTED, streamId);
    // Saved before it is overwritten, so that a caller whose change fails can hand it to
    // RestorePreference.
    if (previous) {
        previous->state = GetPreferredStateValue();
        previous->mediaType = preferredMediaType;
    }
    preferredMediaType = mediaType;
    SetPreferredState(preferred);
    // An answer given before this point (unsolicited, or late for an earlier change) is not the
    // answer to this change.
    ResetEvent(stateChangeEvent.Get());
    stateChangeStatus = S_OK;
    // Queued last, with the preference stored and the old signal cleared, so that the answer to
    // this event is taken as new. If queueing fails, the new preference stays in place until the
    // caller restores it.
    return owner->QueueInputStreamEvent(METransformInputStreamStateChanged, GUID_NULL, streamId);
}

HRESULT CInPin::WaitForStateChange() {
    // Waits without the pin lock, because SetStreamState, RefuseAnswer and CancelStateChangeWait
    // need it to signal; holding it here would block forever. The event exists only after a
    // successful Initialize.
    if (WaitForSingleObject(stateChangeEvent.Get(), INFINITE) != WAIT_OBJECT_0) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        // A failed wait is never reported as success, whatever the last error says.
        if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
        TRACE_ERROR(hr, streamId);
        return hr;
    }
    AutoLock guard(lock);
    // Cancellation wins even over an answer that came first.
    return stateChangeCancelled ? MF_E_SHUTDOWN : stateChangeStatus;
}

void CInPin::RestorePreference(const Preference& previous) {
    AutoLock guard(lock);
    preferredMediaType = previous.mediaType;
    SetPreferredState(previous.state);
}

// Wakes the waiter with the given failure and leaves type, state and preference untouched.
void CInPin::RefuseAnswer(HRESULT failure) {
    AutoLock guard(lock);
    stateChangeStatus = failure;
    if (stateChangeEvent) SetEvent(stateChangeEvent.Get());
}

void CInPin::CancelStateChangeWait() {
    AutoLock guard(lock);
    stateChangeCancelled = true;
    if (stateChangeEvent) SetEvent(stateChangeEvent.Get());
}

// Only one caller at a time gets true; it must call EndHandshake, or each later attempt fails.
bool CInPin::TryBeginHandshake() noexcept { return InterlockedCompareExchange(&handshakeBusy, 1, 0) == 0; }

void CInPin::EndHandshake() noexcept { InterlockedExchange(&handshakeBusy, 0); }

void CInPin::SetPreferredMediaType(IMFMediaType* mediaType) {
    AutoLock guard(lock);
    preferredMediaType = mediaType;
}

DeviceStreamState CInPin::SetPreferredState(DeviceStreamState preferred) {
    LONG previous = LoadAcquire(&preferredState);
    for (;;) {
        // The exchange succeeds only if the value is still the one read; otherwise the loop
        // retries with the value seen, so the returned one is exactly what was replaced.
        const LONG seen = InterlockedCompareExchange(&preferredState, static_cast<LONG>(preferred), previous);
        if (seen == previous) break;
        previous = seen;
    }
    return static_cast<DeviceStreamState>(previous);
}

DeviceStreamState CInPin::GetPreferredStateValue() { return static_cast<DeviceStreamState>(LoadAcquire(&preferredState)); }

ComPtr<COutPin> CInPin::GetOutputPin() {
    AutoLock guard(lock);
    return outputPin;
}

// =============================================================================================
// COutPin

COutPin::COutPin(DWORD id, IPinOwner* pinOwner, IKsControl* inputPinControl, MFSampleAllocatorUsage usage) noexcept
    : CBasePin(id, pinOwner, LockRank::OutputPin), allocatorUsage(usage) {
    ksControl = inputPinControl;
    HRESULT hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 3);
    if (FAILED(hr)) {
        // Without a store the attribute methods answer MF_E_NOT_INITIALIZED.
        TRACE_ERROR(hr, streamId);
        return;
    }
    // A constructor cannot return a failure code, so a failed step is traced and the attributes
    // after it stay unset.
    hr = attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, streamId);
        return;
    }
    hr = attributes->SetString(MFT_ENUM_HARDWARE_URL_Attribute, L"NOrvale_CameraExtensionMftFilter");
    if (FAILED(hr)) {
        TRACE_ERROR(hr, streamId);
        return;
    }
    hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, streamId);
    }
}

COutPin::~COutPin() {
    AutoLock guard(lock);
    delete queue;
    queue = nullptr;
}

HRESULT COutPin::CreateQueue() {
    AutoLock guard(lock);
    // A second call is refused, since replacing the pointer would lose the first queue.
    if (queue) RETURN_IF_FAILED_TRACED(E_UNEXPECTED, streamId);
    queue = NewNoThrow<CPinQueue>();
    if (!queue) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY, streamId);
    return S_OK;
}

// No pin lock: the transform lock, held by the caller, serialises this with every other use of
// the queue, and the state is read with an acquire load.
HRESULT COutPin::AddSample(IMFSample* sample, CBasePin*) {
    if (!sample) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
    // Dropping a sample while not running is not a fault: the reference is released and S_FALSE
    // tells the caller.
    if (CBasePin::GetState() != DeviceStreamState_Run) {
        sample->Release();
        return S_FALSE;
    }
    if (!queue) {
        sample->Release();
        RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED, streamId);
    }
    // Insert keeps or releases the reference.
    const HRESULT hr = queue->Insert(sample);
    if (FAILED(hr)) RETURN_IF_FAILED_TRACED(hr, streamId);
    return S_OK;
}

HRESULT COutPin::ChangeMediaType(IMFMediaType*, IMFMediaType* outputType, DeviceStreamState newState) {
    AutoLock guard(lock);
    // Disabled first, so that AddSample and GetOutputSample turn work away during the change; the
    // new state is set last. An early return therefore leaves the pin Disabled.
    CBasePin::SetState(DeviceStreamState_Disabled);
    // Flush takes the pin lock again on this thread, so the lock has to be re-entrant.
    HRESULT hr = Flush();
    RETURN_IF_FAILED_TRACED(hr, streamId);
    if (!queue) RETURN_IF_FAILED_TRACED(E_UNEXPECTED, streamId);
    hr = queue->RecreateTee();
    RETURN_IF_FAILED_TRACED(hr, streamId);
    if (outputType != currentMediaType.Get()) currentMediaType = outputType;
    CBasePin::SetState(newState);
    return hr;
}

HRESULT COutPin::Flush() {
    AutoLock guard(lock);
    if (queue) queue->Flush();
    return S_OK;
}

// No pin lock: the transform lock, held by the caller, serialises this with every other use of
// the queue, and the state is read with an acquire load.
HRESULT COutPin::GetOutputSample(DWORD, MFT_OUTPUT_DATA_BUFFER* buffer, DWORD*) {
    if (CBasePin::GetState() != DeviceStreamState_Run) return S_OK;
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_INVALID_STREAM_STATE, streamId);
    buffer->dwStatus = 0;
    // The usual answer for a buffer of a stream without output (a pipeline asks every stream on
    // each event), not a fault: answered first and not traced.
    if (queue->GetSampleCount() == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    ComPtr<IMFSample> sample;
    // The ComPtr holds the reference until the Detach below hands it to the caller through the
    // buffer.
    HRESULT hr = queue->Remove(sample.GetAddressOf());
    RETURN_IF_FAILED_TRACED(hr, streamId);
    LONGLONG sampleTime = 0;
    // A sample without a time gets the current system time. If setting it fails, that is traced
    // and the sample is still delivered.
    if (FAILED(sample->GetSampleTime(&sampleTime))) {
        hr = sample->SetSampleTime(MFGetSystemTime());
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
        }
    }
    // Checked before it is exchanged: the flag is almost never set, and a read costs no locked
    // write on every sample.
    if (LoadAcquire(&discontinuity) && InterlockedExchange(&discontinuity, 0)) {
        // The exchange has already cleared the flag, so one sample carries the mark, however often
        // it was set before.
        hr = sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
        }
    }
    buffer->pSample = sample.Detach();
    buffer->dwStatus = 0;
    return S_OK;
}

void COutPin::SetAllocator(IMFVideoSampleAllocator* newAllocator) {
    AutoLock guard(lock);
    allocator = newAllocator;
}

// Takes effect on the next sample that GetOutputSample delivers; a zero withdraws a mark not yet
// used.
void COutPin::SetDiscontinuity(LONG flag) noexcept { InterlockedExchange(&discontinuity, flag); }

ComPtr<IMFVideoSampleAllocator> COutPin::GetAllocator() {
    AutoLock guard(lock);
    return allocator;
}

size_t COutPin::GetQueuedSampleCount() {
    AutoLock guard(lock);
    return queue ? queue->GetSampleCount() : 0;
}
