// The output pin's queue and its chain: order and ownership of queued samples, the missing-chain
// case and the cost of draining a backlog. The queue announces nothing itself: its caller does.
#include <chrono>

#include "unit/core_fixture.h"

namespace coretest {
namespace {

// A new queue has no chain, so a test whose Insert should succeed calls RecreateTee first.
// AppendSample puts samples into the ring without one, and the two ring tests rely on that.
class QueueTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        queue = NewNoThrow<CPinQueue>();
        // A fatal failure here skips the test body but not TearDown, where deleting the null
        // pointer does nothing.
        ASSERT_NE(nullptr, queue);
    }
    void TearDown() override {
        delete queue;  // owned outright, as by its output pin
        CoreTest::TearDown();
    }

    // Held raw because the queue dies by delete, not by its count: once RecreateTee has run, the
    // chain head holds a second reference, so a Release here would not free it. A test that
    // deletes the queue itself must set this to null.
    CPinQueue* queue = nullptr;
};

TEST_F(QueueTest, EmptyQueueAnswersNeedMoreInput) {
    // A non-null marker that is not dereferenced. If Remove failed without writing its out
    // parameter, the marker would survive and the null check would catch it.
    IMFSample* out = reinterpret_cast<IMFSample*>(0x1);
    EXPECT_HR(MF_E_TRANSFORM_NEED_MORE_INPUT, queue->Remove(&out));
    EXPECT_EQ(nullptr, out);
    EXPECT_HR(E_INVALIDARG, queue->Remove(nullptr));
}

TEST_F(QueueTest, InsertWithoutChainFailsAndKeepsNothing) {
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    // Ref adds the reference that Insert takes over, on failure too. The count returning to its
    // old value shows that the refused reference was released, not left to the caller.
    EXPECT_HR(MF_E_NOT_INITIALIZED, queue->Insert(Ref(sample)));
    EXPECT_EQ(before, RefCount(sample.Get()));
    EXPECT_EQ(0u, queue->GetSampleCount());
    EXPECT_TRUE(Events().empty());
}

TEST_F(QueueTest, SamplesLeaveInArrivalOrderAsTheSameObjects) {
    ASSERT_HR(S_OK, queue->RecreateTee());
    ComPtr<IMFSample> samples[] = {MakeSample(), MakeSample(), MakeSample()};
    for (auto& s : samples) {
        const ULONG before = RefCount(s.Get());
        ASSERT_HR(S_OK, queue->Insert(Ref(s)));
        EXPECT_EQ(before + 1, RefCount(s.Get())) << "the queue keeps the reference it was given";
    }
    EXPECT_TRUE(Events().empty()) << "announcing is ProcessInput's, after its lock";
    for (auto& s : samples) {
        // The queue still holds its reference here, so this count is one higher than before
        // Insert: 1 at first, 2 while queued, and still 2 after Remove, because that reference now
        // belongs to out.
        const ULONG before = RefCount(s.Get());
        ComPtr<IMFSample> out;
        ASSERT_HR(S_OK, queue->Remove(out.GetAddressOf()));
        EXPECT_EQ(s.Get(), out.Get());
        EXPECT_EQ(before, RefCount(s.Get())) << "the queue's reference passed to the caller";
    }
    EXPECT_HR(MF_E_TRANSFORM_NEED_MORE_INPUT, queue->Remove(ComPtr<IMFSample>().GetAddressOf()));
}

TEST_F(QueueTest, NullSampleQueuesNothingAndSendsNoEvent) {
    ASSERT_HR(S_OK, queue->RecreateTee());
    // S_FALSE passes a SUCCEEDED check, so a caller that announces samples has to compare the
    // result with S_OK.
    EXPECT_HR(S_FALSE, queue->Insert(nullptr)) << "S_OK would announce a sample that is not there";
    EXPECT_EQ(0u, queue->GetSampleCount());
    EXPECT_TRUE(Events().empty());
}

TEST_F(QueueTest, AfterGeneratorShutdownSamplesAreStillQueued) {
    ASSERT_HR(S_OK, queue->RecreateTee());
    ASSERT_HR(S_OK, Mft()->ShutdownEventQueue());
    ComPtr<IMFSample> sample = MakeSample();
    EXPECT_HR(S_OK, queue->Insert(Ref(sample)));
    ComPtr<IMFSample> out;
    EXPECT_HR(S_OK, queue->Remove(out.GetAddressOf()));
    EXPECT_EQ(sample.Get(), out.Get());
}

TEST_F(QueueTest, FlushAndDestructionReleaseEveryQueuedSample) {
    ASSERT_HR(S_OK, queue->RecreateTee());
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    // Queuing one sample repeatedly is allowed, and the entries hold separate references: the
    // count goes from 1 to 6, and Flush brings it back to 1.
    for (int i = 0; i < 5; ++i) ASSERT_HR(S_OK, queue->Insert(Ref(sample)));
    EXPECT_EQ(before + 5, RefCount(sample.Get()));
    queue->Flush();
    EXPECT_EQ(before, RefCount(sample.Get()));
    EXPECT_HR(MF_E_TRANSFORM_NEED_MORE_INPUT, queue->Remove(ComPtr<IMFSample>().GetAddressOf()));

    // No new RecreateTee is needed: Flush empties the ring but leaves the chain in place.
    for (int i = 0; i < 3; ++i) ASSERT_HR(S_OK, queue->Insert(Ref(sample)));
    delete queue;
    // Keeps TearDown from deleting the queue a second time.
    queue = nullptr;
    EXPECT_EQ(before, RefCount(sample.Get()));
}

TEST_F(QueueTest, RecreateTeeKeepsQueuedSamplesAndReplacesTheChain) {
    EXPECT_EQ(1u, RefCount(queue));
    ASSERT_HR(S_OK, queue->RecreateTee());
    EXPECT_EQ(2u, RefCount(queue)) << "the chain head holds its queue";
    ComPtr<IMFSample> first = MakeSample(), second = MakeSample();
    ASSERT_HR(S_OK, queue->Insert(Ref(first)));
    // The first sample came through the old chain and the second comes through the new one. Both
    // land in the same ring, so arrival order holds across the change.
    ASSERT_HR(S_OK, queue->RecreateTee());
    EXPECT_EQ(2u, RefCount(queue)) << "the old head let its queue go";
    ASSERT_HR(S_OK, queue->Insert(Ref(second)));
    for (IMFSample* expected : {first.Get(), second.Get()}) {
        ComPtr<IMFSample> out;
        ASSERT_HR(S_OK, queue->Remove(out.GetAddressOf()));
        EXPECT_EQ(expected, out.Get());
    }
}

TEST_F(QueueTest, QueueAndElementAnswerOnlyIUnknown) {
    ASSERT_HR(S_OK, queue->RecreateTee());
    CNullTee* tee = NewNoThrow<CNullTee>(queue);
    ASSERT_NE(nullptr, tee);
    // Unlike the queue, which starts at 1, an element starts with a count of 0. This reference
    // makes the last Release return 0 and free it.
    tee->AddRef();
    for (IUnknown* object : {static_cast<IUnknown*>(queue), static_cast<IUnknown*>(tee)}) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_HR(E_NOINTERFACE, object->QueryInterface(IID_IMFAttributes, &out));
        EXPECT_EQ(nullptr, out);
        ComPtr<IUnknown> unknown;
        EXPECT_HR(S_OK, object->QueryInterface(IID_IUnknown, unknown.ReleaseAndGetVoidAddressOf()));
        EXPECT_EQ(object, unknown.Get());
    }
    EXPECT_EQ(0u, tee->Release());
}

// Wrap-around and growth of the sample ring under every mix of appends and removals keeps the
// order exactly.
TEST_F(QueueTest, InterleavedAppendsAndRemovalsKeepOrderAcrossGrowth) {
    // At most 45 samples wait at once (5 left over plus 40 appended), fewer than 64, so no object
    // is queued twice at the same time and a misplaced one shows up.
    ComPtr<IMFSample> pool[64];
    for (auto& s : pool) s = MakeSample();
    struct Step {
        int appends;
        int removals;
    };
    // The backlog after the steps is 2, 7, 2, 17, 5, 35, 7 and 7. The last 7 samples stay queued
    // for the destructor to release.
    const Step steps[] = {{5, 3}, {7, 2}, {1, 6}, {20, 5}, {3, 15}, {40, 10}, {2, 30}, {9, 9}};
    size_t nextIn = 0, nextOut = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.appends; ++i) ASSERT_HR(S_OK, queue->AppendSample(Ref(pool[nextIn++ % 64])));
        for (int i = 0; i < step.removals; ++i) {
            ComPtr<IMFSample> out;
            ASSERT_HR(S_OK, queue->Remove(out.GetAddressOf()));
            EXPECT_EQ(pool[nextOut++ % 64].Get(), out.Get()) << "removal " << nextOut;
        }
        EXPECT_EQ(nextIn - nextOut, queue->GetSampleCount());
    }
}

// Draining a backlog costs the same per sample whatever its length. With removals that move the
// remaining references down, 200000 samples take about 2*10^10 moves: far beyond the bound.
TEST_F(QueueTest, DrainingALargeBacklogIsLinear) {
    constexpr int kBacklog = 200000;
    ComPtr<IMFSample> sample = MakeSample();
    for (int i = 0; i < kBacklog; ++i) ASSERT_HR(S_OK, queue->AppendSample(Ref(sample)));
    // The clock starts after the backlog is built, so growing the ring does not count towards the
    // bound.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBacklog; ++i) {
        IMFSample* out = nullptr;
        ASSERT_HR(S_OK, queue->Remove(&out));
        // Remove handed over one of the 200000 references. Giving each back brings the count from
        // 200001 down to the test's own 1.
        out->Release();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(1u, RefCount(sample.Get()));
}

}  // namespace
}  // namespace coretest
