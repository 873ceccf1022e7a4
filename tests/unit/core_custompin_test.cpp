// The custom-stream pin: its state is negotiated with the pipeline, the pipeline's own answer is
// recorded without a new negotiation, and its samples are dropped. Also the custom-stream test.
#include <thread>

#include "unit/core_fixture.h"
#include "util/multipinmftutils.h"

namespace coretest {
namespace {

// Runs a custom-stream pin against a fake device source and a real transform object, with the test
// itself playing the pipeline. Negotiate blocks its caller and queues a state-change event on the
// transform, so it runs on a second thread while the test thread reads the event and answers
// through GetPreferredState and SetStreamState. That answer is what lets the blocked call return.
// Other tests drive the pin directly and check that no event was queued. The last one covers the
// helper that tells custom streams from ordinary ones.
class CustomPinTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // YUY2 comes first on purpose: a negotiation to Run that offers MJPG then shows that the
        // choice is not simply entry 0 of the list.
        pin = BoundInputPin<CCustomPin>(6, {Yuy2(320, 240, 30), Mjpg(640, 480, 30), Nv12(640, 480, 30)},
                                        dmfttest::kCategoryCustom);
        ASSERT_TRUE(pin);
    }
    void TearDown() override {
        // The pin goes before the base teardown, which expects the module's object count back at
        // its starting value and DllCanUnloadNow to return S_OK; a pin still held would upset
        // both.
        pin = nullptr;
        CoreTest::TearDown();
    }

    // Negotiate on a thread of its own, each of its events answered like the pipeline once read;
    // the preferred states and types the answers saw, in order.
    struct Negotiation {
        // Stays nullopt when Negotiate did not return in time, so comparing it with S_OK also
        // catches a hang.
        std::optional<HRESULT> result;
        std::vector<DeviceStreamState> preferred;
        std::vector<ComPtr<IMFMediaType>> types;
    };
    Negotiation NegotiateAndAnswer(DeviceStreamState target) {
        Negotiation seen;
        dmfttest::AsyncCall call([&] { return pin->Negotiate(target); });
        for (int i = 0; i < 2500 && !call.Done(); ++i) {
            // Events() empties the queue without waiting, so an event is answered once and is gone
            // for later checks.
            const std::vector<Event> events = Events();
            for (const Event& e : events) {
                EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), e.type);
                EXPECT_EQ(std::optional<UINT32>(6), e.streamId);
                // Pause is a marker: no case expects it, so a GetPreferredState that leaves the
                // value untouched shows up in the recorded list.
                DeviceStreamState preferred = DeviceStreamState_Pause;
                ComPtr<IMFMediaType> type;
                pin->GetPreferredState(&preferred, type.GetAddressOf());
                pin->SetStreamState(type.Get(), preferred, S_OK);
                seen.preferred.push_back(preferred);
                seen.types.push_back(type);
            }
            // Sleeping on empty rounds bounds the wait: 2500 rounds of 2 ms are about five
            // seconds, the same order as kWait.
            if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        seen.result = call.Wait();
        return seen;
    }

    ComPtr<CCustomPin> pin;
};

TEST_F(CustomPinTest, SetStateIsTheBasePinsExchangeAndNegotiatesNothing) {
    // SetState returns the state it replaces: Stop comes back, and GetState then reads Run.
    EXPECT_EQ(DeviceStreamState_Stop, pin->SetState(DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Run, pin->GetState());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, NegotiationPassesThroughDisabledUnlessPreferredAlready) {
    using V = std::vector<DeviceStreamState>;
    struct Case {
        DeviceStreamState target;
        V answered;
    };
    // The order of the cases matters, because they share one pin and each starts where the last
    // ended. Run starts from Stop and needs two answers, Disabled then Run; Disabled follows from
    // Run with one; Stop then starts from Disabled, so it needs one as well.
    const Case cases[] = {
        {DeviceStreamState_Run, V{DeviceStreamState_Disabled, DeviceStreamState_Run}},
        {DeviceStreamState_Disabled, V{DeviceStreamState_Disabled}},
        {DeviceStreamState_Stop, V{DeviceStreamState_Stop}},  // Disabled already
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Negotiation seen = NegotiateAndAnswer(c.target);
        EXPECT_EQ(std::optional<HRESULT>(S_OK), seen.result);
        EXPECT_EQ(c.answered, seen.preferred);
        for (size_t i = 0; i < seen.types.size(); ++i) {
            // A type is expected with Run alone. In the first case entry 0 (Disabled) has none and
            // entry 1 (Run) carries MJPG.
            const bool withType = seen.preferred[i] == DeviceStreamState_Run;
            EXPECT_EQ(withType, static_cast<bool>(seen.types[i]));
            if (!seen.types[i]) continue;
            GUID subtype{};
            ASSERT_HR(S_OK, seen.types[i]->GetGUID(MF_MT_SUBTYPE, &subtype));
            EXPECT_TRUE(IsEqualGUID(MFVideoFormat_MJPG, subtype)) << "the first type (YUY2 is skipped)";
        }
        EXPECT_EQ(c.target, pin->GetPreferredStateValue());
        EXPECT_EQ(DeviceStreamState_Stop, pin->GetState()) << "the inherited state never changes";
    }
}

// Two negotiations of one stream would each reset the other's answer: the second is refused at
// once, and the first still ends with its own answer.
TEST_F(CustomPinTest, ASecondNegotiationOfTheStreamIsRefusedWhileOneWaits) {
    dmfttest::AsyncCall first([&] { return pin->Negotiate(DeviceStreamState_Disabled); });
    std::vector<Event> events;
    // Seeing the first event proves that the first negotiation is under way before the second
    // starts. It also takes that event off the queue, so the later emptiness check speaks for the
    // refused call alone.
    for (int i = 0; i < 2500 && events.empty(); ++i) {
        events = Events();
        if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::optional<HRESULT>(MF_E_INVALIDREQUEST),
              dmfttest::AsyncCall([&] { return pin->Negotiate(DeviceStreamState_Run); }).Wait());
    EXPECT_TRUE(Events().empty()) << "the refused negotiation asked nothing of the pipeline";
    // Plays the pipeline's answer by hand, with the state the first call asked for, which releases
    // it.
    pin->SetStreamState(nullptr, DeviceStreamState_Disabled, S_OK);
    EXPECT_EQ(std::optional<HRESULT>(S_OK), first.Wait());
    EXPECT_EQ(DeviceStreamState_Disabled, pin->GetPreferredStateValue());
}

// The pipeline may answer with a state of its own; the call that carries the answer holds the
// transform's lock, so a negotiation there could never end. The state is recorded instead.
TEST_F(CustomPinTest, PipelineAnswerIsRecordedWithoutNegotiating) {
    ComPtr<IMFMediaType> type = MakeVideoType(Mjpg(640, 480, 30));
    ASSERT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
    // Run through AsyncCall so that a call that blocks yields nullopt and fails the comparison
    // instead of hanging the test.
    EXPECT_EQ(std::optional<HRESULT>(S_OK),
              dmfttest::AsyncCall([&] { return pin->SetStreamState(type.Get(), DeviceStreamState_Pause, S_OK); }).Wait());
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetPreferredStateValue());
    // Compares pointers: the pin must hold the very type object it was given, not an equal copy.
    EXPECT_EQ(type.Get(), pin->GetCurrentMediaType().Get());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, WithoutAnEventThereIsNoWait) {
    // With the queue shut down the request cannot reach the pipeline and no answer would ever
    // come, so Negotiate must return the queue's error rather than wait.
    ASSERT_HR(S_OK, Mft()->ShutdownEventQueue());
    EXPECT_EQ(std::optional<HRESULT>(MF_E_SHUTDOWN),
              dmfttest::AsyncCall([&] { return pin->Negotiate(DeviceStreamState_Run); }).Wait());
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue()) << "a failed negotiation changes nothing";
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
