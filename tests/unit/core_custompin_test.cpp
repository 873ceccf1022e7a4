// The custom-stream pin: its state is negotiated with the pipeline, the pipeline's own answer is
// recorded without a new negotiation, and its samples are dropped. Also the custom-stream test.
#include <thread>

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

    // SetState on a thread of its own, answered like the pipeline once the event is read.
    std::optional<HRESULT> NegotiateAndAnswer(DeviceStreamState wanted, DeviceStreamState* previous,
                                              std::vector<Event>* seen, DeviceStreamState* preferredSeen,
                                              ComPtr<IMFMediaType>* typeSeen) {
        dmfttest::AsyncCall call([&] {
            *previous = pin->SetState(wanted);
            return S_OK;
        });
        for (int i = 0; i < 500 && seen->empty(); ++i) {
            *seen = Events();
            if (seen->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pin->GetPreferredState(preferredSeen, typeSeen->ReleaseAndGetAddressOf());
        pin->SetStreamState(typeSeen->Get(), *preferredSeen, S_OK);
        return call.Wait();
    }

    ComPtr<CCustomPin> pin;
};

TEST_F(CustomPinTest, UnchangedStateNeedsNoNegotiation) {
    EXPECT_EQ(std::optional<HRESULT>(S_OK), dmfttest::AsyncCall([&] {
                  return pin->SetState(DeviceStreamState_Stop) == DeviceStreamState_Stop ? S_OK : E_FAIL;
              }).Wait());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, ChangedStateIsNegotiatedWithThePipeline) {
    struct Case {
        DeviceStreamState wanted;
        DeviceStreamState previous;
        bool withType;
    };
    const Case cases[] = {
        {DeviceStreamState_Run, DeviceStreamState_Stop, true},
        {DeviceStreamState_Disabled, DeviceStreamState_Run, false},
        {DeviceStreamState_Stop, DeviceStreamState_Disabled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        DeviceStreamState previous = DeviceStreamState_Pause, preferred = DeviceStreamState_Pause;
        std::vector<Event> events;
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(std::optional<HRESULT>(S_OK), NegotiateAndAnswer(c.wanted, &previous, &events, &preferred, &type));
        EXPECT_EQ(c.previous, previous);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), events[0].type);
        EXPECT_EQ(std::optional<UINT32>(6), events[0].streamId);
        EXPECT_EQ(c.wanted, preferred);
        EXPECT_EQ(c.withType, static_cast<bool>(type));
        if (type) {
            GUID subtype{};
            ASSERT_HR(S_OK, type->GetGUID(MF_MT_SUBTYPE, &subtype));
            EXPECT_TRUE(IsEqualGUID(MFVideoFormat_MJPG, subtype)) << "the first type (YUY2 is skipped)";
        }
        EXPECT_EQ(c.wanted, pin->GetPreferredStateValue());
        EXPECT_EQ(DeviceStreamState_Stop, pin->GetState()) << "the inherited state never changes";
    }
}

// The pipeline may answer with a state of its own; the call that carries the answer holds the
// transform's lock, so a negotiation there could never end. The state is recorded instead.
TEST_F(CustomPinTest, PipelineAnswerIsRecordedWithoutNegotiating) {
    ComPtr<IMFMediaType> type = MakeVideoType(Mjpg(640, 480, 30));
    ASSERT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
    EXPECT_EQ(std::optional<HRESULT>(S_OK),
              dmfttest::AsyncCall([&] { return pin->SetStreamState(type.Get(), DeviceStreamState_Pause, S_OK); }).Wait());
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetPreferredStateValue());
    EXPECT_EQ(type.Get(), pin->GetCurrentMediaType().Get());
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, WithoutAnEventThereIsNoWait) {
    ASSERT_HR(S_OK, Mft()->ShutdownEventQueue());
    DeviceStreamState previous = DeviceStreamState_Pause;
    EXPECT_EQ(std::optional<HRESULT>(S_OK), dmfttest::AsyncCall([&] {
                  previous = pin->SetState(DeviceStreamState_Run);
                  return S_OK;
              }).Wait());
    EXPECT_EQ(DeviceStreamState_Stop, previous);
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue()) << "a failed negotiation changes nothing";
}

TEST_F(CustomPinTest, SamplesAreDroppedInEveryState) {
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    pin->ApplyPipelineState(DeviceStreamState_Run);
    EXPECT_HR(S_OK, pin->SendSample(Ref(sample)));
    EXPECT_HR(S_OK, pin->SendSample(nullptr));
    EXPECT_EQ(before, RefCount(sample.Get()));
    EXPECT_TRUE(Events().empty());
}

TEST_F(CustomPinTest, CustomStreamsAreRecognisedByClassOrCategory) {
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
