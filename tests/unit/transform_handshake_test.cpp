// The stream-state handshake under failure, concurrency and misuse: every wait ends on Shutdown,
// a change that fails leaves the streams as they were, one change per stream runs at a time, and
// only the pipeline's answer to a change's own event counts.
#include <atomic>

#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

constexpr HRESULT kInputChangeFailed = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)
constexpr LONGLONG kTime = 7654321;

// Output 0 (fed by input 5) and output 1 (fed by input 9).
class HandshakeFaultTest : public TransformTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout())); }

    // Output 0 running with its first type, streaming, one sample queued on it.
    void RunWithQueuedSample() {
        ASSERT_HR(S_OK, StartOutput(0, 0));
        ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
        ASSERT_TRUE(pipeline->Drain());
        ASSERT_HR(S_OK, Deliver(5, MakeSample(kTime).Get()));
        pipeline->ClearEvents();
    }

    // Whether a sample delivered on input 5 now comes out of output 0, and nothing else with it.
    bool SampleFlowsThroughOutput0() {
        ComPtr<IMFSample> sample = MakeSample(kTime);
        ComPtr<IMFSample> out;
        if (FAILED(Deliver(5, sample.Get())) || FAILED(Collect(0, &out))) return false;
        return out.Get() == sample.Get();
    }
};

// The change flushes before it decides anything, so samples queued before a request are gone,
// whether it changes the stream or not; the stream itself keeps running either way.
TEST_F(HandshakeFaultTest, RequestsThatChangeNothingDropQueuedSamplesAndKeepTheStreamRunning) {
    struct Case {
        const char* name;
        HRESULT answer;
        DWORD typeIndex;
        HRESULT expected;
    };
    const Case cases[] = {
        {"NoChange", S_OK, 0, S_OK},
        {"RefusedByThePipeline", kInputChangeFailed, 1, kInputChangeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RunWithQueuedSample());
        ComPtr<IMFMediaType> before;
        ASSERT_HR(S_OK, T()->GetOutputCurrentType(0, before.GetAddressOf()));

        pipeline->SetAnswerStatus(c.answer);
        EXPECT_HR(c.expected, StartOutput(0, c.typeIndex));
        pipeline->SetAnswerStatus(S_OK);
        ASSERT_TRUE(pipeline->Drain());
        EXPECT_EQ(0u, pipeline->CountEvents(StreamCreated(0)));

        ComPtr<IMFSample> stale;
        EXPECT_HR(S_OK, Collect(0, &stale));
        EXPECT_FALSE(stale) << "the queued sample was flushed";
        EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
        EXPECT_EQ(DeviceStreamState_Run, InputState(5));
        ComPtr<IMFMediaType> after;
        ASSERT_HR(S_OK, T()->GetOutputCurrentType(0, after.GetAddressOf()));
        EXPECT_EQ(before.Get(), after.Get());
        EXPECT_TRUE(SampleFlowsThroughOutput0());
    }
}

// While a change of output 0 waits for the pipeline, another change of the same stream would
// take the Disabled states for the stream's own and overwrite the pending preference.
TEST_F(HandshakeFaultTest, SecondChangeOfAStreamInHandshakeIsRefusedAndChangesNothing) {
    pipeline->SetAutoAnswer(false);
    ComPtr<IMFMediaType> first = OutputType(0, 0);
    ComPtr<IMFMediaType> second = OutputType(0, 1);
    AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), first] {
        return t->SetOutputStreamState(0, first.Get(), DeviceStreamState_Run, 0);
    });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));

    for (DeviceStreamState state : {DeviceStreamState_Stop, DeviceStreamState_Run}) {
        EXPECT_HR(MF_E_INVALIDREQUEST,
                  Bounded([&] { return T()->SetOutputStreamState(0, second.Get(), state, 0); }));
    }
    DeviceStreamState preferred = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> pending;
    ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(5, &preferred, pending.GetAddressOf()));
    EXPECT_EQ(DeviceStreamState_Run, preferred);
    EXPECT_TRUE(SameItems(source->StreamType(5, 0).Get(), pending.Get()));
    EXPECT_FALSE(change.Done());

    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(5); }));
    EXPECT_HR(S_OK, change.Wait().value_or(kTimedOut));
    ASSERT_TRUE(pipeline->WaitForEvent(StreamCreated(0)));
    EXPECT_EQ(1u, pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, 5)));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));
    ComPtr<IMFMediaType> current;
    ASSERT_HR(S_OK, T()->GetOutputCurrentType(0, current.GetAddressOf()));
    EXPECT_EQ(first.Get(), current.Get());
}

// An answer the pipeline gave before a change's event was queued (unsolicited, or a late repeat
// of an earlier answer) would end the change's wait before the pipeline has seen it.
TEST_F(HandshakeFaultTest, OnlyAnAnswerToTheChangesOwnEventEndsItsWait) {
    struct Case {
        const char* name;
        bool afterAChange;
    };
    for (const Case c : {Case{"UnsolicitedRefusal", false}, Case{"LateRefusalOfAnEarlierChange", true}}) {
        SCOPED_TRACE(c.name);
        if (c.afterAChange) {
            ASSERT_HR(S_OK, StartOutput(0, 1, DeviceStreamState_Pause));
        }
        ASSERT_TRUE(pipeline->Drain());
        EXPECT_HR(S_OK, T()->SetInputStreamState(5, nullptr, InputState(5), kInputChangeFailed));
        pipeline->ClearEvents();

        EXPECT_HR(S_OK, StartOutput(0, 0));
        // The pipeline's own answer, not the earlier one, ended the wait.
        EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
        EXPECT_EQ(DeviceStreamState_Run, InputState(5));
        ASSERT_HR(S_OK, StartOutput(0, 0, DeviceStreamState_Stop));
    }
}

// Custom stream 2 comes first, so that its step is asked before Shutdown releases the ordinary
// stream's source, which this source makes slow.
class CustomShutdownTest : public TransformTest, public ::testing::WithParamInterface<MFT_MESSAGE_TYPE> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {2, kCategoryCustom, {Mjpg(640, 480, 30)}},
            {0, kCategoryPreview, {Nv12(640, 480, 30)}},
        }));
    }
};

// A step still unanswered at Shutdown holds nothing up: neither the message, nor Shutdown, nor a
// late answer, nor the messages after it.
TEST_P(CustomShutdownTest, ShutdownDuringACustomStreamNegotiationLeavesNothingWaiting) {
    if (GetParam() == MFT_MESSAGE_NOTIFY_END_STREAMING) {
        ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
        ASSERT_TRUE(pipeline->Settle());
    }
    pipeline->SetAutoAnswer(false);
    pipeline->ClearEvents();
    source->SetReleaseDelay(std::chrono::milliseconds(50));
    AsyncCall message([t = ComPtr<IMFDeviceTransform>(T()), m = GetParam()] { return t->ProcessMessage(m, 0); });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 2)));

    EXPECT_HR(S_OK, message.Wait().value_or(kTimedOut));
    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Shutdown(); }));
    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(2); }));
    // Later messages start no negotiation at all.
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
    source->SetReleaseDelay(std::chrono::milliseconds(0));
}

INSTANTIATE_TEST_SUITE_P(Messages, CustomShutdownTest,
                         ::testing::Values(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_END_STREAMING),
                         [](const ::testing::TestParamInfo<MFT_MESSAGE_TYPE>& info) {
                             return std::string(info.param == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING ? "Begin" : "End");
                         });

// Records what DllCanUnloadNow answers when its last reference goes.
class UnloadProbe final : public IUnknown {
public:
    explicit UnloadProbe(HRESULT* seen) : seen_(seen) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            *seen_ = DllCanUnloadNow();
            delete this;
        }
        return left;
    }

private:
    HRESULT* const seen_;
    std::atomic<ULONG> refs_{1};
};

// The event queue goes with the transform's event generator part; module code runs until then,
// so the transform still counts as live while it goes.
TEST(TransformLifetime, TransformCountsAsLiveUntilItsEventQueueIsGone) {
    HRESULT seen = E_UNEXPECTED;
    {
        ComPtr<IMFMediaEventGenerator> generator;
        ASSERT_HR(S_OK, CreateTransform(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf()));
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UNKNOWN;
        value.punkVal = new UnloadProbe(&seen);
        ASSERT_HR(S_OK, generator->QueueEvent(MEUnknown, GUID_NULL, S_OK, &value));
        PropVariantClear(&value);  // the queued event holds the only reference now
        ASSERT_HR(E_UNEXPECTED, seen);
    }
    EXPECT_HR(S_FALSE, seen);
    EXPECT_HR(S_OK, DllCanUnloadNow());
}

}  // namespace
}  // namespace dmfttest
