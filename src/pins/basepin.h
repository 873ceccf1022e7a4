// The per-stream objects: the base pin, input pins bound to the device source's streams, and
// output pins that the pipeline reads.
#pragma once

#include <vector>

#include "pins/pinowner.h"
#include "platform/platform.h"
#include "queue/multipinmfthelpers.h"
#include "util/lifetime.h"

class COutPin;

// The object counter is the first base: a pin handed to the pipeline (the stream's attribute
// store) may outlive its transform, and the module must not unload under it.
class CBasePin : public CDMFTModuleLifeTimeManager, public IMFAttributes, public IKsControl {
public:
    CBasePin(const CBasePin&) = delete;
    CBasePin& operator=(const CBasePin&) = delete;

    // Any thread; no lock.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked; the last release destroys the pin.
    STDMETHODIMP_(ULONG) Release() override;

    // IMFAttributes, any thread, no pin lock: forwarded to the stream's attribute store.
    // A pin whose store could not be created answers MF_E_NOT_INITIALIZED instead of calling
    // through null. The store is fixed at construction and safe for concurrent use.
    DMFT_FORWARD_IMFATTRIBUTES_OR(attributes.Get(), MF_E_NOT_INITIALIZED)

    virtual ~CBasePin();

    // Any thread; no lock (an acquire load: only interlocked operations write the state).
    virtual DeviceStreamState GetState();
    // Any thread; no lock (interlocked exchange). Returns the previous state.
    virtual DeviceStreamState SetState(DeviceStreamState newState);
    // Transform lock held; S_OK, nothing to flush on this pin.
    virtual HRESULT Flush();
    // Any thread; no lock. The pin's own IMFAttributes face.
    virtual HRESULT GetAttributes(IMFAttributes** pinAttributes);
    // Initialization; pin lock held.
    virtual HRESULT AddMediaType(DWORD* index, IMFMediaType* mediaType);
    // Transform lock held; pin lock held. TRUE when the search ran without a failure; *match
    // (when given) receives a copy of the first matching entry, or stays null.
    virtual BOOL IsMediaTypeSupported(IMFMediaType* mediaType, IMFMediaType** match);

    // Any thread; pin lock held. A fresh copy of entry index, never the entry itself.
    HRESULT GetMediaTypeAt(DWORD index, IMFMediaType** mediaType);
    // Transform lock held; pin lock held.
    void SetD3DManager(IUnknown* manager);

    // IKsControl, any thread, no lock: forwarded to the stream's kernel-streaming control.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID propertyData, ULONG dataLength,
                            ULONG* bytesReturned) override EXCLUDES(*transformLock);
    // Any thread; no lock, no effect.
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID methodData, ULONG dataLength,
                          ULONG* bytesReturned) override;
    // Any thread; no lock, no effect.
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG eventLength, LPVOID eventData, ULONG dataLength,
                         ULONG* bytesReturned) override;

    DWORD GetStreamId() const noexcept { return streamId; }
    // The owner's lock, which the sample calls require; a caller that holds it tells the analysis
    // with SampleLock().AssertHeld(), since it cannot see that the two are one lock.
    CritSec& SampleLock() const RETURN_CAPABILITY(*transformLock) { return *transformLock; }
    // Transform lock held.
    DWORD GetWorkQueueId() const noexcept { return workQueueId; }
    void SetWorkQueueId(DWORD id) noexcept { workQueueId = id; }
    // Pin lock held: the current type with a reference added (null when none).
    ComPtr<IMFMediaType> GetCurrentMediaType();
    // Pin lock held: the Direct3D manager with a reference added (null when none).
    ComPtr<IUnknown> GetD3DManager();
    // Pin lock held.
    size_t GetMediaTypeCount();

protected:
    CBasePin(DWORD streamId, IPinOwner* owner, LockRank rank) noexcept;

    // The owning transform's lock (null without a transform): what the sample calls rely on,
    // named here for their annotations.
    CritSec* const transformLock;

    std::vector<ComPtr<IMFMediaType>> mediaTypes GUARDED_BY(lock);
    ComPtr<IMFAttributes> attributes;  // fixed by the derived constructor
    ComPtr<IKsControl> ksControl;      // set by the derived constructor or Initialize
    LONG volatile state = DeviceStreamState_Stop;  // written by interlocked operations only
    ComPtr<IUnknown> d3dManager GUARDED_BY(lock);
    DWORD workQueueId = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;  // written under the transform lock
    const DWORD streamId;
    // Guards the media type list, the current type, the Direct3D manager and the derived
    // classes' data. Re-entrant.
    CritSec lock;
    ComPtr<IMFMediaType> currentMediaType GUARDED_BY(lock);
    IPinOwner* const owner;  // the owning transform; no reference held
    LONG volatile refCount = 0;
};

#undef DMFT_PIN_FORWARD_ATTRIBUTE

// An input stream bound to the device source's output stream of the same identifier.
class CInPin : public CBasePin {
public:
    CInPin(IMFAttributes* sourceStreamAttributes, DWORD streamId, IPinOwner* owner) noexcept;
    ~CInPin() override;

    // Initialization; no transform lock.
    virtual HRESULT Initialize(IMFDeviceTransform* source);
    // Initialization; pin lock held.
    virtual void ConnectOutputPin(COutPin* pin);
    // Any thread; no lock. A custom stream's pin, whose state is negotiated and whose samples
    // are dropped.
    virtual bool IsCustom() const noexcept { return false; }
    // The source's delivery thread; transform lock held, no pin lock (see outputPin). Takes over
    // the caller's reference to the sample: the output queue keeps it, or it is released where
    // the sample is dropped. S_OK: queued (one METransformHaveOutput is due), or a null sample
    // (ProcessInput never passes one); S_FALSE: dropped as the states ask; a failure: lost, for the
    // caller to report.
    virtual HRESULT SendSample(IMFSample* sample) REQUIRES(*transformLock);
    // Transform lock held (Shutdown) or the transform's destructor; pin lock held.
    virtual void ShutdownPin();

    // Applies the state the pipeline set with SetInputStreamState, without negotiating.
    // Called with the transform lock and the pin lock held.
    virtual DeviceStreamState ApplyPipelineState(DeviceStreamState newState);

    // Transform lock held; pin lock held.
    HRESULT GetPreferredState(DeviceStreamState* preferred, IMFMediaType** mediaType);
    // Transform lock held (the pipeline's SetInputStreamState); pin lock held. A failed
    // pipelineStatus applies nothing and hands the failure to the waiting thread.
    HRESULT SetStreamState(IMFMediaType* mediaType, DeviceStreamState newState, HRESULT pipelineStatus);

    // A preference as it stood before a negotiation, to put back when the negotiation fails.
    struct Preference {
        DeviceStreamState state = DeviceStreamState_Stop;
        ComPtr<IMFMediaType> mediaType;
    };
    // Transform lock held; takes the pin lock, then the event generator's. Records the preference,
    // forgets any answer given so far and queues METransformInputStreamStateChanged, all under the
    // pin lock: only an answer given after the event counts for the wait that follows. MF_E_SHUTDOWN once the waits are cancelled; a
    // failure to queue the event is returned, since nobody would answer.
    HRESULT RequestStateChange(IMFMediaType* mediaType, DeviceStreamState preferred, Preference* previous);
    // Called without the transform lock; takes the pin lock after the wait. S_OK, the pipeline's
    // failure status, or MF_E_SHUTDOWN when the waits were cancelled, before or during the wait.
    HRESULT WaitForStateChange() EXCLUDES(*transformLock);
    // Pin lock held.
    void RestorePreference(const Preference& previous);
    // Transform lock held (the pipeline's SetInputStreamState with an answer it refused); takes the
    // pin lock. Applies nothing and ends the wait of the change it answers with failure.
    void RefuseAnswer(HRESULT failure);
    // Transform lock held (Shutdown): ends every wait on this pin, present and future.
    void CancelStateChangeWait();
    // Any thread; interlocked. One negotiation per stream at a time: false while another runs.
    bool TryBeginHandshake() noexcept;
    void EndHandshake() noexcept;
    // Ends the negotiation that a successful TryBeginHandshake began, when the scope ends.
    class HandshakeScope {
    public:
        explicit HandshakeScope(CInPin* pin) noexcept : pin_(pin) {}
        ~HandshakeScope() { pin_->EndHandshake(); }
        HandshakeScope(const HandshakeScope&) = delete;
        HandshakeScope& operator=(const HandshakeScope&) = delete;

    private:
        CInPin* const pin_;
    };

    // Transform lock held; pin lock held.
    void SetPreferredMediaType(IMFMediaType* mediaType);
    // Any thread; interlocked compare-exchange. Returns the previous preferred state.
    DeviceStreamState SetPreferredState(DeviceStreamState preferred);
    DeviceStreamState GetPreferredStateValue();

    GUID GetStreamCategory() const noexcept { return streamCategory; }
    // Pin lock held: the connected output pin with a reference added (null when none).
    ComPtr<COutPin> GetOutputPin();

protected:
    HRESULT EnumerateSourceTypes(DWORD sourceStreamId);

    ComPtr<IMFDeviceTransform> sourceTransform;  // initialization; cleared by ShutdownPin
    GUID streamCategory = GUID_NULL;
    // Written with the transform lock and the pin lock held (or before anything else sees the
    // pin), so that either lock serves a reader: SendSample reads it under the transform lock.
    ComPtr<COutPin> outputPin;
    LONG volatile preferredState = DeviceStreamState_Stop;  // written by interlocked operations only
    ComPtr<IMFMediaType> preferredMediaType GUARDED_BY(lock);
    // Manual-reset, so that a cancellation wakes every waiter and stays visible to later waits;
    // reset by RequestStateChange. Created by Initialize.
    UniqueHandle stateChangeEvent;
    HRESULT stateChangeStatus GUARDED_BY(lock) = S_OK;  // the answer the waiting thread receives
    bool stateChangeCancelled GUARDED_BY(lock) = false;  // set once by Shutdown
    LONG volatile handshakeBusy = 0;                       // interlocked only
};

// An output stream: queues the samples of its input pin until the pipeline collects them.
class COutPin : public CBasePin {
public:
    COutPin(DWORD streamId, IPinOwner* owner, IKsControl* inputPinControl,
            MFSampleAllocatorUsage usage) noexcept;
    ~COutPin() override;

    // Initialization, transform lock held (uncontended); pin lock held.
    HRESULT CreateQueue() REQUIRES(*transformLock);
    // The source's delivery thread; transform lock held, no pin lock (see queue). Takes over the
    // caller's reference to the sample: the queue keeps it, or it is released when the sample is
    // dropped. S_OK: queued; S_FALSE: dropped (not running); a failure: lost, for the caller to
    // report.
    virtual HRESULT AddSample(IMFSample* sample, CBasePin* inputPin) REQUIRES(*transformLock);
    // Transform lock held; pin lock held.
    virtual HRESULT ChangeMediaType(IMFMediaType* inputType, IMFMediaType* outputType, DeviceStreamState newState)
        REQUIRES(*transformLock);
    // Transform lock held; pin lock held. Drops every queued sample.
    HRESULT Flush() override REQUIRES(*transformLock);
    // ProcessOutput's thread; transform lock held, no pin lock (see queue).
    HRESULT GetOutputSample(DWORD flags, MFT_OUTPUT_DATA_BUFFER* buffer, DWORD* status) REQUIRES(*transformLock);
    // Transform lock held; pin lock held.
    void SetAllocator(IMFVideoSampleAllocator* newAllocator);
    // Transform lock held; no pin lock (interlocked).
    void SetDiscontinuity(LONG flag) noexcept;

    MFSampleAllocatorUsage GetAllocatorUsage() const noexcept { return allocatorUsage; }
    // Pin lock held.
    ComPtr<IMFVideoSampleAllocator> GetAllocator();
    // Transform lock held (or no other caller); pin lock held: the number of queued samples (0
    // without a queue).
    size_t GetQueuedSampleCount() REQUIRES(*transformLock);

private:
    // Owned outright; destroyed with the pin. Every use holds the transform lock, which
    // serialises the sample calls with everything else that touches the queue; the sample calls
    // therefore take no pin lock, the others still do for the pin's other data.
    CPinQueue* queue GUARDED_BY(*transformLock) = nullptr;
    LONG volatile discontinuity = 0;  // written by interlocked operations only
    const MFSampleAllocatorUsage allocatorUsage;
    ComPtr<IMFVideoSampleAllocator> allocator GUARDED_BY(lock);
};
