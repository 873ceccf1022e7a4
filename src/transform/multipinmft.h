// The device transform: owns the input and output pins, the connection to the device source, the
// transform's attribute store and the lock that serialises its operations.
//
// Lock order, system-wide: this transform's lock, then an input pin's lock, then an output pin's
// lock, then the event generator's lock. No pin takes the transform's lock.
#pragma once

#include <map>
#include <vector>

#include "pins/basepin.h"
#include "pins/custompin.h"
#include "pins/pinowner.h"
#include "platform/platform.h"
#include "transform/customstreams.h"
#include "transform/mediaeventgenerator.h"
#include "util/lifetime.h"

class CMultipinMft;

// What an output stream with an extension plug-in carries as its connection point: it answers
// IID_IKsControl with the transform's own IKsControl face, and IID_IUnknown with the transform's
// identity, which that face answers too. It refers to the transform without a reference, so
// that the attribute holding it does not keep the transform alive; the transform detaches it when
// it is destroyed, and from then on the IKsControl query fails and IID_IUnknown answers the
// connection point itself. A plug-in may hold it past the transform: it counts as one of the
// module's live objects.
class CKsControlConnectionPoint final : public CDMFTModuleLifeTimeManager, public IUnknown {
public:
    explicit CKsControlConnectionPoint(CMultipinMft* owner) noexcept : transform(owner) {}
    CKsControlConnectionPoint(const CKsControlConnectionPoint&) = delete;
    CKsControlConnectionPoint& operator=(const CKsControlConnectionPoint&) = delete;

    // Any thread (a plug-in's); connection lock held.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) Release() override;
    // The transform's destructor; connection lock held.
    void Detach() noexcept;

private:
    ~CKsControlConnectionPoint() = default;

    LONG volatile refCount = 1;
    CritSec lock;  // guards transform; a leaf lock, taken with no other lock of ours held
    CMultipinMft* transform GUARDED_BY(lock);
};

// The transform's life. One interlocked value, moved forward only (Initializing falls back to
// Created when initialization fails); every call names at its first line what it needs of it.
enum class Lifecycle : LONG { Created = 0, Initializing = 1, Initialized = 2, ShuttingDown = 3, ShutDown = 4 };
// What a call needs: nothing (Any), not to have begun Shutdown (Live: MF_E_SHUTDOWN otherwise),
// or a transform nobody initialized yet (Uninitialized: MF_E_INVALIDREQUEST, or MF_E_SHUTDOWN).
enum class LifecycleNeed { Any, Live, Uninitialized };

// The object counter is the first base so that it is destroyed last: the module's code runs
// until the event generator's part is gone, and DllCanUnloadNow must not answer S_OK before that.
class CMultipinMft : public CDMFTModuleLifeTimeManager,
                     public IPinOwner,
                     public IMFDeviceTransform,
                     public IMFShutdown,
                     public CMediaEventGenerator,
                     public IMFRealTimeClientEx,
                     public IKsControl,
                     public IMFSampleAllocatorControl {
public:
    CMultipinMft() noexcept;
    ~CMultipinMft() override;
    CMultipinMft(const CMultipinMft&) = delete;
    CMultipinMft& operator=(const CMultipinMft&) = delete;

    // ---- IUnknown (every face) ----
    // Any thread; no lock.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked; the last release destroys the transform.
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IMFDeviceTransform ----
    // Pipeline thread, once, before any other stream call; transform lock held, uncontended.
    STDMETHODIMP InitializeTransform(IMFAttributes* attributes) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetInputAvailableType(DWORD inputStreamId, DWORD typeIndex, IMFMediaType** mediaType) override;
    // Any thread; no lock, no effect.
    STDMETHODIMP GetInputCurrentType(DWORD inputStreamId, IMFMediaType** mediaType) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetInputStreamAttributes(DWORD inputStreamId, IMFAttributes** streamAttributes) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetOutputAvailableType(DWORD outputStreamId, DWORD typeIndex, IMFMediaType** mediaType) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetOutputCurrentType(DWORD outputStreamId, IMFMediaType** mediaType) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetOutputStreamAttributes(DWORD outputStreamId, IMFAttributes** streamAttributes) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetStreamCount(DWORD* inputStreams, DWORD* outputStreams) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetStreamIDs(DWORD inputIdArraySize, DWORD* inputStreamIds, DWORD outputIdArraySize,
                              DWORD* outputStreamIds) override;
    // Any thread; no lock, no effect.
    STDMETHODIMP ProcessEvent(DWORD inputStreamId, IMFMediaEvent* event) override;
    // The source's delivery thread; transform lock, then the pins' locks.
    STDMETHODIMP ProcessInput(DWORD inputStreamId, IMFSample* sample, DWORD flags) override;
    // Any pipeline thread, also the one that answers the events; transform lock held. Waits for
    // nothing: custom streams move on with the pipeline's answers.
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    // Pipeline thread; transform lock, then the output pins' locks.
    STDMETHODIMP ProcessOutput(DWORD flags, DWORD outputBufferCount, MFT_OUTPUT_DATA_BUFFER* outputSamples,
                               DWORD* status) override;
    // Pipeline thread (its answer to METransformInputStreamStateChanged); transform lock held. For
    // a custom stream the answer also takes its negotiation's next step.
    STDMETHODIMP SetInputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                     DWORD pipelineStatus) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetInputStreamState(DWORD streamId, DeviceStreamState* value) override;
    // Pipeline thread; transform lock held except while it waits for the pipeline's answer.
    STDMETHODIMP SetOutputStreamState(DWORD streamId, IMFMediaType* mediaType, DeviceStreamState value,
                                      DWORD flags) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetOutputStreamState(DWORD streamId, DeviceStreamState* value) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetInputStreamPreferredState(DWORD streamId, DeviceStreamState* value,
                                              IMFMediaType** mediaType) override;
    // Any thread; no lock, no effect.
    STDMETHODIMP FlushInputStream(DWORD streamIndex, DWORD flags) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP FlushOutputStream(DWORD streamIndex, DWORD flags) override;

    // ---- IMFTransform (the operations of its face that are not IMFDeviceTransform's) ----
    // Any thread; transform lock held.
    HRESULT GetAttributes(IMFAttributes** transformAttributes);

    // ---- IMFShutdown ----
    // Pipeline thread; transform lock held.
    STDMETHODIMP Shutdown() override;
    // Any thread; no lock.
    STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS* status) override;

    // ---- IMFRealTimeClientEx ----
    // Any thread; no lock, no effect.
    STDMETHODIMP RegisterThreadsEx(DWORD* taskIndex, LPCWSTR className, LONG basePriority) override;
    // Any thread; no lock, no effect.
    STDMETHODIMP UnregisterThreads() override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP SetWorkQueueEx(DWORD workQueue, LONG workItemBasePriority) override;

    // ---- IKsControl ----
    // Any thread, also during a handshake wait; no lock: each calls out to the source's driver.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID propertyData, ULONG dataLength,
                            ULONG* bytesReturned) override EXCLUDES(lock);
    // Any thread; no lock.
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID methodData, ULONG dataLength,
                          ULONG* bytesReturned) override EXCLUDES(lock);
    // Any thread; no lock.
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG eventLength, LPVOID eventData, ULONG dataLength,
                         ULONG* bytesReturned) override EXCLUDES(lock);

    // ---- IMFSampleAllocatorControl ----
    // Pipeline thread; transform lock held.
    STDMETHODIMP SetDefaultAllocator(DWORD outputStreamId, IUnknown* allocator) override;
    // Pipeline thread; transform lock held.
    STDMETHODIMP GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId, MFSampleAllocatorUsage* usage) override;

    // ---- Operations shared inside the transform ----
    // Transform lock held: the first pin in list order with that identifier.
    ComPtr<CInPin> FindInputPin(DWORD streamId) REQUIRES(lock);
    ComPtr<COutPin> FindOutputPin(DWORD streamId) REQUIRES(lock);
    // The same without a reference, for the sample path: the pin lists keep their pins alive
    // while the transform lock is held.
    CInPin* LookUpInputPin(DWORD streamId) REQUIRES(lock);
    COutPin* LookUpOutputPin(DWORD streamId) REQUIRES(lock);
    // ---- IPinOwner ----
    // The lock that the pins' sample calls rely on instead of their own.
    CritSec& SampleLock() RETURN_CAPABILITY(lock) override { return lock; }
    // Transform lock held: a pin of ours names this lock through the pointer it was built with
    // (its SampleLock), which the analysis cannot follow back to `lock`; this tells it the two are
    // one, only where it has seen `lock` taken. Builds with lock-order checks verify that the pin's
    // lock is held.
    template <class PinPtr>
    void AssertOwnPin(const PinPtr& pin) REQUIRES(lock) ASSERT_CAPABILITY(pin->SampleLock()) {
        pin->SampleLock().AssertHeld();
    }
    // Any thread, also under the transform lock: an event carrying MF_EVENT_MFT_INPUT_STREAM_ID.
    HRESULT QueueInputStreamEvent(MediaEventType type, REFGUID extendedType, DWORD streamId) override;
    // Any thread: Shutdown has begun (it may still be running).
    bool IsShuttingDown() const noexcept override;
    // Any thread: S_OK when the transform's life is where the call needs it, else the refusal.
    HRESULT Admit(LifecycleNeed need) const noexcept;
    Lifecycle GetLifecycle() const noexcept { return static_cast<Lifecycle>(LoadAcquire(&lifecycle)); }

    // Initialization, transform lock held (uncontended: nothing else sees the pins yet).
    HRESULT CreatePin(DWORD streamId, DWORD outputStreamId, DWORD kind, CBasePin** pin, BOOL* isCustom,
                      UINT32 streamIdValue) REQUIRES(lock);
    HRESULT PopulateOutputPin(CInPin* inputPin, COutPin* outputPin) REQUIRES(lock);
    HRESULT AddInputPin(CInPin* pin) REQUIRES(lock);
    HRESULT AddOutputPin(COutPin* pin) REQUIRES(lock);
    HRESULT LinkPins(CInPin* inputPin, COutPin* outputPin) REQUIRES(lock);

    // Transform lock held; leaves it for exactly the handshake wait.
    HRESULT ApplyOutputStreamState(DWORD outputStreamId, IMFMediaType* mediaType, DeviceStreamState state) REQUIRES(lock);
    LONG GetCustomPinCount() const noexcept { return customPinCount; }
    // Any thread: a reference for a caller that holds none, unless destruction has begun.
    bool TryAddRef() noexcept;
    bool IsShutDown() const noexcept;

    static constexpr DWORD kInputPinKind = 0;
    static constexpr DWORD kOutputPinKind = 1;

private:
    // The IMFTransform face. It is a member rather than a base: IMFTransform and IMFDeviceTransform
    // declare ProcessInput, ProcessOutput, ProcessMessage and GetInputCurrentType with the same
    // signatures, and this face must answer them differently (E_NOTIMPL).
    class CTransformFace final : public IMFTransform {
    public:
        explicit CTransformFace(CMultipinMft& owner) noexcept : owner(owner) {}
        // Every operation: the transform's thread and lock context for it, or none for E_NOTIMPL.
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner.QueryInterface(riid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner.AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner.Release(); }
        STDMETHODIMP GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
        STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override {
            return owner.GetStreamCount(inputs, outputs);
        }
        STDMETHODIMP GetStreamIDs(DWORD inputSize, DWORD* inputIds, DWORD outputSize, DWORD* outputIds) override {
            return owner.GetStreamIDs(inputSize, inputIds, outputSize, outputIds);
        }
        STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
        STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override { return E_NOTIMPL; }
        STDMETHODIMP GetAttributes(IMFAttributes** attributes) override { return owner.GetAttributes(attributes); }
        STDMETHODIMP GetInputStreamAttributes(DWORD id, IMFAttributes** attributes) override {
            return owner.GetInputStreamAttributes(id, attributes);
        }
        STDMETHODIMP GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) override {
            return owner.GetOutputStreamAttributes(id, attributes);
        }
        STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
        STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
        STDMETHODIMP GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override {
            return owner.GetInputAvailableType(id, index, type);
        }
        STDMETHODIMP GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override {
            return owner.GetOutputAvailableType(id, index, type);
        }
        STDMETHODIMP SetInputType(DWORD, IMFMediaType*, DWORD) override { return E_NOTIMPL; }
        STDMETHODIMP SetOutputType(DWORD, IMFMediaType*, DWORD) override { return E_NOTIMPL; }
        STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
        STDMETHODIMP GetOutputCurrentType(DWORD id, IMFMediaType** type) override {
            return owner.GetOutputCurrentType(id, type);
        }
        STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
        STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
        STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
        STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return S_OK; }
        STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return E_NOTIMPL; }
        STDMETHODIMP ProcessInput(DWORD, IMFSample*, DWORD) override { return E_NOTIMPL; }
        STDMETHODIMP ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override { return E_NOTIMPL; }

    private:
        CMultipinMft& owner;
    };

    HRESULT SetD3DManagerMessage(ULONG_PTR param) REQUIRES(lock);
    HRESULT FlushAllOutputPins() REQUIRES(lock);
    void ReleasePins() REQUIRES(lock);
    bool IsStreaming() noexcept;
    // Initialization's work, from the pipeline's attributes to the complete pin lists.
    // The source's control comes back through control, for the caller to publish on success.
    HRESULT BuildPins(IMFAttributes* pipelineAttributes, IKsControl** control) REQUIRES(lock);
    // Transform lock held: what the streaming messages run on the custom streams. Waits for
    // nothing; once Shutdown has begun it asks nothing.
    void ChangeCustomStreamStates(DeviceStreamState target) REQUIRES(lock);
    // Transform lock held: SetInputStreamState for a custom stream, whose answer also takes its
    // negotiation's next step.
    HRESULT AnswerCustomStream(CInPin* pin, IMFMediaType* mediaType, DeviceStreamState value, DWORD pipelineStatus)
        REQUIRES(lock);

    CTransformFace transformFace{*this};
    DWORD inputStreamCount GUARDED_BY(lock) = 0;
    DWORD outputStreamCount GUARDED_BY(lock) = 0;
    LONG customPinCount = 0;         // written by initialization only
    // The custom streams' pins, in input-list order, and their negotiation.
    CCustomStreams customStreams GUARDED_BY(lock);
    LONG volatile streamingState = 0;  // the gate for input samples; interlocked only
    std::vector<ComPtr<COutPin>> outputPins GUARDED_BY(lock);
    std::vector<ComPtr<CInPin>> inputPins GUARDED_BY(lock);
    // Every pin's identifier is its index in its list (so identifiers are unique): a lookup is
    // an index. Kept by AddInputPin and AddOutputPin.
    bool inputIdsAreIndexes GUARDED_BY(lock) = true;
    bool outputIdsAreIndexes GUARDED_BY(lock) = true;
    LONG volatile refCount = 0;
    // Guards the pin lists, the stream counts, the map, the Direct3D manager, the work-queue
    // settings and the attribute store pointer; held for every stream, state and sample operation.
    CritSec lock{LockRank::Transform};
    ComPtr<IUnknown> d3dManager GUARDED_BY(lock);
    ComPtr<IMFDeviceTransform> sourceTransform;  // written by initialization only
    LONG volatile lifecycle = static_cast<LONG>(Lifecycle::Created);  // a Lifecycle; interlocked only
    DWORD workQueueId GUARDED_BY(lock) = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;
    LONG workQueuePriority GUARDED_BY(lock) = 0;
    // Written once, by the initialization that succeeds (a failed one never touches it), before
    // any caller within the contract sends a camera control request; read without a lock.
    ComPtr<IKsControl> sourceKsControl;
    ComPtr<IMFAttributes> attributes GUARDED_BY(lock);
    std::map<DWORD, DWORD> outputToInputStreamMap GUARDED_BY(lock);
    UniqueArray<WCHAR> symbolicLink;  // written by initialization only
    ComPtr<CKsControlConnectionPoint> connectionPoint;  // created for the first extension plug-in
};

// The first line of every call of the transform's interfaces: what the call needs of its life.
#define DMFT_LIFECYCLE(need) RETURN_IF_FAILED_TRACED(Admit(LifecycleNeed::need))

inline HRESULT CMultipinMft::Admit(LifecycleNeed need) const noexcept {
    if (need == LifecycleNeed::Any) return S_OK;
    const Lifecycle now = GetLifecycle();
    if (now >= Lifecycle::ShuttingDown) return MF_E_SHUTDOWN;
    if (need == LifecycleNeed::Uninitialized && now != Lifecycle::Created) return MF_E_INVALIDREQUEST;
    return S_OK;
}

// Inline: the sample path looks up a pin on every call.
inline CInPin* CMultipinMft::LookUpInputPin(DWORD streamId) {
    if (inputIdsAreIndexes) return streamId < inputPins.size() ? inputPins[streamId].Get() : nullptr;
    for (const ComPtr<CInPin>& pin : inputPins) {
        if (pin->GetStreamId() == streamId) return pin.Get();
    }
    return nullptr;
}

inline COutPin* CMultipinMft::LookUpOutputPin(DWORD streamId) {
    if (outputIdsAreIndexes) return streamId < outputPins.size() ? outputPins[streamId].Get() : nullptr;
    for (const ComPtr<COutPin>& pin : outputPins) {
        if (pin->GetStreamId() == streamId) return pin.Get();
    }
    return nullptr;
}
