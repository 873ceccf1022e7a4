// Samples and memory buffers.
#include <cstdlib>
#include <mutex>
#include <new>

#include "attributes.h"

namespace plat {
namespace {

// Provides media buffers over aligned heap memory and samples that hold an ordered list of such
// buffers with a time, a duration and flags. Sample guards its list with a mutex and can join
// several buffers into one through CopyInto, which CopyToBuffer uses as well. TrackedSample adds a
// reference count of its own, and once SetAllocator has armed it, the Release that reaches the
// threshold posts the sample to its callback. The MFCreate functions consult the fault injector
// first, while internal allocations go straight to CreateMemoryBufferNoFault.
class MemoryBuffer final : public IMFMediaBuffer {
public:
    // Takes ownership of the block, which must come from an allocator that std::free matches.
    explicit MemoryBuffer(BYTE* data, DWORD max) : data_(data), max_(max) {}
    ~MemoryBuffer() { std::free(data_); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFMediaBuffer) {
            *ppv = static_cast<IMFMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }

    // Nothing is actually locked: several callers can hold the pointer at once and Unlock does
    // nothing. The pointer stays good for as long as the buffer object lives.
    STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* current) override {
        if (!data) return E_POINTER;
        *data = data_;
        if (max) *max = max_;
        // Relaxed order keeps the number itself whole but does not publish the bytes behind it;
        // threads that share the contents need their own synchronization.
        if (current) *current = current_.load(std::memory_order_relaxed);
        return S_OK;
    }
    STDMETHODIMP Unlock() override { return S_OK; }
    STDMETHODIMP GetCurrentLength(DWORD* current) override {
        if (!current) return E_POINTER;
        *current = current_.load(std::memory_order_relaxed);
        return S_OK;
    }
    STDMETHODIMP SetCurrentLength(DWORD current) override {
        // Keeps the current length within the maximum, so readers can trust it as a bound on the
        // block.
        if (current > max_) return E_INVALIDARG;
        current_.store(current, std::memory_order_relaxed);
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* max) override {
        if (!max) return E_POINTER;
        *max = max_;
        return S_OK;
    }

private:
    RefCounted refs_;
    LiveCount<ObjectKind::Buffer> live_;
    BYTE* const data_;
    const DWORD max_;
    std::atomic<DWORD> current_{0};
};

class Sample : public AttributeObject<IMFSample, IID_IMFSample, ObjectKind::Sample> {
public:
    // Returns the references held on the buffers.
    ~Sample() override { RemoveAllBuffers(); }


    STDMETHODIMP GetSampleFlags(DWORD* flags) override {
        if (!flags) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        *flags = flags_;
        return S_OK;
    }
    STDMETHODIMP SetSampleFlags(DWORD flags) override {
        std::lock_guard<std::mutex> guard(lock_);
        flags_ = flags;
        return S_OK;
    }
    STDMETHODIMP GetSampleTime(LONGLONG* time) override {
        if (!time) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        // A separate flag is needed because 0 is a valid time; a sample with no time set reports
        // an error instead of 0. The duration works the same way.
        if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
        *time = time_;
        return S_OK;
    }
    STDMETHODIMP SetSampleTime(LONGLONG time) override {
        std::lock_guard<std::mutex> guard(lock_);
        time_ = time;
        hasTime_ = true;
        return S_OK;
    }
    STDMETHODIMP GetSampleDuration(LONGLONG* duration) override {
        if (!duration) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (!hasDuration_) return MF_E_NO_SAMPLE_DURATION;
        *duration = duration_;
        return S_OK;
    }
    STDMETHODIMP SetSampleDuration(LONGLONG duration) override {
        std::lock_guard<std::mutex> guard(lock_);
        duration_ = duration;
        hasDuration_ = true;
        return S_OK;
    }
    STDMETHODIMP GetBufferCount(DWORD* count) override {
        if (!count) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        *count = static_cast<DWORD>(buffers_.size());
        return S_OK;
    }
    STDMETHODIMP GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
        if (!buffer) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= buffers_.size()) return E_INVALIDARG;
        *buffer = buffers_[index];
        (*buffer)->AddRef();
        return S_OK;
    }
    // Leaves the sample with a single buffer and returns it. One buffer is handed out as it is,
    // without a copy. Buffers holding 100 and 50 bytes are replaced by a new one of 150. If the
    // allocation or the copy fails, the list is unchanged.
    STDMETHODIMP ConvertToContiguousBuffer(IMFMediaBuffer** out) override {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (buffers_.empty()) return E_UNEXPECTED;
        if (buffers_.size() == 1) {
            *out = buffers_[0];
            (*out)->AddRef();
            return S_OK;
        }
        DWORD total = 0;
        for (IMFMediaBuffer* b : buffers_) {
            DWORD n = 0;
            // Current lengths are summed, not capacities, so unused space is not carried over.
            b->GetCurrentLength(&n);
            total += n;
        }
        IMFMediaBuffer* joined = nullptr;
        // This allocation is not subject to the injected creation fault.
        HRESULT hr = CreateMemoryBufferNoFault(total, &joined);
        if (FAILED(hr)) return hr;
        hr = CopyInto(joined, total);
        if (FAILED(hr)) {
            joined->Release();
            return hr;
        }
        for (IMFMediaBuffer* b : buffers_) b->Release();
        // The creation reference passes to the list and the AddRef below is the caller's. The list
        // had at least two entries, so the assignment needs no new memory and cannot throw.
        buffers_.assign(1, joined);
        joined->AddRef();
        *out = joined;
        return S_OK;
    }
    STDMETHODIMP AddBuffer(IMFMediaBuffer* buffer) override {
        if (!buffer) return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(lock_);
        try {
            buffers_.push_back(buffer);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // Taken after the push succeeds, so a failed call leaves the count alone. The same buffer
        // may be added more than once, with one reference per entry.
        buffer->AddRef();
        return S_OK;
    }
    STDMETHODIMP RemoveBufferByIndex(DWORD index) override {
        IMFMediaBuffer* removed = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (index >= buffers_.size()) return E_INVALIDARG;
            removed = buffers_[index];
            buffers_.erase(buffers_.begin() + index);
        }
        // Released after the lock is dropped, because the last reference may run a destructor
        // outside this class.
        removed->Release();
        return S_OK;
    }
    STDMETHODIMP RemoveAllBuffers() override {
        std::vector<IMFMediaBuffer*> removed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            removed.swap(buffers_);
        }
        for (IMFMediaBuffer* b : removed) b->Release();
        return S_OK;
    }
    STDMETHODIMP GetTotalLength(DWORD* total) override {
        if (!total) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        DWORD sum = 0;
        for (IMFMediaBuffer* b : buffers_) {
            DWORD n = 0;
            b->GetCurrentLength(&n);
            sum += n;
        }
        *total = sum;
        return S_OK;
    }
    STDMETHODIMP CopyToBuffer(IMFMediaBuffer* dest) override {
        if (!dest) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        DWORD max = 0;
        if (HRESULT hr = dest->GetMaxLength(&max); FAILED(hr)) return hr;
        // The destination's maximum length is the room available; its previous contents and length
        // are not kept on success.
        return CopyInto(dest, max);
    }

private:
    // Copies every buffer's data into dest, one after the other; requires lock_.
    HRESULT CopyInto(IMFMediaBuffer* dest, DWORD room) {
        BYTE* out = nullptr;
        // Every exit after this point goes through the Unlock at the end, which is why the loop
        // breaks instead of returning.
        if (HRESULT hr = dest->Lock(&out, nullptr, nullptr); FAILED(hr)) return hr;
        DWORD written = 0;
        HRESULT hr = S_OK;
        for (IMFMediaBuffer* b : buffers_) {
            BYTE* in = nullptr;
            DWORD n = 0;
            if (FAILED(hr = b->Lock(&in, nullptr, &n))) break;
            // Written as a subtraction because written + n could wrap. It cannot go below zero, as
            // written never exceeds room. With room 100 and 80 written, a 30-byte buffer fails,
            // since 30 > 20.
            if (n > room - written) {
                b->Unlock();
                hr = MF_E_BUFFERTOOSMALL;
                break;
            }
            // Skips the call for an empty buffer.
            if (n) std::memcpy(out + written, in, n);
            written += n;
            b->Unlock();
        }
        dest->Unlock();
        // The length is set only after a complete copy. After a failure the destination may hold
        // some new bytes but keeps its old length.
        if (SUCCEEDED(hr)) hr = dest->SetCurrentLength(written);
        return hr;
    }

    std::mutex lock_;  // guards the fields below
    LONGLONG time_ = 0;
    LONGLONG duration_ = 0;
    bool hasTime_ = false;
    bool hasDuration_ = false;
    DWORD flags_ = 0;
    // One reference per entry. Entries are never null because AddBuffer refuses null, so loops
    // release them without a test.
    std::vector<IMFMediaBuffer*> buffers_;
};

// A sample that returns to its allocator: when the references fall to those the allocator's
// result holds, the result goes to the work queue instead of the sample being destroyed. It keeps
// a count of its own, as the threshold test and the decrement must be one step.
class TrackedSample final : public Sample, public IMFTrackedSample {
public:
    ~TrackedSample() override {
        if (callback_) callback_->Release();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IMFTrackedSample) {
            *ppv = static_cast<IMFTrackedSample*>(this);
            AddRef();
            return S_OK;
        }
        // The base class ends up in this class's AddRef, which is virtual, so all interfaces share
        // one count.
        return Sample::QueryInterface(riid, ppv);
    }
    // Takes no lock, so references can be added while SetAllocator holds trackLock_.
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    STDMETHODIMP_(ULONG) Release() override {
        IMFAsyncResult* due = nullptr;
        IMFAsyncCallback* callback = nullptr;
        ULONG left;
        {
            std::lock_guard<std::mutex> guard(trackLock_);
            left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            // With no allocator set, result_ is null and the sample follows ordinary reference
            // counting.
            if (result_ && left == threshold_) {
                due = result_;
                callback = callback_;
                // Clearing the members makes the callback fire once per SetAllocator call, and
                // lets the allocator arm the sample again when it comes back.
                result_ = nullptr;
                callback_ = nullptr;
            }
        }
        if (due) {
            // The work queue's reference keeps the result, and so the sample, until the callback
            // has run; the callback takes its own reference through GetObject if it keeps it.
            PostWorkItem(callback, due);
            callback->Release();
            // This may drop the last reference to the result and with it the sample, so no member
            // is touched afterwards; left is a local copy.
            due->Release();
            return left;
        }
        if (left == 0) delete this;
        return left;
    }

    // Arms the sample for one return trip. A second call before that trip is refused, and on
    // failure nothing is stored.
    STDMETHODIMP SetAllocator(IMFAsyncCallback* callback, IUnknown* state) override {
        if (!callback) return E_POINTER;
        std::lock_guard<std::mutex> guard(trackLock_);
        if (result_) return MF_E_NOTACCEPTING;
        IMFAsyncResult* result = nullptr;
        if (HRESULT hr = CreateAsyncResult(static_cast<IMFSample*>(this), state, &result); FAILED(hr)) return hr;
        result_ = result;
        callback_ = callback;
        callback_->AddRef();
        // The result holds the sample as its object, and as its state when the caller passes it.
        threshold_ = 1;
        // The class has two interface bases and so two IUnknown addresses; either may be passed as
        // the state. Example: the creator's reference plus the result's make 2, and the creator's
        // Release leaves 1, the threshold. If the state is the sample too, the counts are 3 and 2.
        if (state == static_cast<IUnknown*>(static_cast<IMFSample*>(this)) ||
            state == static_cast<IUnknown*>(static_cast<IMFTrackedSample*>(this)))
            ++threshold_;
        return S_OK;
    }

private:
    // Starts at one, the creator's reference.
    std::atomic<ULONG> refs_{1};
    std::mutex trackLock_;  // guards result_, callback_ and threshold_, and orders them with refs_
    IMFAsyncResult* result_ = nullptr;
    IMFAsyncCallback* callback_ = nullptr;
    ULONG threshold_ = 0;
};

}  // namespace

HRESULT CreateMemoryBufferNoFault(DWORD cbMaxLength, IMFMediaBuffer** out) noexcept {
    // Rounds up to a multiple of 16, as aligned_alloc expects, and adds 16 more: 0 asks for 16
    // bytes, 1 for 32, 17 for 48. The spare bytes lie beyond the reported maximum, and a
    // zero-length buffer still gets a real block. The cast comes first so that the sum is done in
    // size_t.
    BYTE* data = static_cast<BYTE*>(std::aligned_alloc(16, (static_cast<size_t>(cbMaxLength) + 15) / 16 * 16 + 16));
    if (!data) return E_OUTOFMEMORY;
    auto* buffer = new (std::nothrow) MemoryBuffer(data, cbMaxLength);
    if (!buffer) {
        // No MemoryBuffer exists yet to own the block, so it is freed by hand. On failure the out
        // pointer is not written, which is why callers set it to null beforehand.
        std::free(data);
        return E_OUTOFMEMORY;
    }
    *out = buffer;
    return S_OK;
}

}  // namespace plat

extern "C" {

HRESULT MFCreateSample(IMFSample** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::ObjectCreation); FAILED(hr)) return hr;
    // The object starts with one reference, which becomes the caller's.
    auto* sample = new (std::nothrow) plat::Sample();
    if (!sample) return E_OUTOFMEMORY;
    *out = sample;
    return S_OK;
}

HRESULT MFCreateTrackedSample(IMFTrackedSample** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::ObjectCreation); FAILED(hr)) return hr;
    auto* sample = new (std::nothrow) plat::TrackedSample();
    if (!sample) return E_OUTOFMEMORY;
    *out = sample;
    return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::ObjectCreation); FAILED(hr)) return hr;
    // The fault check is kept out of the shared function so that joining buffers does not trigger
    // it.
    return plat::CreateMemoryBufferNoFault(cbMaxLength, out);
}

}  // extern "C"
