// A camera stream's buffers, lent to the pipeline in tracked samples as a driver's allocator lends
// them. Every frame goes out in a tracked sample of its own around one of the pool's buffers; the
// pool is the samples' allocator callback, so a sample the pipeline releases calls it back and its
// buffer is home. A sample is never armed a second time: Wine's mfplat can lose or advance the
// call back of a sample armed again while the result that brought it home still holds it, and
// nothing tells when that result lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "host/os/sync.h"
#include "host/pipeline/async_callback.h"
#include "platform/platform.h"

namespace host {

class SamplePool final : public AsyncCallbackBase {
public:
    // Told of a sample whose every other reference went, before its buffer may carry a frame again.
    using ReturnSink = std::function<void(DWORD stream, IMFSample* sample)>;

    SamplePool(DWORD stream, size_t capacity);

    // A platform work-queue thread: a sample's last outside reference went.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override;

    // The delivery thread: waits for a buffer of the pool, or for room for a new one (`buffer`
    // empty then). False once `stop` is set (wake the wait with Wake).
    bool Acquire(const std::atomic<bool>& stop, ComPtr<IMFMediaBuffer>* buffer);
    // The delivery thread: an acquired buffer that carries no frame after all; empty, the slot is
    // free for a new one.
    void GiveBack(ComPtr<IMFMediaBuffer> buffer);
    void Wake();
    void SetReturnSink(std::shared_ptr<ReturnSink> sink);
    // The buffers at home are let go; those still out are let go when they come back.
    void Close();

    size_t Out() const;
    size_t Made() const;
    // Waits until every buffer is home, or `until` passes; false then.
    bool WaitHome(std::chrono::steady_clock::time_point until);

private:
    ~SamplePool() override = default;

    // A sample counts as home once the pool's reference is the only one.
    static bool HeldByPoolAlone(IMFSample* sample);
    // Tells the sink of a sample that came home and puts its buffer back.
    void Home(ComPtr<IMFSample> sample) EXCLUDES(mutex_);
    // A sample called back early that is now held by the pool alone, taken from the waiting ones.
    ComPtr<IMFSample> TakeSettled() REQUIRES(mutex_);
    void SettleEarly() EXCLUDES(mutex_);

    const DWORD stream_;
    const size_t capacity_;
    mutable Mutex mutex_;
    CondVar changed_;  // a buffer came home, an early sample arrived, or the pool stops
    std::vector<ComPtr<IMFMediaBuffer>> free_ GUARDED_BY(mutex_);  // home; an empty one is a slot to fill
    // Called back while the count still showed another holder (Wine's mfplat posts the call back
    // before the releasing thread's own decrement lands); home once the count shows the pool alone.
    std::vector<ComPtr<IMFSample>> early_ GUARDED_BY(mutex_);
    size_t made_ GUARDED_BY(mutex_) = 0;
    size_t out_ GUARDED_BY(mutex_) = 0;  // acquired and not yet home
    bool closed_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<ReturnSink> returnSink_ GUARDED_BY(mutex_);
};

}  // namespace host
