// The custom-stream pin and the machine that negotiates its state with the pipeline: the steps,
// a newer message, a refused step, a step that cannot be asked; the pipeline's own answer is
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
        ASSERT_HR(S_OK, machine.Add(pin.Get()));
    }
    void TearDown() override {
        machine.Clear();
        pin = nullptr;
        CoreTest::TearDown();
    }

    // The events queued since the last look, each one step of stream 6.
    size_t Pending() {
        for (const Event& e : Events()) {
            EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), e.type);
            EXPECT_EQ(std::optional<UINT32>(6), e.streamId);
            ++pending;
        }
        return pending;
    }

    // The pipeline's answer to the oldest pending event, given as SetInputStreamState gives it:
    // the preference read now, taken by the pin, then by the machine. The preference it read.
    struct Answered {
        DeviceStreamState state = DeviceStreamState_Pause;
        ComPtr<IMFMediaType> type;
    };
    Answered Answer(HRESULT status = S_OK) {
        EXPECT_GE(Pending(), 1u) << "an answer to an event";
        if (pending > 0) --pending;
        AutoLock guard(Mft()->SampleLock());
        Answered seen;
        pin->GetPreferredState(&seen.state, seen.type.GetAddressOf());
        EXPECT_HR(S_OK, pin->SetStreamState(seen.type.Get(), seen.state, status));
        machine.Answer(pin.Get(), true, seen.state, status);
        return seen;
    }

    void Message(DeviceStreamState target) {
        AutoLock guard(Mft()->SampleLock());
        machine.ChangeCustomStreamStates(target);
    }

    // Sends the message and answers every step it asks; the states answered.
    std::vector<DeviceStreamState> NegotiateToEnd(DeviceStreamState target) {
        Message(target);
        return AnswerAll();
    }
    std::vector<DeviceStreamState> AnswerAll() {
        std::vector<DeviceStreamState> answered;
        while (Pending() > 0 && answered.size() < 8) {
            const Answered seen = Answer();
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
        return machine.StepOf(6) != CCustomStreams::Step::Idle;
    }

    ComPtr<CCustomPin> pin;
    CCustomStreams machine;
    size_t pending = 0;
};

TEST_F(CustomPinTest, SetStateIsTheBasePinsExchangeAndNegotiatesNothing) {
    // SetState returns the state it replaces: Stop comes back, and GetState then reads Run.
    EXPECT_EQ(DeviceStreamState_Stop, pin->SetState(DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Run, pin->GetState());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, NegotiationPassesThroughDisabledUnlessDisabledAlready) {
    using V = std::vector<DeviceStreamState>;
    struct Case {
        const char* name;
        std::optional<DeviceStreamState> appliedBefore;  // as an earlier answer left it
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
        if (c.appliedBefore) pin->ApplyPipelineState(*c.appliedBefore);
        EXPECT_EQ(c.answered, NegotiateToEnd(c.target));
        EXPECT_FALSE(Negotiating());
        EXPECT_EQ(0u, Pending()) << "nothing asked after the target step";
        EXPECT_EQ(c.target, pin->GetPreferredStateValue());
        EXPECT_EQ(c.target, pin->GetState()) << "the state the pipeline applied";
    }
}

// A newer message does not wait for the step that waits (its answer may never come): it starts
// afresh toward its own target, and the answers to the older events, which read the preference
// when they are given, count for the newer steps.
TEST_F(CustomPinTest, ANewerMessageStartsAfreshTowardItsTarget) {
    using V = std::vector<DeviceStreamState>;
    struct Case {
        const char* name;
        const char* actions;  // R: BEGIN's target, S: END's, a: the pipeline answers the oldest event
        V answered;
        DeviceStreamState end;
    };
    const Case cases[] = {
        {"DuringTheDisabledStep", "RSaaa", V{DeviceStreamState_Disabled, DeviceStreamState_Stop, DeviceStreamState_Stop},
         DeviceStreamState_Stop},
        {"DuringTheTargetStep", "RaSaa", V{DeviceStreamState_Disabled, DeviceStreamState_Stop, DeviceStreamState_Stop},
         DeviceStreamState_Stop},
        {"ChangedAndBack", "RSRaaaa",
         V{DeviceStreamState_Disabled, DeviceStreamState_Run, DeviceStreamState_Run, DeviceStreamState_Run},
         DeviceStreamState_Run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pin->ApplyPipelineState(DeviceStreamState_Stop);
        V answered;
        for (const char* a = c.actions; *a; ++a) {
            if (*a == 'a') {
                answered.push_back(Answer().state);
            } else {
                Message(*a == 'R' ? DeviceStreamState_Run : DeviceStreamState_Stop);
            }
        }
        EXPECT_EQ(c.answered, answered);
        EXPECT_FALSE(Negotiating());
        EXPECT_EQ(0u, Pending());
        EXPECT_EQ(c.end, pin->GetPreferredStateValue());
        EXPECT_EQ(c.end, pin->GetState());
    }
}

// A refused answer ends the negotiation with the stream preferring the state it has; an answer
// that no step waits for is recorded and asks nothing.
TEST_F(CustomPinTest, ARefusedStepEndsTheNegotiation) {
    constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)
    for (int refusedStep : {0, 1}) {
        SCOPED_TRACE(refusedStep);
        pin->ApplyPipelineState(DeviceStreamState_Stop);
        Message(DeviceStreamState_Run);
        if (refusedStep == 1) Answer();
        const DeviceStreamState before = refusedStep == 1 ? DeviceStreamState_Disabled : DeviceStreamState_Stop;
        Answer(kRefused);
        EXPECT_FALSE(Negotiating());
        EXPECT_EQ(0u, Pending()) << "no step after the refused one";
        EXPECT_EQ(before, pin->GetPreferredStateValue());
        EXPECT_EQ(before, pin->GetState());
    }
    // Unsolicited: recorded, nothing continues.
    AutoLock guard(Mft()->SampleLock());
    EXPECT_HR(S_OK, pin->SetStreamState(nullptr, DeviceStreamState_Pause, S_OK));
    machine.Answer(pin.Get(), true, DeviceStreamState_Pause, S_OK);
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetState());
    EXPECT_EQ(DeviceStreamState_Disabled, pin->GetPreferredStateValue());
    EXPECT_EQ(CCustomStreams::Step::Idle, machine.StepOf(6));
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, PipelineAnswerIsRecordedWithoutNegotiating) {
    ComPtr<IMFMediaType> type = MakeVideoType(Mjpg(640, 480, 30));
    ASSERT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
    EXPECT_EQ(std::optional<HRESULT>(S_OK),
              dmfttest::AsyncCall([&] { return pin->SetStreamState(type.Get(), DeviceStreamState_Pause, S_OK); }).Wait());
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetState());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue()) << "a preference only the negotiation sets";
    EXPECT_EQ(type.Get(), pin->GetCurrentMediaType().Get());
    EXPECT_TRUE(Events().empty());
}

// A step that cannot be asked starts nothing and changes nothing.
TEST_F(CustomPinTest, AStepThatCannotBeAskedStartsNothing) {
    ASSERT_HR(S_OK, Mft()->ShutdownEventQueue());
    Message(DeviceStreamState_Run);
    EXPECT_FALSE(Negotiating());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
}

TEST_F(CustomPinTest, AStreamWithoutATypeIsNotStarted) {
    pin = BoundInputPin<CCustomPin>(6, {Yuy2(320, 240, 30)}, dmfttest::kCategoryCustom);
    ASSERT_TRUE(pin);
    machine.Clear();
    ASSERT_HR(S_OK, machine.Add(pin.Get()));
    Message(DeviceStreamState_Run);
    EXPECT_FALSE(Negotiating());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
}

TEST_F(CustomPinTest, SamplesAreDroppedInEveryState) {
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    pin->ApplyPipelineState(DeviceStreamState_Run);
    AutoLock guard(Mft()->SampleLock());
    // SendSample takes over the reference that Ref adds, so a dropped sample must still be
    // released. The count compared below would be one higher if it leaked.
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
    // custom is still TRUE from the call above, so this also checks that FALSE is written and not
    // just left in place.
    EXPECT_HR(S_OK, IsCustomStreamPin(ordinary.Get(), &custom));
    EXPECT_FALSE(custom) << "no category";
    // The category is set on the store after the pin was built from it, and the same pin must now
    // be recognised.
    ASSERT_HR(S_OK, store->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, CUSTOM_STREAM_CATEGORY));
    EXPECT_HR(S_OK, IsCustomStreamPin(ordinary.Get(), &custom));
    EXPECT_TRUE(custom) << "an ordinary pin on a custom-category stream";

    EXPECT_HR(E_INVALIDARG, IsCustomStreamPin(nullptr, &custom));
    EXPECT_HR(E_INVALIDARG, IsCustomStreamPin(ordinary.Get(), nullptr));
}

}  // namespace
}  // namespace coretest
