// A custom stream's negotiation begun toward Stop (no type to offer) whose target turns to Run
// while its Disabled step waits: the Run step must still offer the stream's first usable type,
// looked up at that step, since none was taken when the negotiation began.
#include "unit/core_fixture.h"

namespace coretest {
namespace {

class CustomPinLateRunTest : public CoreTest {};

TEST_F(CustomPinLateRunTest, TheRunStepLooksUpItsTypeWhenTheTargetTurnedToRunDuringTheDisabledStep) {
    ComPtr<CCustomPin> pin = BoundInputPin<CCustomPin>(6, {Yuy2(320, 240, 30), Mjpg(640, 480, 30)},
                                                       dmfttest::kCategoryCustom);
    ASSERT_TRUE(pin);
    pin->ApplyPipelineState(DeviceStreamState_Run);  // streaming: the stream runs
    {
        AutoLock guard(Mft()->SampleLock());
        ASSERT_HR(S_OK, pin->BeginNegotiation(DeviceStreamState_Stop));  // streaming ends
    }
    // Each step's answer as the pipeline gives it, with the transform's target at that moment.
    auto answer = [&](DeviceStreamState target, DeviceStreamState* state, ComPtr<IMFMediaType>* type) {
        ASSERT_EQ(1u, Events().size()) << "one event per step";
        AutoLock guard(Mft()->SampleLock());
        pin->GetPreferredState(state, type->ReleaseAndGetAddressOf());
        ASSERT_HR(S_OK, pin->SetStreamState(type->Get(), *state, S_OK));
        ASSERT_HR(S_OK, pin->ContinueNegotiation(S_OK, target));
    };
    DeviceStreamState state = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    answer(DeviceStreamState_Run, &state, &type);  // streaming begins again meanwhile
    EXPECT_EQ(DeviceStreamState_Disabled, state);
    EXPECT_FALSE(type);
    answer(DeviceStreamState_Run, &state, &type);
    EXPECT_EQ(DeviceStreamState_Run, state);
    ASSERT_TRUE(type) << "the Run step offered no type";
    GUID subtype{};
    EXPECT_HR(S_OK, type->GetGUID(MF_MT_SUBTYPE, &subtype));
    EXPECT_TRUE(IsEqualGUID(MFVideoFormat_MJPG, subtype)) << "the first type the stream can run (YUY2 is skipped)";
    AutoLock guard(Mft()->SampleLock());
    EXPECT_FALSE(pin->IsNegotiating());
    EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace coretest
