// The portable platform's test seams: fault injection, live-object counters, the debugger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testing.h"

namespace {
namespace pt = platform::testing;
using platform::faults::Site;

// Checks the hooks by which tests make a chosen platform call fail, count the objects still alive,
// read debugger output and see who waits on an event. The fault tests share one call counter and
// one armed fault across threads: SetUp zeroes the count, ArmFault picks the failing call by its
// position after arming, and TearDown disarms so that a fault cannot reach the next test. The
// live-object test compares exact counts, so it relies on earlier tests having released what they
// made.
class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override { pt::ResetFallibleCallCount(); }
    void TearDown() override { pt::DisarmFault(); }
};

TEST_F(FaultInjection, EveryFallibleCallIsCountedBySite) {
    ComPtr<IMFAttributes> attrs;
    ComPtr<IMFMediaEventQueue> queue;
    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);                                     // 1
    ASSERT_EQ(attrs->SetUINT32(GUID_NULL, 1), S_OK);                                                 // 2
    ASSERT_EQ(attrs->DeleteItem(GUID_NULL), S_OK);                                                   // 3
    ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);                                       // 4
    ASSERT_EQ(MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()), S_OK);  // 5
    ASSERT_EQ(queue->QueueEvent(event.Get()), S_OK);                                                 // 6
    // Counts as one call, although the queue has to make the event itself from these arguments.
    ASSERT_EQ(queue->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);                   // 7
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);                                         // 8
    ASSERT_NE(h, nullptr);
    CloseHandle(h);
    delete NewNoThrow<int>(3);  // 9
    UINT32 v = 0;
    attrs->GetUINT32(GUID_NULL, &v);  // reads are not fallible calls
    EXPECT_EQ(pt::FallibleCallCount(), 9u);
    // The two events queued above are still inside; shutting the queue down lets go of them.
    queue->Shutdown();

    // The first fallible call in each lambda belongs to the named site, so failing call 1 must
    // report exactly that site. The lambdas capture nothing because call is a plain function
    // pointer.
    struct Case {
        Site site;
        HRESULT (*call)();
    } cases[] = {
        {Site::ObjectCreation, [] { ComPtr<IMFSample> s; return MFCreateSample(s.GetAddressOf()); }},
        {Site::ObjectCreation, [] { ComPtr<IMFMediaBuffer> b; return MFCreateMemoryBuffer(8, b.GetAddressOf()); }},
        {Site::EventCreation,
         [] { ComPtr<IMFMediaEvent> e; return MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, e.GetAddressOf()); }},
        {Site::KernelObject, [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr) ? S_OK : HRESULT_FROM_WIN32(GetLastError()); }},
        {Site::Allocation, [] { return NewNoThrow<int>() ? S_OK : E_OUTOFMEMORY; }},
        {Site::Registry,
         [] {
             HKEY key = nullptr;
             const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SeamTest", 0, nullptr, 0,
                                                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
             if (status == ERROR_SUCCESS) RegCloseKey(key);
             // The registry functions return Win32 codes, so the status is converted for the
             // FAILED check; ERROR_SUCCESS becomes S_OK.
             return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
         }},
    };
    for (const Case& c : cases) {
        // Arming starts afresh: counting restarts at one and the site recorded for the previous
        // case is forgotten.
        pt::ArmFault(1, false, E_ACCESSDENIED);
        EXPECT_TRUE(FAILED(c.call()));
        ASSERT_TRUE(pt::FirstInjectedSite().has_value());
        EXPECT_EQ(*pt::FirstInjectedSite(), c.site);
    }
}

TEST_F(FaultInjection, NthCallFailsOnceOrFromThenOn) {
    ComPtr<IMFAttributes> attrs;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
    for (bool persistent : {false, true}) {
        // The creation above came before arming and does not count, so the third write, i == 2, is
        // the first to fail. Once only: writes 3 and 4 succeed, one failure is counted and the
        // stored value ends at 4. Persistent: writes 2, 3 and 4 fail, three failures are counted
        // and the value stays at 1.
        pt::ArmFault(3, persistent, E_OUTOFMEMORY);
        std::vector<HRESULT> results;
        for (int i = 0; i < 5; ++i) results.push_back(attrs->SetUINT32(GUID_NULL, i));
        const HRESULT later = persistent ? E_OUTOFMEMORY : S_OK;
        EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, E_OUTOFMEMORY, later, later})) << persistent;
        EXPECT_EQ(pt::InjectedFailureCount(), persistent ? 3u : 1u);
        UINT32 v = 99;
        // Succeeds even while the persistent fault is armed, because reads are not fallible calls.
        EXPECT_EQ(attrs->GetUINT32(GUID_NULL, &v), S_OK);
        EXPECT_EQ(v, persistent ? 1u : 4u) << "a failed write changes nothing";
        pt::DisarmFault();
    }
}

TEST_F(FaultInjection, SuspendedThreadIsNeitherCountedNorFailed) {
    // With no code given, the injected failure is E_OUTOFMEMORY, as the checks below expect.
    pt::ArmFault(1, true);
    {
        pt::ScopedFaultSuspend suspend;
        ComPtr<IMFAttributes> attrs;
        EXPECT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
        EXPECT_EQ(attrs->SetUINT32(GUID_NULL, 1), S_OK);
        // Another thread is not suspended.
        HRESULT other = S_OK;
        // Joined at once, so the thread runs while this one is still suspended and its result is
        // written before it is read.
        std::thread([&] {
            ComPtr<IMFAttributes> a;
            other = MFCreateAttributes(a.GetAddressOf(), 0);
        }).join();
        EXPECT_EQ(other, E_OUTOFMEMORY);
    }
    // Just the other thread's creation was counted; the two suspended calls here left no mark.
    EXPECT_EQ(pt::FallibleCallCount(), 1u);
    ComPtr<IMFAttributes> attrs;
    // The suspension ended with its scope. This is counted call 2, and it fails because the fault
    // is persistent.
    EXPECT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), E_OUTOFMEMORY);
    EXPECT_EQ(attrs.Get(), nullptr);
}

TEST(LiveObjects, CountEachKindUntilReleased) {
    ComPtr<IMFAttributes> attrs;
    ComPtr<IMFMediaType> type;
    ComPtr<IMFSample> sample;
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFMediaEvent> event;
    ComPtr<IMFMediaEventQueue> queue;
    ComPtr<IMFCollection> collection;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateMemoryBuffer(4, buffer.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateCollection(collection.GetAddressOf()), S_OK);
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    using K = pt::ObjectKind;
    // Each object counts under its own kind alone: a media type, a sample and an event are
    // attribute stores too, yet Attributes stays at 1.
    for (K k : {K::Attributes, K::MediaType, K::Sample, K::Buffer, K::Event, K::EventQueue, K::Collection})
        EXPECT_EQ(pt::LiveObjects(k), 1) << static_cast<int>(k);
    EXPECT_EQ(pt::LiveKernelEvents(), 1);

    // An object held by another (a buffer in a sample, an event in a queue) lives on.
    ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
    ASSERT_EQ(queue->QueueEvent(event.Get()), S_OK);
    buffer.Reset();
    event.Reset();
    EXPECT_EQ(pt::LiveObjects(K::Buffer), 1);
    EXPECT_EQ(pt::LiveObjects(K::Event), 1);
    sample.Reset();
    // Shutdown releases the queued event although the queue object itself is still referenced
    // here.
    queue->Shutdown();
    EXPECT_EQ(pt::LiveObjects(K::Buffer), 0);
    EXPECT_EQ(pt::LiveObjects(K::Event), 0);
    CloseHandle(h);
    EXPECT_EQ(pt::LiveKernelEvents(), 0);
}

TEST(Debugger, OutputIsRecordedAndPresenceIsSettable) {
    EXPECT_FALSE(IsDebuggerPresent());
    pt::SetDebuggerPresent(true);
    EXPECT_TRUE(IsDebuggerPresent());
    pt::SetDebuggerPresent(false);
    // Taking the output also empties the record, so this discards whatever earlier tests wrote.
    // The two strings below are recorded even though no debugger is reported as present.
    pt::TakeDebugOutput();
    OutputDebugStringW(L"one");
    OutputDebugStringW(L"two");
    EXPECT_EQ(pt::TakeDebugOutput(), (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_TRUE(pt::TakeDebugOutput().empty());
}

// Two sets that both land before either waiter has woken release both waiters: the stand-in
// hands each set to one waiter instead of leaving a flag that the first waiter takes alone.
TEST(KernelEventSeam, TwoSetsWhileTwoThreadsWaitReleaseBoth) {
    constexpr DWORD kHang = 10000;  // only decides that a waiter hangs
    // Auto-reset and initially unset: each successful wait uses up one set.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> released{0};
        // Counts a wait only when the event satisfied it; a timeout leaves released short of 2.
        auto waiter = [&] {
            if (WaitForSingleObject(event, kHang) == WAIT_OBJECT_0) ++released;
        };
        std::thread a(waiter), b(waiter);
        // Both threads must be blocked before the first set. Setting an auto-reset event twice
        // with nobody waiting leaves it set just once, and then a single waiter would get through.
        const auto hang = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHang);
        while (pt::KernelEventWaiters(event) < 2 && std::chrono::steady_clock::now() < hang) std::this_thread::yield();
        EXPECT_EQ(2, pt::KernelEventWaiters(event)) << "the waiters never blocked";
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(SetEvent(event));
        a.join();
        b.join();
        EXPECT_EQ(2, released.load());
        // A zero timeout polls without blocking. A set left over here would also release a waiter
        // early in the next round.
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing left set";
    }
    EXPECT_TRUE(CloseHandle(event));
}

}  // namespace
