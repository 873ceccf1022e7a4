// An output pin's sample queue and the chain of elements (tees) through which samples reach it.
//
// The queue has no lock of its own: the owning output pin serialises every operation, including
// the chain work that Insert triggers.
#pragma once

#include "platform/platform.h"

class CPinQueue;

// Base of the chain's elements. Starts at reference count 0; the creator takes the first one.
class Ctee : public IUnknown {
public:
    Ctee() noexcept = default;
    Ctee(const Ctee&) = delete;
    Ctee& operator=(const Ctee&) = delete;

    // Any thread; no lock. Answers IID_IUnknown only.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked; the last release destroys the element.
    STDMETHODIMP_(ULONG) Release() override;

    // Output pin lock held: stops the element's work when its queue is flushed.
    virtual HRESULT StopChain() { return S_OK; }
    // Output pin's queue serialised (transform lock held): handles one sample on its way to the
    // queue, taking over the caller's reference to it, which it passes on or releases.
    virtual HRESULT ProcessSample(IMFSample* sample) = 0;
    // Output pin lock held: detaches the element before the queue lets it go.
    virtual void ShutdownTee() {}

    virtual ~Ctee() = default;

private:
    LONG volatile refCount = 0;
};

// The only element ever installed: appends each sample to its queue unchanged. The announcement
// of a queued sample is the caller's (Insert's S_OK), made once it has left its lock.
class CNullTee final : public Ctee {
public:
    explicit CNullTee(CPinQueue* queue) noexcept;
    ~CNullTee() override;

    HRESULT ProcessSample(IMFSample* sample) override;

private:
    ComPtr<CPinQueue> queue;  // never null
};

// Queued output samples, oldest first, and the head of the chain. Starts at reference count 1;
// the owning output pin destroys it outright, so the count never decides its life.
class CPinQueue final : public IUnknown {
public:
    CPinQueue() noexcept = default;
    ~CPinQueue();
    CPinQueue(const CPinQueue&) = delete;
    CPinQueue& operator=(const CPinQueue&) = delete;

    // Any thread; no lock. Answers IID_IUnknown only.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) Release() override;

    // The owning output pin serialises all of the following (see COutPin::queue).
    HRESULT RecreateTee();
    // Takes over the caller's reference to the sample: kept in the queue (S_OK), or released on
    // failure. MF_E_NOT_INITIALIZED (and nothing kept) while the queue has no chain.
    HRESULT Insert(IMFSample* sample);
    // Hands the oldest sample's reference to the caller.
    HRESULT Remove(IMFSample** sample);
    void Flush();
    // Keeps the caller's reference to the sample at the end of the queue; releases it on failure.
    HRESULT AppendSample(IMFSample* sample);

    size_t GetSampleCount() const noexcept { return sampleCount; }

private:
    HRESULT Grow();

    // A ring of sample references: removal from the front costs the same whatever the backlog,
    // and a queue in steady state allocates nothing.
    IMFSample** samples = nullptr;
    size_t sampleCapacity = 0;  // a power of two, or 0 before the first append
    size_t sampleHead = 0;      // index of the oldest sample
    size_t sampleCount = 0;

    LONG volatile refCount = 1;
    ComPtr<Ctee> headTee;
};
