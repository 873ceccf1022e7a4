// The platform's work queue as a pipeline reader leans on it: a reader that subscribes again from
// its own callback reads every event, in order.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "async_callbacks.h"

namespace {
using namespace asynctest;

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
