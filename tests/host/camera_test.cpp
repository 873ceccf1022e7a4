// The virtual camera as a driver's source: it delivers from a fixed pool of buffers, waits while
// the pipeline holds them all, takes back what the pipeline releases (a sample called back while
// still held only once it is let go), and keeps producing when production is resumed while a
// frame is still in the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <vector>

#include "host/os/os.h"
#include "host/camera/sample_pool.h"
#include "host/camera/virtual_camera.h"

namespace {

using namespace std::chrono_literals;

host::CameraProfile OneStream(UINT32 buffers) {
    host::CameraProfile p;
    host::StreamSpec s;
    s.id = 0;
    s.category = PINNAME_VIDEO_PREVIEW;
    s.categoryName = "preview";
    s.buffers = buffers;
    host::TypeSpec t;
    t.subtype = MFVideoFormat_NV12;
    t.subtypeName = "NV12";
    t.width = 64;
    t.height = 48;
    t.sampleSize = host::RawFrameBytes(t.subtype, t.width, t.height);
    s.types.push_back(t);
    p.streams.push_back(s);
    return p;
}

// What the camera handed over, as a pipeline that holds on to every sample until told.
class Holder {
public:
    bool Take(IMFSample* sample) {
        std::lock_guard lock(mutex_);
        held_.emplace_back().Attach(sample);
        ComPtr<IMFMediaBuffer> buffer;
        if (SUCCEEDED(sample->GetBufferByIndex(0, buffer.GetAddressOf()))) seen_.insert(buffer.Get());
        changed_.notify_all();
        return true;
    }
    size_t WaitHeld(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return held_.size() >= n; });
        return held_.size();
    }
    void ReleaseOne() {
        std::lock_guard lock(mutex_);
        held_.erase(held_.begin());
    }
    void ReleaseAll() {
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    // Buffers seen, each counted once.
    size_t Distinct() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;  // guards held_ and seen_
    std::condition_variable changed_;
    std::vector<ComPtr<IMFSample>> held_;
    std::set<IMFMediaBuffer*> seen_;
};

ComPtr<host::VirtualCamera> Camera(const host::CameraProfile& profile) {
    ComPtr<host::VirtualCamera> camera;
    EXPECT_EQ(host::VirtualCamera::Create(profile, camera.GetAddressOf()), S_OK);
    return camera;
}

TEST(VirtualCamera, DeliversFromItsPoolAndWaitsWhileThePipelineHoldsEveryBuffer) {
    auto camera = Camera(OneStream(3));
    ASSERT_TRUE(camera);
    Holder holder;
    camera->SetFrameSink([&](DWORD, IMFSample* s) { return holder.Take(s); });
    camera->SetPacing(0);
    ASSERT_EQ(camera->SetOutputStreamState(0, nullptr, DeviceStreamState_Run, 0), S_OK);

    EXPECT_EQ(holder.WaitHeld(3), 3u);
    std::this_thread::sleep_for(50ms);  // room for a fourth frame, which must not come
    EXPECT_EQ(camera->FramesProduced(0), 3u);
    EXPECT_EQ(camera->SamplesOut(0), 3u);

    // One buffer back: exactly one more frame, in a buffer the pool already had.
    holder.ReleaseOne();
    EXPECT_EQ(holder.WaitHeld(3), 3u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(camera->FramesProduced(0), 4u);
    EXPECT_EQ(holder.Distinct(), 3u);
    EXPECT_EQ(camera->SamplesMade(0), 3u);

    // A full pool does not keep the delivery thread from stopping.
    camera->StopDelivery();
    holder.ReleaseAll();
    EXPECT_TRUE(camera->WaitSamplesHome(30s));
    EXPECT_EQ(camera->SamplesOut(0), 0u);
    camera->SetFrameSink(nullptr);
}

TEST(VirtualCamera, ResumingWhileAFrameIsInTheSinkKeepsItProducing) {
    auto camera = Camera(OneStream(8));
    ASSERT_TRUE(camera);
    std::mutex mutex;  // guards frames
    std::condition_variable changed;
    unsigned frames = 0;
    host::VirtualCamera* raw = camera.Get();
    // The sink's "no more" and the pipeline's new quota cross: the quota comes while the frame
    // that reached the old one is still in the sink.
    camera->SetFrameSink([&](DWORD stream, IMFSample* s) {
        s->Release();
        std::lock_guard lock(mutex);
        if (++frames == 1) raw->SetProducing(stream, true);
        changed.notify_all();
        return frames >= 2 ? true : false;
    });
    camera->SetPacing(0);
    ASSERT_EQ(camera->SetOutputStreamState(0, nullptr, DeviceStreamState_Run, 0), S_OK);
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return frames >= 2; });
        EXPECT_GE(frames, 2u) << "the first frame's end of production undid the resume";
    }
    camera->StopDelivery();
    camera->SetFrameSink(nullptr);
}

// The result a tracked sample's call back brings: the sample as its object.
class Result final : public IMFAsyncResult {
public:
    explicit Result(IMFSample* sample) : sample_(sample) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetState(IUnknown** state) override {
        *state = nullptr;
        return E_POINTER;
    }
    STDMETHODIMP GetStatus() override { return S_OK; }
    STDMETHODIMP SetStatus(HRESULT) override { return S_OK; }
    STDMETHODIMP GetObject(IUnknown** object) override {
        *object = sample_.Get();
        (*object)->AddRef();
        return S_OK;
    }
    STDMETHODIMP_(IUnknown*) GetStateNoAddRef() override { return nullptr; }

private:
    ~Result() = default;
    std::atomic<ULONG> refs_{1};
    ComPtr<IMFSample> sample_;
};

// Wine's mfplat may call back while the releasing thread's reference still counts: the buffer
// is not lent again, nor the sample reported home, until the pool's reference is the only one.
TEST(SamplePool, AnEarlyCallBackBringsTheBufferHomeOnlyOnceTheLastHolderLetsGo) {
    ComPtr<host::SamplePool> pool;
    pool.Attach(new host::SamplePool(0, 1));
    std::mutex mutex;  // guards returned
    std::vector<IMFSample*> returned;
    pool->SetReturnSink(std::make_shared<host::SamplePool::ReturnSink>([&](DWORD, IMFSample* s) {
        std::lock_guard lock(mutex);
        returned.push_back(s);
    }));
    std::atomic<bool> stop{false};
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_TRUE(pool->Acquire(stop, &buffer));
    ASSERT_FALSE(buffer) << "a new pool lends a slot to fill";
    ASSERT_EQ(MFCreateMemoryBuffer(64, buffer.GetAddressOf()), S_OK);
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);

    ComPtr<IMFSample> holder = sample;  // the pipeline's reference, still counted
    auto* result = new Result(sample.Get());
    sample.Reset();
    EXPECT_EQ(pool->Invoke(result), S_OK);
    EXPECT_EQ(pool->Out(), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(returned.empty()) << "a sample still held was reported home";
    }
    auto again = std::async(std::launch::async, [&] {
        ComPtr<IMFMediaBuffer> b;
        return pool->Acquire(stop, &b) ? b : nullptr;
    });
    EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout) << "the held buffer was lent again";

    IMFSample* const raw = holder.Get();
    result->Release();
    holder.Reset();
    if (again.wait_for(30s) != std::future_status::ready) {
        stop = true;
        pool->Wake();
        FAIL() << "the buffer never came home once let go";
    }
    EXPECT_EQ(again.get().Get(), buffer.Get());
    std::lock_guard lock(mutex);
    EXPECT_EQ(returned, std::vector<IMFSample*>{raw});
}

}  // namespace
