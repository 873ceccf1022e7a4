// The virtual camera as a driver's source: it delivers from a fixed pool of samples, waits while
// the pipeline holds them all, takes back what the pipeline releases, and keeps producing when
// production is resumed while a frame is still in the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "host/os/os.h"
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
        seen_.insert(sample);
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
    size_t Distinct() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;  // guards held_ and seen_
    std::condition_variable changed_;
    std::vector<ComPtr<IMFSample>> held_;
    std::set<IMFSample*> seen_;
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

    // One buffer back: exactly one more frame, in a sample the pool already had.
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

}  // namespace
