// The transform's event source: IMFMediaEventGenerator over one Media Foundation event queue,
// with a one-way shutdown after which every operation answers MF_E_SHUTDOWN.
#pragma once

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

    // Any pipeline thread; takes the generator lock only to pick up the queue, so a blocking
    // wait does not keep other threads from queueing.
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    // Any pipeline thread; generator lock held for the call into the queue.
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    // Any pipeline thread; generator lock held for the call into the queue.
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    // Any thread, also under the transform's and the pins' locks; generator lock held.
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;

    // Any thread, also under the transform's lock; generator lock held. S_OK without effect when
    // there is no queue.
    virtual HRESULT QueueMediaEvent(IMFMediaEvent* event);
    virtual ~CMediaEventGenerator();
    // Any thread; generator lock held. S_OK the first time, MF_E_SHUTDOWN afterwards.
    virtual HRESULT ShutdownEventQueue();
    // Any thread; generator lock held. Only for a generator whose queue creation failed.
    virtual HRESULT CreateEventQueue();

private:
    LONG volatile refCount = 0;
    CritSec lock{LockRank::EventGenerator};  // guards eventQueue and isShutDown
    ComPtr<IMFMediaEventQueue> eventQueue GUARDED_BY(lock);
    LONG isShutDown GUARDED_BY(lock) = 0;
};
