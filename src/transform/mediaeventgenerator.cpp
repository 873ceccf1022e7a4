#include "transform/mediaeventgenerator.h"

DMFT_TRACE_FILE(0x95d19323, 0x34ad, 0x4e81, 0x95, 0xe3, 0x51, 0x34, 0x6b, 0xf8, 0xf4, 0x48);

CMediaEventGenerator::CMediaEventGenerator() noexcept {
    AutoLock guard(lock);
    const HRESULT hr = MFCreateEventQueue(eventQueue.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
    }
}

CMediaEventGenerator::~CMediaEventGenerator() {
    AutoLock guard(lock);
    if (!isShutDown) {
        if (eventQueue) eventQueue->Shutdown();
        eventQueue = nullptr;
        isShutDown = 1;
    }
}

STDMETHODIMP CMediaEventGenerator::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFMediaEventGenerator)) return E_NOINTERFACE;
    *ppv = static_cast<IMFMediaEventGenerator*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CMediaEventGenerator::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CMediaEventGenerator::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP CMediaEventGenerator::GetEvent(DWORD flags, IMFMediaEvent** event) {
    // The reference taken here keeps the queue alive for a blocking wait, even when a concurrent
    // ShutdownEventQueue drops the generator's own reference meanwhile.
    ComPtr<IMFMediaEventQueue> queue;
    {
        AutoLock guard(lock);
        if (isShutDown) return MF_E_SHUTDOWN;
        queue = eventQueue;
    }
    // Checked here, not left to the queue: not every platform's queue checks its out pointer.
    if (!event) {
        TRACE_ERROR(E_POINTER);
        return E_POINTER;
    }
    if (!queue) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return queue->GetEvent(flags, event);
}

STDMETHODIMP CMediaEventGenerator::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    AutoLock guard(lock);
    if (isShutDown) return MF_E_SHUTDOWN;
    if (!eventQueue) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return eventQueue->BeginGetEvent(callback, state);
}

STDMETHODIMP CMediaEventGenerator::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    AutoLock guard(lock);
    if (isShutDown) return MF_E_SHUTDOWN;
    if (!result || !event) {
        TRACE_ERROR(E_POINTER);
        return E_POINTER;
    }
    if (!eventQueue) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return eventQueue->EndGetEvent(result, event);
}

STDMETHODIMP CMediaEventGenerator::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                              const PROPVARIANT* value) {
    AutoLock guard(lock);
    if (isShutDown) return MF_E_SHUTDOWN;
    if (!eventQueue) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return eventQueue->QueueEventParamVar(type, extendedType, status, value);
}

HRESULT CMediaEventGenerator::QueueMediaEvent(IMFMediaEvent* event) {
    AutoLock guard(lock);
    if (isShutDown) return MF_E_SHUTDOWN;
    // Without a queue nobody can read the event; reporting success would leave a handshake
    // waiting for an answer that cannot come.
    if (!eventQueue) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return eventQueue->QueueEvent(event);
}

HRESULT CMediaEventGenerator::ShutdownEventQueue() {
    AutoLock guard(lock);
    if (isShutDown) return MF_E_SHUTDOWN;
    HRESULT hr = S_OK;
    if (eventQueue) {
        hr = eventQueue->Shutdown();
        eventQueue = nullptr;
    }
    isShutDown = 1;
    return hr;
}

HRESULT CMediaEventGenerator::CreateEventQueue() {
    AutoLock guard(lock);
    ComPtr<IMFMediaEventQueue> queue;
    const HRESULT hr = MFCreateEventQueue(queue.GetAddressOf());
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        return hr;
    }
    eventQueue = queue;
    return hr;
}
