// Conformance of the media event queue: blocking and non-blocking reads, the asynchronous
// subscription and its pending-request results, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "async_callbacks.h"
#include "platform/platform.h"

namespace {
using namespace std::chrono_literals;

// Records each Invoke: the thread it ran on and the event that EndGetEvent handed out.
class RecordingCallback final : public asynctest::StackCallback {
public:
    explicit RecordingCallback(IMFMediaEventQueue* queue) : queue_(queue) {}
    // Runs while lock_ and calls_ still exist, so a late Invoke can finish recording. WaitReleased
    // polls 1000 times at 5 ms, about 5 s, and then fails the test if a reference remains. A
    // request must therefore be delivered or shut down before the callback leaves its scope.
    ~RecordingCallback() override { WaitReleased(); }
    // Takes the event with EndGetEvent but does not subscribe again, so each delivery needs its
    // own BeginGetEvent. The queue is called before lock_ is taken, which keeps the lock to the
    // recording alone.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = queue_->EndGetEvent(result, event.GetAddressOf());
        // Stays 0 in the record when EndGetEvent hands out no event; endResult then tells why.
        MediaEventType type = 0;
        if (event) event->GetType(&type);
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back({GetCurrentThreadId(), hr, type});
        changed_.notify_all();
        return S_OK;
    }

    struct Call {
        DWORD thread;
        HRESULT endResult;
        MediaEventType type;
    };
    // Waits until at least n calls have been recorded since construction, not n new ones: a test
    // expecting a second delivery passes 2. Returns false if the timeout passes first.
    bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return calls_.size() >= n; });
    }
    // Returns a copy made under the lock, so a test can look through it while a queue thread
    // appends.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    // Not a counted reference: the queue must outlive the callback. The fixture's queue_ does,
    // since a test's locals are destroyed before TearDown runs.
    IMFMediaEventQueue* queue_;
    // Guards calls_; changed_ is notified with it held.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MFCreateEventQueue(queue_.GetAddressOf()), S_OK); }
    // GoogleTest calls this even after a fatal failure in SetUp, hence the null check. Tests that
    // have already shut the queue down are fine, as a repeated Shutdown returns S_OK.
    void TearDown() override {
        if (queue_) queue_->Shutdown();
    }
    HRESULT Queue(MediaEventType type) { return queue_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr); }

    ComPtr<IMFMediaEventQueue> queue_;
};

TEST_F(EventQueueTest, NonBlockingReadsReturnEventsInOrderThenReportEmpty) {
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), MF_E_NO_EVENTS_AVAILABLE);

    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 42;
    ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, &value), S_OK);
    // Differs from the first event in type, extended type, status and value, so a swapped order or
    // a mixed-up field shows in the reads below.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, MEDeviceStreamCreated, E_FAIL, nullptr), S_OK);

    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), S_OK);
    MediaEventType type = 0;
    // Starts as a failure code so that the S_OK check passes only if GetStatus wrote it.
    HRESULT status = E_FAIL;
    PROPVARIANT read;
    PropVariantInit(&read);
    EXPECT_EQ(event->GetType(&type), S_OK);
    EXPECT_EQ(type, static_cast<MediaEventType>(METransformHaveOutput));
    EXPECT_EQ(event->GetStatus(&status), S_OK);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(event->GetValue(&read), S_OK);
    EXPECT_EQ(read.vt, VT_UI4);
    EXPECT_EQ(read.ulVal, 42u);
    // Leaves the variant as VT_EMPTY, ready to receive the second event's value.
    PropVariantClear(&read);

    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), S_OK);
    GUID ext = GUID_NULL;
    EXPECT_EQ(event->GetType(&type), S_OK);
    EXPECT_EQ(type, static_cast<MediaEventType>(MEError));
    EXPECT_EQ(event->GetExtendedType(&ext), S_OK);
    EXPECT_TRUE(IsEqualGUID(ext, MEDeviceStreamCreated));
    EXPECT_EQ(event->GetStatus(&status), S_OK);
    EXPECT_EQ(status, E_FAIL);
    EXPECT_EQ(event->GetValue(&read), S_OK);
    // A null value pointer passed when queueing reads back as VT_EMPTY.
    EXPECT_EQ(read.vt, VT_EMPTY);

    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(EventQueueTest, QueuedEventObjectIsHandedOutItself) {
    ComPtr<IMFMediaEvent> mine;
    ASSERT_EQ(MFCreateMediaEvent(METransformInputStreamStateChanged, GUID_NULL, S_OK, nullptr, mine.GetAddressOf()),
              S_OK);
    ASSERT_EQ(mine->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 7), S_OK);
    ASSERT_EQ(queue_->QueueEvent(mine.Get()), S_OK);
    ComPtr<IMFMediaEvent> read;
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, read.GetAddressOf()), S_OK);
    // Compares pointers: the queue must hand out the caller's object, not a copy with equal
    // fields. The attribute 7 set before queueing is therefore still on it.
    EXPECT_EQ(read.Get(), mine.Get());
    UINT32 id = 0;
    EXPECT_EQ(read->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &id), S_OK);
    EXPECT_EQ(id, 7u);
}

TEST_F(EventQueueTest, BlockingGetEventIsWokenByQueueEventFromAnotherThread) {
    // Atomic because it is read while the reader still runs. hr and type can be plain variables,
    // as they are read only after join.
    std::atomic<bool> returned{false};
    HRESULT hr = E_FAIL;
    MediaEventType type = 0;
    std::thread reader([&] {
        ComPtr<IMFMediaEvent> event;
        hr = queue_->GetEvent(0, event.GetAddressOf());
        if (event) event->GetType(&type);
        returned = true;
    });
    // Gives the reader time to enter GetEvent and block. A reader that starts late cannot make the
    // next check fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "GetEvent returned before anything was queued";
    ASSERT_EQ(Queue(METransformHaveOutput), S_OK);
    reader.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(type, static_cast<MediaEventType>(METransformHaveOutput));
}

TEST_F(EventQueueTest, ShutdownWakesBlockedGetEvent) {
    std::atomic<bool> returned{false};
    // Starts as S_OK, so MF_E_SHUTDOWN can only have come from the blocked GetEvent.
    HRESULT hr = S_OK;
    std::thread reader([&] {
        ComPtr<IMFMediaEvent> event;
        hr = queue_->GetEvent(0, event.GetAddressOf());
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    reader.join();
    EXPECT_EQ(hr, MF_E_SHUTDOWN);
}

TEST_F(EventQueueTest, SubscriberIsCalledBackOnAnotherThreadAndTakesTheEvent) {
    RecordingCallback callback(queue_.Get());
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(callback.Calls().empty()) << "called back without an event";

    ASSERT_EQ(Queue(METransformHaveOutput), S_OK);
    ASSERT_TRUE(callback.WaitForCalls(1));
    auto calls = callback.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, GetCurrentThreadId());
    EXPECT_EQ(calls[0].endResult, S_OK);
    EXPECT_EQ(calls[0].type, static_cast<MediaEventType>(METransformHaveOutput));

    // An event queued before the subscription is delivered as soon as it is made.
    ASSERT_EQ(Queue(MEError), S_OK);
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForCalls(2));
    EXPECT_EQ(callback.Calls()[1].type, static_cast<MediaEventType>(MEError));

    // Both deliveries took their event out of the queue through EndGetEvent, so nothing is left to
    // read.
    ComPtr<IMFMediaEvent> none;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.GetAddressOf()), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(EventQueueTest, SecondRequestWhileOnePendsGetsThePlatformsResult) {
    RecordingCallback callback(queue_.Get());
    RecordingCallback other(queue_.Get());
    ComPtr<IMFAttributes> state, otherState;
    ASSERT_EQ(MFCreateAttributes(state.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(MFCreateAttributes(otherState.GetAddressOf(), 0), S_OK);
    // Stays pending through the whole table, because nothing is queued until the cases are done.
    ASSERT_EQ(queue_->BeginGetEvent(&callback, state.Get()), S_OK);

    struct Case {
        const char* what;
        IMFAsyncCallback* callback;
        IUnknown* state;
        HRESULT expected;
    } cases[] = {
        {"same callback and state", &callback, state.Get(), MF_S_MULTIPLE_BEGIN},
        {"same callback, other state", &callback, otherState.Get(), MF_E_MULTIPLE_BEGIN},
        {"same callback, no state", &callback, nullptr, MF_E_MULTIPLE_BEGIN},
        {"other callback", &other, state.Get(), MF_E_MULTIPLE_SUBSCRIBERS},
    };
    for (const Case& c : cases) EXPECT_EQ(queue_->BeginGetEvent(c.callback, c.state), c.expected) << c.what;
    ComPtr<IMFMediaEvent> event;
    // A direct read is refused as well while a subscriber is pending, even with the no-wait flag.
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), MF_E_MULTIPLE_SUBSCRIBERS);

    // The repeated request did not add a second delivery.
    ASSERT_EQ(Queue(METransformHaveOutput), S_OK);
    // The second event gives a wrongly added request something to deliver; without it, one call
    // would prove nothing. It stays queued until TearDown.
    ASSERT_EQ(Queue(METransformHaveOutput), S_OK);
    ASSERT_TRUE(callback.WaitForCalls(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callback.Calls().size(), 1u);
    EXPECT_TRUE(other.Calls().empty());
}

TEST_F(EventQueueTest, AfterShutdownEveryMethodFailsAndAPendingRequestIsNeverCalledBack) {
    RecordingCallback callback(queue_.Get());
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    ASSERT_EQ(queue_->Shutdown(), S_OK);

    ComPtr<IMFMediaEvent> event;
    // A valid event made without the queue, so QueueEvent below has only the shutdown as a reason
    // to fail.
    ASSERT_EQ(MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()), S_OK);
    ComPtr<IMFAsyncResult> result;
    ComPtr<IMFMediaEvent> out;
    // Without the no-wait flag this read would block on an empty queue; after shutdown it must
    // return at once.
    EXPECT_EQ(queue_->GetEvent(0, out.GetAddressOf()), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, out.ReleaseAndGetAddressOf()), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->BeginGetEvent(&callback, nullptr), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->EndGetEvent(result.Get(), out.ReleaseAndGetAddressOf()), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->QueueEvent(event.Get()), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->QueueEventParamVar(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->QueueEventParamUnk(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
    EXPECT_EQ(queue_->Shutdown(), S_OK) << "shutting down again is not an error on the platform";

    // Time for a wrong callback to arrive and for the queue's reference to the subscriber to be
    // dropped.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(callback.Calls().empty());
    EXPECT_EQ(callback.Refs(), 0) << "the queue still holds the abandoned subscriber";
}

TEST_F(EventQueueTest, ConcurrentProducersLoseNoEvent) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            // A failed ASSERT here leaves only this producer's lambda, not the test.
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(Queue(METransformHaveOutput), S_OK);
        });
    int received = 0;
    // Reads while the producers are still queueing, 4 * 500 = 2000 blocking reads in all. A lost
    // event shows as a hang in the last read, not as a wrong count.
    for (; received < kProducers * kEach; ++received) {
        ComPtr<IMFMediaEvent> event;
        ASSERT_EQ(queue_->GetEvent(0, event.GetAddressOf()), S_OK);
    }
    // Joined before the last check, so no producer can still add an event: a 2001st would be found
    // there as a duplicate.
    for (auto& t : producers) t.join();
    ComPtr<IMFMediaEvent> none;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.GetAddressOf()), MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
