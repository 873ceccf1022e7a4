// Test helpers for asynchronous callbacks: a callback on the test's stack, one that runs a test's
// function, and a flag that one thread raises and another waits for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace asynctest {
using namespace std::chrono_literals;

// A callback that lives on the test's stack. The platform drops its references just after
// Invoke returns, on its own thread: the most derived destructor waits for that, while the object
// is still whole (Release is a virtual call).
class StackCallback : public IMFAsyncCallback {
public:
    virtual ~StackCallback() = default;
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
    long Refs() const { return refs_; }

protected:
    void WaitReleased() {
        for (int i = 0; i < 1000 && refs_ > 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(refs_, 0) << "references to the callback outlive the test";
    }

private:
    std::atomic<long> refs_{0};
};

// A subscriber whose Invoke runs a test's function.
class FunctionCallback final : public StackCallback {
public:
    explicit FunctionCallback(std::function<void(IMFAsyncResult*)> invoke) : invoke_(std::move(invoke)) {}
    ~FunctionCallback() override { WaitReleased(); }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        invoke_(result);
        return S_OK;
    }

private:
    std::function<void(IMFAsyncResult*)> invoke_;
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

inline ComPtr<IMFMediaEventQueue> NewQueue() {
    ComPtr<IMFMediaEventQueue> queue;
    EXPECT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    return queue;
}

inline HRESULT Queue(IMFMediaEventQueue* queue, MediaEventType type) {
    return queue->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr);
}

}  // namespace asynctest
