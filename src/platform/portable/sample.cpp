// Samples and memory buffers.
#include <cstdlib>
#include <new>

#include "attributes.h"

namespace plat {
namespace {

class MemoryBuffer final : public IMFMediaBuffer {
public:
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

    STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* current) override {
        if (!data) return E_POINTER;
        *data = data_;
        if (max) *max = max_;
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

class Sample final : public AttributeObject<IMFSample, IID_IMFSample, ObjectKind::Sample> {
public:
    ~Sample() { RemoveAllBuffers(); }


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
            b->GetCurrentLength(&n);
            total += n;
        }
        IMFMediaBuffer* joined = nullptr;
        HRESULT hr = CreateMemoryBufferNoFault(total, &joined);
        if (FAILED(hr)) return hr;
        hr = CopyInto(joined, total);
        if (FAILED(hr)) {
            joined->Release();
            return hr;
        }
        for (IMFMediaBuffer* b : buffers_) b->Release();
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
        return CopyInto(dest, max);
    }

private:
    // Copies every buffer's data into dest, one after the other; requires lock_.
    HRESULT CopyInto(IMFMediaBuffer* dest, DWORD room) {
        BYTE* out = nullptr;
        if (HRESULT hr = dest->Lock(&out, nullptr, nullptr); FAILED(hr)) return hr;
        DWORD written = 0;
        HRESULT hr = S_OK;
        for (IMFMediaBuffer* b : buffers_) {
            BYTE* in = nullptr;
            DWORD n = 0;
            if (FAILED(hr = b->Lock(&in, nullptr, &n))) break;
            if (n > room - written) {
                b->Unlock();
                hr = MF_E_BUFFERTOOSMALL;
                break;
            }
            if (n) std::memcpy(out + written, in, n);
            written += n;
            b->Unlock();
        }
        dest->Unlock();
        if (SUCCEEDED(hr)) hr = dest->SetCurrentLength(written);
        return hr;
    }

    std::mutex lock_;  // guards the fields below
    LONGLONG time_ = 0;
    LONGLONG duration_ = 0;
    bool hasTime_ = false;
    bool hasDuration_ = false;
    DWORD flags_ = 0;
    std::vector<IMFMediaBuffer*> buffers_;
};

}  // namespace

HRESULT CreateMemoryBufferNoFault(DWORD cbMaxLength, IMFMediaBuffer** out) noexcept {
    BYTE* data = static_cast<BYTE*>(std::aligned_alloc(16, (static_cast<size_t>(cbMaxLength) + 15) / 16 * 16 + 16));
    if (!data) return E_OUTOFMEMORY;
    auto* buffer = new (std::nothrow) MemoryBuffer(data, cbMaxLength);
    if (!buffer) {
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
    auto* sample = new (std::nothrow) plat::Sample();
    if (!sample) return E_OUTOFMEMORY;
    *out = sample;
    return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::ObjectCreation); FAILED(hr)) return hr;
    return plat::CreateMemoryBufferNoFault(cbMaxLength, out);
}

}  // extern "C"
