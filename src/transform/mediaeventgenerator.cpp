/*
 * Wraps one Media Foundation event queue as an event source: events go in through QueueEvent or
 * QueueMediaEvent and come out through GetEvent or the BeginGetEvent and EndGetEvent pair. The
 * constructor publishes the queue pointer and the destructor takes it back; in between, these
 * calls read it without a lock, testing isShutDown first and then for a null queue.
 * ShutdownEventQueue shuts the queue down before it sets the flag, so a call that slips in between
 * gets its answer from the queue itself.
 */
#include "transform/mediaeventgenerator.h"

DMFT_TRACE_FILE(0x95d19323, 0x34ad, 0x4e81, 0x95, 0xe3, 0x51, 0x34, 0x6b, 0xf8, 0xf4, 0x48);

CMediaEventGenerator::CMediaEventGenerator() noexcept {
    IMFMediaEventQueue* queue = nullptr;
    const HRESULT hr = MFCreateEventQueue(&queue);
    if (FAILED(hr)) {
        // A constructor has no result to return, so a failure shows later: the pointer stays null
        // and the calls answer MF_E_NOT_INITIALIZED.
        TRACE_ERROR(hr);
        return;
    }
    // The creation reference moves into the atomic without an AddRef; the destructor's Release
    // balances it.
    eventQueue.store(queue, std::memory_order_release);
}

CMediaEventGenerator::~CMediaEventGenerator() {
    IMFMediaEventQueue* const queue = eventQueue.exchange(nullptr, std::memory_order_acq_rel);
    if (!queue) return;
    // A queue has to be shut down before its owner lets go of it; this covers a generator
    // destroyed without ShutdownEventQueue.
    if (!LoadAcquire(&isShutDown)) queue->Shutdown();
    queue->Release();
}

STDMETHODIMP CMediaEventGenerator::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFMediaEventGenerator)) return E_NOINTERFACE;
    *ppv = static_cast<IMFMediaEventGenerator*>(this);
    AddRef();
    return S_OK;
}

// The count starts at 0, so the creator must take the first reference: 0 becomes 1 here, and the
// matching Release brings it back to 0 and deletes.
STDMETHODIMP_(ULONG) CMediaEventGenerator::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CMediaEventGenerator::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    // Returns the local copy, since refCount may be gone with the object by now.
    return static_cast<ULONG>(count);
}

STDMETHODIMP CMediaEventGenerator::GetEvent(DWORD flags, IMFMediaEvent** event) {
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    // Checked here, not left to the queue: not every platform's queue checks its out pointer.
    if (!event) RETURN_IF_FAILED_TRACED(E_POINTER);
    IMFMediaEventQueue* const queue = Queue();
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED);
    return queue->GetEvent(flags, event);
}

STDMETHODIMP CMediaEventGenerator::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    IMFMediaEventQueue* const queue = Queue();
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED);
    return queue->BeginGetEvent(callback, state);
}

STDMETHODIMP CMediaEventGenerator::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    if (!result || !event) RETURN_IF_FAILED_TRACED(E_POINTER);
    IMFMediaEventQueue* const queue = Queue();
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED);
    return queue->EndGetEvent(result, event);
}

STDMETHODIMP CMediaEventGenerator::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                              const PROPVARIANT* value) {
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    IMFMediaEventQueue* const queue = Queue();
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED);
    return queue->QueueEventParamVar(type, extendedType, status, value);
}

HRESULT CMediaEventGenerator::QueueMediaEvent(IMFMediaEvent* event) {
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    // Without a queue nobody can read the event; reporting success would leave a handshake
    // waiting for an answer that cannot come.
    IMFMediaEventQueue* const queue = Queue();
    if (!queue) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED);
    return queue->QueueEvent(event);
}

HRESULT CMediaEventGenerator::ShutdownEventQueue() {
    AutoLock guard(lock);
    if (LoadAcquire(&isShutDown)) return MF_E_SHUTDOWN;
    IMFMediaEventQueue* const queue = Queue();
    const HRESULT hr = queue ? queue->Shutdown() : S_OK;
    // Set even if the queue's shutdown failed or there was no queue, so the result of the first
    // call is reported once and later calls get MF_E_SHUTDOWN.
    InterlockedExchange(&isShutDown, 1);
    return hr;
}
