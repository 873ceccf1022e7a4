/*
 * Keeps output samples in a growing ring and feeds them in through a chain element. Insert passes
 * a sample to the head tee, which appends it to the ring; Remove takes the oldest out. One
 * reference travels with the sample all the way, and failing paths release it. RecreateTee must
 * succeed before Insert can accept anything. Queue and tee hold references to each other, a cycle
 * that the queue's destructor breaks.
 */
#include "queue/multipinmfthelpers.h"


DMFT_TRACE_FILE(0xa0b18655, 0xacae, 0x4b94, 0xb8, 0x2d, 0x98, 0x97, 0x90, 0xe5, 0x81, 0xcc);

namespace {
// Must be a power of two, because ring indexes wrap by masking with capacity - 1.
constexpr size_t kInitialSampleCapacity = 8;
}

// ---- Ctee -------------------------------------------------------------------------------------

STDMETHODIMP Ctee::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) Ctee::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) Ctee::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- CNullTee ---------------------------------------------------------------------------------

CNullTee::CNullTee(CPinQueue* owner) noexcept : queue(owner) {}

CNullTee::~CNullTee() = default;

HRESULT CNullTee::ProcessSample(IMFSample* sample) {
    // S_FALSE is a success code but not S_OK, so the caller can tell that nothing was queued.
    if (!sample) return S_FALSE;
    // A sample the queue could not keep is lost: the failure goes back to the output pin, which
    // hands it on to be reported as a delivery failure.
    RETURN_IF_FAILED_TRACED(queue->AppendSample(sample));
    return S_OK;
}

// ---- CPinQueue --------------------------------------------------------------------------------

CPinQueue::~CPinQueue() {
    if (headTee) headTee->ShutdownTee();
    // Dropping the tee also drops its reference to this queue. The count the queue started with
    // keeps that release from reaching 0 and deleting the queue a second time.
    headTee = nullptr;
    while (sampleCount > 0) {
        IMFSample* sample = nullptr;
        Remove(&sample);
        sample->Release();
    }
    delete[] samples;
}

STDMETHODIMP CPinQueue::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CPinQueue::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CPinQueue::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CPinQueue::RecreateTee() {
    // The new element first: a queue whose chain cannot be rebuilt keeps the one it has.
    CNullTee* tee = NewNoThrow<CNullTee>(this);
    if (!tee) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY);
    if (headTee) headTee->ShutdownTee();
    // The assignment takes the new tee's first reference and releases the old tee.
    headTee = tee;
    return S_OK;
}

HRESULT CPinQueue::Insert(IMFSample* sample) {
    if (!headTee) {
        if (sample) sample->Release();
        TRACE_ERROR(MF_E_NOT_INITIALIZED);
        return MF_E_NOT_INITIALIZED;
    }
    return headTee->ProcessSample(sample);
}

HRESULT CPinQueue::Remove(IMFSample** sample) {
    if (!sample) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *sample = nullptr;
    if (sampleCount == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    *sample = samples[sampleHead];
    samples[sampleHead] = nullptr;
    // With capacity 8, a head at 7 wraps to 0.
    sampleHead = (sampleHead + 1) & (sampleCapacity - 1);
    --sampleCount;
    return S_OK;
}

// Empties the ring but keeps its storage and the chain, so Insert works again without RecreateTee.
void CPinQueue::Flush() {
    if (headTee) headTee->StopChain();
    while (sampleCount > 0) {
        IMFSample* sample = nullptr;
        Remove(&sample);
        sample->Release();
    }
}

HRESULT CPinQueue::AppendSample(IMFSample* sample) {
    if (sampleCount == sampleCapacity) {
        const HRESULT hr = Grow();
        if (FAILED(hr)) {
            sample->Release();
            TRACE_ERROR(hr);
            return hr;
        }
    }
    // With capacity 8, head 6 and 3 samples, the new one goes to 9 & 7 = 1. Grow has run by now if
    // the capacity was 0, so the mask is valid.
    samples[(sampleHead + sampleCount) & (sampleCapacity - 1)] = sample;
    ++sampleCount;
    return S_OK;
}

// Doubles the ring, keeping the samples in order from index 0.
HRESULT CPinQueue::Grow() {
    const size_t capacity = sampleCapacity ? sampleCapacity * 2 : kInitialSampleCapacity;
    // Doubling the largest power of two wraps to 0, which this catches.
    if (capacity < sampleCapacity) return E_OUTOFMEMORY;
    IMFSample** grown = NewArrayNoThrow<IMFSample*>(capacity);
    if (!grown) return E_OUTOFMEMORY;
    // Needs the old capacity for its mask, so the fields change only afterwards; a failed
    // allocation leaves the ring untouched.
    for (size_t i = 0; i < sampleCount; ++i) grown[i] = samples[(sampleHead + i) & (sampleCapacity - 1)];
    delete[] samples;
    samples = grown;
    sampleCapacity = capacity;
    sampleHead = 0;
    return S_OK;
}
