// The platform's work queue as a pipeline leans on it: a callback that posts more work and then
// waits for it is not left waiting, and a reader that subscribes again from its own callback
// reads every event, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {
using namespace std::chrono_literals;

// A subscriber whose Invoke runs a test's function; it lives on the test's stack.
class FunctionCallback : public IMFAsyncCallback {
public:
    explicit FunctionCallback(std::function<void(IMFAsyncResult*)> invoke) : invoke_(std::move(invoke)) {}
    ~FunctionCallback() {
        // The platform drops its references just after Invoke returns, on its own thread.
        for (int i = 0; i < 1000 && refs_ > 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(refs_, 0) << "references to the callback outlive the test";
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        invoke_(result);
        return S_OK;
    }

private:
    std::function<void(IMFAsyncResult*)> invoke_;
    std::atomic<long> refs_{0};
};

// A flag one thread raises and another waits for, with a bound that only names a hang.
class Signal {
public:
    void Raise(DWORD thread) {
        std::lock_guard<std::mutex> guard(lock_);
        raised_ = true;
        thread_ = thread;
        changed_.notify_all();
    }
    bool Wait(std::chrono::seconds bound = 30s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return raised_; });
    }
    DWORD Thread() {
        std::lock_guard<std::mutex> guard(lock_);
        return thread_;
    }

private:
    std::mutex lock_;  // guards raised_ and thread_
    std::condition_variable changed_;
    bool raised_ = false;
    DWORD thread_ = 0;
};

ComPtr<IMFMediaEventQueue> NewQueue() {
    ComPtr<IMFMediaEventQueue> queue;
    EXPECT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    return queue;
}

HRESULT Queue(IMFMediaEventQueue* queue, MediaEventType type) {
    return queue->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr);
}

TEST(WorkQueue, ACallbackWaitingForWorkItPostedIsNotStalledByIt) {
    ComPtr<IMFMediaEventQueue> first = NewQueue(), second = NewQueue();
    ASSERT_TRUE(first && second);
    Signal secondRan, firstSawIt, firstDone;
    FunctionCallback onSecond([&](IMFAsyncResult* result) {
        ComPtr<IMFMediaEvent> event;
        EXPECT_EQ(second->EndGetEvent(result, event.GetAddressOf()), S_OK);
        secondRan.Raise(GetCurrentThreadId());
    });
    FunctionCallback onFirst([&](IMFAsyncResult* result) {
        ComPtr<IMFMediaEvent> event;
        EXPECT_EQ(first->EndGetEvent(result, event.GetAddressOf()), S_OK);
        // Posted from this callback, then waited for: the queue must run it elsewhere.
        EXPECT_EQ(Queue(second.Get(), METransformHaveOutput), S_OK);
        if (secondRan.Wait()) firstSawIt.Raise(GetCurrentThreadId());
        firstDone.Raise(GetCurrentThreadId());
    });
    ASSERT_EQ(second->BeginGetEvent(&onSecond, nullptr), S_OK);
    ASSERT_EQ(first->BeginGetEvent(&onFirst, nullptr), S_OK);
    ASSERT_EQ(Queue(first.Get(), METransformHaveOutput), S_OK);

    ASSERT_TRUE(firstDone.Wait(60s)) << "the first callback never returned";
    ASSERT_TRUE(firstSawIt.Wait(0s)) << "the work posted by a waiting callback ran only once it gave up";
    EXPECT_NE(secondRan.Thread(), firstSawIt.Thread());
    first->Shutdown();
    second->Shutdown();
}

TEST(WorkQueue, AReaderSubscribingAgainFromItsCallbackReadsEveryEventInOrder) {
    ComPtr<IMFMediaEventQueue> queue = NewQueue();
    ASSERT_TRUE(queue);
    constexpr int kEvents = 200;
    std::mutex lock;  // guards types
    std::vector<MediaEventType> types;
    Signal done;
    FunctionCallback* self = nullptr;
    FunctionCallback reader([&](IMFAsyncResult* result) {
        ComPtr<IMFMediaEvent> event;
        ASSERT_EQ(queue->EndGetEvent(result, event.GetAddressOf()), S_OK);
        MediaEventType type = 0;
        event->GetType(&type);
        size_t read;
        {
            std::lock_guard<std::mutex> guard(lock);
            types.push_back(type);
            read = types.size();
        }
        if (read == size_t(kEvents)) {
            done.Raise(GetCurrentThreadId());
            return;
        }
        EXPECT_EQ(queue->BeginGetEvent(self, nullptr), S_OK);
    });
    self = &reader;
    // Half queued before the first subscription, half while it reads.
    for (int i = 0; i < kEvents / 2; ++i) ASSERT_EQ(Queue(queue.Get(), MediaEventType(1000 + i)), S_OK);
    ASSERT_EQ(queue->BeginGetEvent(&reader, nullptr), S_OK);
    for (int i = kEvents / 2; i < kEvents; ++i) ASSERT_EQ(Queue(queue.Get(), MediaEventType(1000 + i)), S_OK);

    ASSERT_TRUE(done.Wait()) << "the reader stopped reading";
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(types[size_t(i)], MediaEventType(1000 + i)) << "event " << i;
    queue->Shutdown();
}

}  // namespace
