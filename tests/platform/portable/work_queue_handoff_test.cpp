// The stand-in's work queue keeps its promise that a callback that blocks stalls no other, also
// for work the blocking callback posted itself (which it otherwise runs once it returns). Natively
// only: Wine's queue runs such work only after the callback returns.
#include <gtest/gtest.h>

#include "../async_callbacks.h"

namespace {
using namespace asynctest;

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

}  // namespace
