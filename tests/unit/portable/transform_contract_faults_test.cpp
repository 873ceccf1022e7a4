// With the fault seam: events leave ProcessInput after the transform's lock, and a type change
// whose output chain cannot be rebuilt leaves the input as the pipeline set it.
#include "platform/testing.h"
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

namespace pt = platform::testing;

class ContractFaultTest : public TransformTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout())); }
    void TearDown() override {
        pt::SetCallHook(0, nullptr);
        pt::DisarmFault();
        TransformTest::TearDown();
    }
};

// At the moment ProcessInput queues its event, another thread's call that takes the transform's
// lock must go through: the queueing thread holds no lock (the MEError of a sample that could not
// be queued, then the METransformHaveOutput of one that was).
TEST_F(ContractFaultTest, ProcessInputQueuesItsEventsOutsideTheTransformLock) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->ClearEvents();
    struct Case {
        const char* name;
        bool failTheQueue;
        MediaEventType event;
    };
    for (const Case c : {Case{"MEError", true, MEError}, Case{"HaveOutput", false, METransformHaveOutput}}) {
        SCOPED_TRACE(c.name);
        HRESULT other = E_FAIL;
        ComPtr<IMFSample> sample = MakeSample(7);
        // The first counted call grows the empty ring of output 0; the second is the event's.
        if (c.failTheQueue) pt::ArmFault(1, false);
        pt::SetCallHook(2, [&] {
            other = Bounded([t = ComPtr<IMFDeviceTransform>(T())] {
                DeviceStreamState state{};
                return t->GetOutputStreamState(0, &state);
            });
        });
        EXPECT_HR(S_OK, Deliver(5, sample.Get()));
        pt::SetCallHook(0, nullptr);
        pt::DisarmFault();
        EXPECT_HR(S_OK, other) << "blocked by the thread that queued the event";
        ASSERT_TRUE(pipeline->Drain());
        EXPECT_EQ(1u, pipeline->CountEvents(EventIs(c.event)));
        pipeline->ClearEvents();
    }
}

// The pipeline has answered, then the output's chain cannot be rebuilt: the change fails, the
// input keeps what the pipeline set, the output keeps its type (none) and stays out of Run, and
// the next request works as usual.
TEST_F(ContractFaultTest, AFailedOutputTypeChangeKeepsTheInputAsThePipelineSetIt) {
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    ASSERT_TRUE(type);
    pipeline->SetAutoAnswer(false);
    AsyncCall change([&] { return T()->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0); });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));
    // The answer makes no counted call; the waiting change's first is its new chain element.
    pt::ArmFault(1, false);
    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(5); }));
    EXPECT_HR(E_OUTOFMEMORY, change.Wait().value_or(kTimedOut));
    pt::DisarmFault();
    EXPECT_EQ(std::optional<platform::faults::Site>(platform::faults::Site::Allocation), pt::FirstInjectedSite());
    EXPECT_EQ(DeviceStreamState_Stop, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5)) << "the pipeline set the input; nobody took that back";
    ComPtr<IMFMediaType> current;
    EXPECT_HR(MF_E_TRANSFORM_TYPE_NOT_SET, T()->GetOutputCurrentType(0, current.GetAddressOf()))
        << "the output keeps the type it had: none";

    pipeline->SetAutoAnswer(true);
    ASSERT_TRUE(pipeline->Drain());
    ASSERT_HR(S_OK, StartOutput(0, 0));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));
}

}  // namespace
}  // namespace dmfttest
