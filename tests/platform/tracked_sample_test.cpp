// Tracked samples as a sample allocator uses them: the last release outside the allocator calls
// the allocator back with the sample, once per SetAllocator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace {

// Records each call back; keeps the sample it is handed, as a pool does.
class Recorder final : public IMFAsyncCallback {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;  // the work queue may let go after the test has
        return n;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IUnknown> object;
        const HRESULT hr = result->GetObject(object.GetAddressOf());
        ComPtr<IMFSample> sample;
        if (object) object->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.GetAddressOf()));
        std::lock_guard lock(mutex_);
        objectResult_ = hr;
        returned_.push_back(std::move(sample));
        changed_.notify_all();
        return S_OK;
    }

    // The samples handed back so far, once at least n have come (or after a generous bound).
    std::vector<ComPtr<IMFSample>> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return returned_.size() >= n; });
        return returned_;
    }
    std::vector<ComPtr<IMFSample>> Take() {
        std::lock_guard lock(mutex_);
        return std::move(returned_);
    }
    HRESULT ObjectResult() {
        std::lock_guard lock(mutex_);
        return objectResult_;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;  // guards returned_ and objectResult_
    std::condition_variable changed_;
    std::vector<ComPtr<IMFSample>> returned_;
    HRESULT objectResult_ = E_FAIL;
};

TEST(TrackedSample, LastReleaseCallsTheAllocatorBackWithTheSampleOncePerSetAllocator) {
    ComPtr<Recorder> owner;
    owner.Attach(new Recorder);
    Recorder& recorder = *owner.Get();
    ComPtr<IMFTrackedSample> tracked;
    ASSERT_EQ(MFCreateTrackedSample(tracked.GetAddressOf()), S_OK);
    ComPtr<IMFSample> sample;
    ASSERT_EQ(tracked->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.GetAddressOf())), S_OK);
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateMemoryBuffer(4096, buffer.GetAddressOf()), S_OK);
    ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
    ASSERT_EQ(sample->SetSampleTime(1234), S_OK);
    IMFSample* const raw = sample.Get();

    ASSERT_EQ(tracked->SetAllocator(owner.Get(), nullptr), S_OK);
    EXPECT_EQ(tracked->SetAllocator(owner.Get(), nullptr), MF_E_NOTACCEPTING);

    // A consumer holds a reference past ours; the sample goes back only once it lets go.
    IMFSample* consumer = raw;
    consumer->AddRef();
    tracked.Reset();
    sample.Reset();
    EXPECT_TRUE(recorder.Take().empty());
    consumer->Release();

    auto back = recorder.WaitFor(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(recorder.ObjectResult(), S_OK);
    ASSERT_EQ(back[0].Get(), raw) << "the allocator gets the very sample back";
    LONGLONG time = 0;
    EXPECT_EQ(back[0]->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 1234);
    DWORD buffers = 0;
    EXPECT_EQ(back[0]->GetBufferCount(&buffers), S_OK);
    EXPECT_EQ(buffers, 1u) << "the sample keeps its buffer for the next frame";

    // Kept by the allocator and armed again, it comes back a second time; unarmed, it is freed.
    ComPtr<IMFTrackedSample> again;
    ASSERT_EQ(back[0]->QueryInterface(IID_IMFTrackedSample, reinterpret_cast<void**>(again.GetAddressOf())), S_OK);
    ASSERT_EQ(again->SetAllocator(owner.Get(), nullptr), S_OK);
    again.Reset();
    recorder.Take();
    back.clear();
    back = recorder.WaitFor(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Get(), raw);
}

}  // namespace
