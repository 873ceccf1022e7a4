// The custom-stream pin: its state is negotiated with the pipeline, the pipeline's own answer is
// recorded without a new negotiation, and its samples are dropped. Also the custom-stream test.
#include "unit/core_fixture.h"
#include "util/multipinmftutils.h"

namespace coretest {
namespace {

class CustomPinTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        pin = BoundInputPin<CCustomPin>(6, {Yuy2(320, 240, 30), Mjpg(640, 480, 30), Nv12(640, 480, 30)},
                                        dmfttest::kCategoryCustom);
        ASSERT_TRUE(pin);
    }
    void TearDown() override {
        pin = nullptr;
        CoreTest::TearDown();
    }

    // The pipeline's answer to the pin's one pending event, given as SetInputStreamState gives it:
    // the pin takes it, then the negotiation takes its next step toward target (the transform's
    // latest). The preferred state and type the answer read.
    struct Answered {
        DeviceStreamState state = DeviceStreamState_Pause;
        ComPtr<IMFMediaType> type;
    };
    Answered Answer(DeviceStreamState target, HRESULT status = S_OK) {
        const std::vector<Event> events = Events();
        EXPECT_EQ(1u, events.size()) << "one event per step";
        for (const Event& e : events) {
            EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), e.type);
            EXPECT_EQ(std::optional<UINT32>(6), e.streamId);
        }
        AutoLock guard(Mft()->SampleLock());
        Answered seen;
        pin->GetPreferredState(&seen.state, seen.type.GetAddressOf());
        EXPECT_HR(S_OK, pin->SetStreamState(seen.type.Get(), seen.state, status));
        lastStep = pin->ContinueNegotiation(status, target);
        return seen;
    }

    // Begins a negotiation toward target and answers every step it asks; the states answered.
    std::vector<DeviceStreamState> NegotiateToEnd(DeviceStreamState target) {
        std::vector<DeviceStreamState> answered;
        {
            AutoLock guard(Mft()->SampleLock());
            EXPECT_HR(S_OK, pin->BeginNegotiation(target));
        }
        while (Negotiating() && answered.size() < 8) {
            const Answered seen = Answer(target);
            answered.push_back(seen.state);
            EXPECT_EQ(seen.state == DeviceStreamState_Run, static_cast<bool>(seen.type));
            if (seen.type) {
                GUID subtype{};
                EXPECT_HR(S_OK, seen.type->GetGUID(MF_MT_SUBTYPE, &subtype));
                EXPECT_TRUE(IsEqualGUID(MFVideoFormat_MJPG, subtype)) << "the first type (YUY2 is skipped)";
            }
        }
        return answered;
    }

    bool Negotiating() {
        AutoLock guard(Mft()->SampleLock());
        return pin->IsNegotiating();
    }

    ComPtr<CCustomPin> pin;
    HRESULT lastStep = S_OK;
};

TEST_F(CustomPinTest, SetStateIsTheBasePinsExchangeAndNegotiatesNothing) {
    EXPECT_EQ(DeviceStreamState_Stop, pin->SetState(DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Run, pin->GetState());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, NegotiationPassesThroughDisabledUnlessPreferredAlready) {
    using V = std::vector<DeviceStreamState>;
    struct Case {
        const char* name;
        std::optional<DeviceStreamState> preferredBefore;  // as an earlier answer left it
        DeviceStreamState target;
        V answered;
    };
    const Case cases[] = {
        {"RunFromStop", std::nullopt, DeviceStreamState_Run, V{DeviceStreamState_Disabled, DeviceStreamState_Run}},
        {"StopFromRun", std::nullopt, DeviceStreamState_Stop, V{DeviceStreamState_Disabled, DeviceStreamState_Stop}},
        {"StopFromStop", std::nullopt, DeviceStreamState_Stop, V{DeviceStreamState_Disabled, DeviceStreamState_Stop}},
        {"RunFromDisabled", DeviceStreamState_Disabled, DeviceStreamState_Run, V{DeviceStreamState_Run}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.preferredBefore) pin->ApplyPipelineState(*c.preferredBefore);
        EXPECT_EQ(c.answered, NegotiateToEnd(c.target));
        EXPECT_HR(S_OK, lastStep);
        EXPECT_FALSE(Negotiating());
        EXPECT_TRUE(Events().empty()) << "nothing asked after the target step";
        EXPECT_EQ(c.target, pin->GetPreferredStateValue());
        EXPECT_EQ(DeviceStreamState_Stop, pin->GetState()) << "the inherited state never changes";
    }
}

// The transform's target may change while a step waits: the Disabled step's answer offers the
// latest target; the target step's answer starts again toward it when it is no longer the one
// offered.
TEST_F(CustomPinTest, TheNegotiationTakesUpTheLatestTarget) {
    using V = std::vector<DeviceStreamState>;
    struct Case {
        const char* name;
        std::vector<DeviceStreamState> targetPerAnswer;  // the transform's target at each answer
        V answered;
    };
    const Case cases[] = {
        {"ChangedDuringTheDisabledStep", {DeviceStreamState_Stop, DeviceStreamState_Stop},
         V{DeviceStreamState_Disabled, DeviceStreamState_Stop}},
        {"ChangedDuringTheTargetStep",
         {DeviceStreamState_Run, DeviceStreamState_Stop, DeviceStreamState_Stop, DeviceStreamState_Stop},
         V{DeviceStreamState_Disabled, DeviceStreamState_Run, DeviceStreamState_Disabled, DeviceStreamState_Stop}},
        {"ChangedAndBack", {DeviceStreamState_Stop, DeviceStreamState_Run, DeviceStreamState_Run, DeviceStreamState_Run},
         V{DeviceStreamState_Disabled, DeviceStreamState_Stop, DeviceStreamState_Disabled, DeviceStreamState_Run}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pin->ApplyPipelineState(DeviceStreamState_Stop);
        {
            AutoLock guard(Mft()->SampleLock());
            ASSERT_HR(S_OK, pin->BeginNegotiation(DeviceStreamState_Run));
            // A second start while one runs asks nothing: the running one takes the target up.
            ASSERT_HR(S_OK, pin->BeginNegotiation(c.targetPerAnswer[0]));
        }
        V answered;
        for (DeviceStreamState target : c.targetPerAnswer) {
            ASSERT_TRUE(Negotiating());
            answered.push_back(Answer(target).state);
            EXPECT_HR(S_OK, lastStep);
        }
        EXPECT_EQ(c.answered, answered);
        EXPECT_FALSE(Negotiating());
        EXPECT_TRUE(Events().empty());
        EXPECT_EQ(c.targetPerAnswer.back(), pin->GetPreferredStateValue());
    }
}

// A refused answer ends the negotiation with the preference as it was before the step; an answer
// that no step waits for changes the preference and asks nothing.
TEST_F(CustomPinTest, ARefusedStepEndsTheNegotiation) {
    constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)
    for (int refusedStep : {0, 1}) {
        SCOPED_TRACE(refusedStep);
        pin->ApplyPipelineState(DeviceStreamState_Stop);
        {
            AutoLock guard(Mft()->SampleLock());
            ASSERT_HR(S_OK, pin->BeginNegotiation(DeviceStreamState_Run));
        }
        if (refusedStep == 1) Answer(DeviceStreamState_Run);
        const DeviceStreamState before = refusedStep == 1 ? DeviceStreamState_Disabled : DeviceStreamState_Stop;
        Answer(DeviceStreamState_Run, kRefused);
        EXPECT_HR(kRefused, lastStep);
        EXPECT_FALSE(Negotiating());
        EXPECT_TRUE(Events().empty()) << "no step after the refused one";
        EXPECT_EQ(before, pin->GetPreferredStateValue());
    }
    // Unsolicited: recorded, nothing continues.
    AutoLock guard(Mft()->SampleLock());
    EXPECT_HR(S_OK, pin->SetStreamState(nullptr, DeviceStreamState_Pause, S_OK));
    EXPECT_HR(S_OK, pin->ContinueNegotiation(S_OK, DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetPreferredStateValue());
    EXPECT_FALSE(pin->IsNegotiating());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, PipelineAnswerIsRecordedWithoutNegotiating) {
    ComPtr<IMFMediaType> type = MakeVideoType(Mjpg(640, 480, 30));
    ASSERT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
    EXPECT_EQ(std::optional<HRESULT>(S_OK),
              dmfttest::AsyncCall([&] { return pin->SetStreamState(type.Get(), DeviceStreamState_Pause, S_OK); }).Wait());
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetPreferredStateValue());
    EXPECT_EQ(type.Get(), pin->GetCurrentMediaType().Get());
    EXPECT_TRUE(Events().empty());
}

// A step that cannot be asked starts nothing and changes nothing.
TEST_F(CustomPinTest, AStepThatCannotBeAskedStartsNothing) {
    ASSERT_HR(S_OK, Mft()->ShutdownEventQueue());
    AutoLock guard(Mft()->SampleLock());
    EXPECT_HR(MF_E_SHUTDOWN, pin->BeginNegotiation(DeviceStreamState_Run));
    EXPECT_FALSE(pin->IsNegotiating());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
}

TEST_F(CustomPinTest, AStreamWithoutATypeIsNotStarted) {
    pin = BoundInputPin<CCustomPin>(6, {Yuy2(320, 240, 30)}, dmfttest::kCategoryCustom);
    ASSERT_TRUE(pin);
    AutoLock guard(Mft()->SampleLock());
    EXPECT_HR(MF_E_NO_MORE_TYPES, pin->BeginNegotiation(DeviceStreamState_Run));
    EXPECT_FALSE(pin->IsNegotiating());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
}

TEST_F(CustomPinTest, SamplesAreDroppedInEveryState) {
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    pin->ApplyPipelineState(DeviceStreamState_Run);
    AutoLock guard(Mft()->SampleLock());
    EXPECT_HR(S_FALSE, pin->SendSample(Ref(sample)));
    EXPECT_HR(S_OK, pin->SendSample(nullptr));
    EXPECT_EQ(before, RefCount(sample.Get()));
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, CustomStreamsAreRecognisedByClassOrCategory) {
    EXPECT_TRUE(pin->IsCustom());
    BOOL custom = FALSE;
    EXPECT_HR(S_OK, IsCustomStreamPin(pin.Get(), &custom));
    EXPECT_TRUE(custom);

    ComPtr<IMFAttributes> store;
    ASSERT_HR(S_OK, MFCreateAttributes(store.GetAddressOf(), 1));
    ComPtr<CInPin> ordinary(NewNoThrow<CInPin>(store.Get(), 1, Mft()));
    EXPECT_HR(S_OK, IsCustomStreamPin(ordinary.Get(), &custom));
    EXPECT_FALSE(custom) << "no category";
    ASSERT_HR(S_OK, store->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, CUSTOM_STREAM_CATEGORY));
    EXPECT_HR(S_OK, IsCustomStreamPin(ordinary.Get(), &custom));
    EXPECT_TRUE(custom) << "an ordinary pin on a custom-category stream";

    EXPECT_HR(E_INVALIDARG, IsCustomStreamPin(nullptr, &custom));
    EXPECT_HR(E_INVALIDARG, IsCustomStreamPin(ordinary.Get(), nullptr));
}

}  // namespace
}  // namespace coretest
