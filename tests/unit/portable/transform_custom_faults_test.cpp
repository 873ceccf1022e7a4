// With the fault seam: a custom step that cannot be asked, before the pipeline answered anything
// (the message's first step) and after it answered the Disabled step (the target step). Nothing
// waits for an answer then, the stream prefers the state it has, and the next message recovers.
#include <ostream>
#include <string>

#include "platform/testing.h"
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

namespace pt = platform::testing;

constexpr DWORD kCustom = 2;

struct Row {
    const char* name;
    DeviceStreamState target;
    int failedStep;  // 0: the message's first step, 1: the target step, asked by the Disabled answer
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CustomFaultTest : public TransformTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {0, kCategoryPreview, {Nv12(640, 480, 30)}},
            {kCustom, kCategoryCustom, {Mjpg(640, 480, 30)}},
        }));
        pipeline->SetAutoAnswer(false);
    }
    void TearDown() override {
        pt::DisarmFault();
        TransformTest::TearDown();
    }

    size_t Asked() {
        EXPECT_TRUE(pipeline->Drain());
        return pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, kCustom));
    }
    DeviceStreamState Preferred() const {
        DeviceStreamState state = static_cast<DeviceStreamState>(-1);
        ComPtr<IMFMediaType> type;
        EXPECT_HR(S_OK, T()->GetInputStreamPreferredState(kCustom, &state, type.GetAddressOf()));
        return state;
    }
    static MFT_MESSAGE_TYPE MessageFor(DeviceStreamState target) {
        return target == DeviceStreamState_Run ? MFT_MESSAGE_NOTIFY_BEGIN_STREAMING : MFT_MESSAGE_NOTIFY_END_STREAMING;
    }
    // The message, every step it asks answered as the pipeline answers.
    void Reach(DeviceStreamState target) {
        pipeline->ClearEvents();
        ASSERT_HR(S_OK, pipeline->Message(MessageFor(target)));
        for (size_t answered = 0; answered < Asked() && answered < 4; ++answered) {
            EXPECT_HR(S_OK, pipeline->Answer(kCustom));
        }
        EXPECT_EQ(target, InputState(kCustom));
        EXPECT_EQ(target, Preferred());
        pipeline->ClearEvents();
    }
};

TEST_P(CustomFaultTest, AStepThatCannotBeAskedLeavesNothingWaiting) {
    const Row row = GetParam();
    if (row.target == DeviceStreamState_Stop) {
        ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Run));
    }
    const DeviceStreamState before = InputState(kCustom);
    if (row.failedStep == 1) {
        ASSERT_HR(S_OK, pipeline->Message(MessageFor(row.target)));
        ASSERT_EQ(1u, Asked());
    }
    // Every fallible call of the one call that asks the step fails: the reader, blocked in its
    // read, makes none meanwhile, since no event can be queued.
    DeviceStreamState read = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(kCustom, &read, type.GetAddressOf()));
    pt::ArmFault(1, true);
    const HRESULT hr = row.failedStep == 0 ? T()->ProcessMessage(MessageFor(row.target), 0)
                                           : T()->SetInputStreamState(kCustom, type.Get(), read, S_OK);
    pt::DisarmFault();
    EXPECT_HR(S_OK, hr) << "a message never refuses; the answer itself was taken";
    EXPECT_GE(pt::InjectedFailureCount(), 1u);

    const DeviceStreamState applied = row.failedStep == 0 ? before : DeviceStreamState_Disabled;
    EXPECT_EQ(size_t(row.failedStep), Asked()) << "nothing asked";
    EXPECT_EQ(applied, InputState(kCustom));
    EXPECT_EQ(applied, Preferred()) << "no answer is awaited for a step nobody was asked";

    ASSERT_NO_FATAL_FAILURE(Reach(row.target));
}

INSTANTIATE_TEST_SUITE_P(Steps, CustomFaultTest,
                         ::testing::Values(Row{"BeginFirstStep", DeviceStreamState_Run, 0},
                                           Row{"BeginTargetStep", DeviceStreamState_Run, 1},
                                           Row{"EndFirstStep", DeviceStreamState_Stop, 0},
                                           Row{"EndTargetStep", DeviceStreamState_Stop, 1}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmfttest
