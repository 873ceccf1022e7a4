// The transform's event source: IMFMediaEventGenerator over one Media Foundation event queue,
// with a one-way shutdown after which every operation answers MF_E_SHUTDOWN.
#pragma once

#include <atomic>

#include "platform/platform.h"

class CMediaEventGenerator : public IMFMediaEventGenerator {
public:
    CMediaEventGenerator() noexcept;
    CMediaEventGenerator(const CMediaEventGenerator&) = delete;
    CMediaEventGenerator& operator=(const CMediaEventGenerator&) = delete;

    // Any thread; no lock. The transform replaces this with its own.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked. Replaced by the transform.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked. Replaced by the transform.
    STDMETHODIMP_(ULONG) Release() override;

    // The reading and queueing calls take no lock: the queue, once there, stays until the
    // generator is destroyed (the caller's reference keeps the generator alive for the call), and
    // a queue shut down meanwhile answers MF_E_SHUTDOWN itself, as the generator would.

    // Any pipeline thread; no lock, so a blocking wait keeps no other thread from queueing.
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    // Any pipeline thread; no lock.
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    // Any pipeline thread; no lock.
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    // Any thread, also under the transform's lock; no lock of its own.
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;

    // Any thread, also under the transform's and the pins' locks; no lock of its own.
    // MF_E_NOT_INITIALIZED when there is no queue.
    virtual HRESULT QueueMediaEvent(IMFMediaEvent* event);
    virtual ~CMediaEventGenerator();
    // Any thread; generator lock held. S_OK the first time, MF_E_SHUTDOWN afterwards. The queue
    // is shut down but kept until destruction, for calls that picked it up already.
    virtual HRESULT ShutdownEventQueue();

private:
    // The queue, or null until one could be created; set once, under the lock.
    IMFMediaEventQueue* Queue() const noexcept { return eventQueue.load(std::memory_order_acquire); }

    LONG volatile refCount = 0;
    CritSec lock{LockRank::EventGenerator};  // serialises the writers of eventQueue and isShutDown
    std::atomic<IMFMediaEventQueue*> eventQueue{nullptr};  // one reference, dropped by the destructor
    LONG volatile isShutDown = 0;  // written by interlocked operations, under the lock
};
