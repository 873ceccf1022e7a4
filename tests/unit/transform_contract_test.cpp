// Where two negotiations meet, after Shutdown and at unload: streaming messages during a custom
// negotiation, a stream started again over a Disabled input, requests after Shutdown, the
// module's count of the objects it hands out, and the lookups at the ends of the pin lists.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "module/ids.h"
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

constexpr HRESULT kAnswerFailed = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

DeviceStreamState Preferred(IMFDeviceTransform* t, DWORD inputStreamId) {
    DeviceStreamState state = static_cast<DeviceStreamState>(-1);
    ComPtr<IMFMediaType> type;
    t->GetInputStreamPreferredState(inputStreamId, &state, type.GetAddressOf());
    return state;
}

// Output 0 fed by input 0; inputs 2 and 3 are custom streams.
class CustomContractTest : public TransformTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {0, kCategoryPreview, {Nv12(640, 480, 30)}},
            {2, kCategoryCustom, {Mjpg(640, 480, 30)}},
            {3, kCategoryCustom, {Mjpg(320, 240, 30)}},
        }));
        ASSERT_HR(S_OK, StartOutput(0, 0));
        ASSERT_TRUE(pipeline->Drain());
        pipeline->ClearEvents();
    }

    std::vector<DeviceStreamState> AnswersFor(DWORD inputStreamId) {
        std::vector<DeviceStreamState> states;
        for (const StateAnswer& a : pipeline->Answers()) {
            if (a.streamId == inputStreamId) states.push_back(a.preferredState);
        }
        return states;
    }

    // Samples pass the gate: one delivered to input 0 is announced.
    bool GateOpen() {
        pipeline->ClearEvents();
        ComPtr<IMFSample> sample = MakeSample(1);
        EXPECT_HR(S_OK, Deliver(0, sample.Get()));
        EXPECT_TRUE(pipeline->Drain());
        const bool open = pipeline->CountEvents(EventIs(METransformHaveOutput)) > 0;
        ComPtr<IMFSample> out;
        Collect(0, &out);
        return open;
    }
};

// END's caller cannot see a refusal, and no message may wait for an answer that its own thread
// would give: whichever thread sends BEGIN and END, and wherever END meets BEGIN's negotiation,
// once the pipeline has answered every event each custom stream is stopped and the gate closed.
TEST_F(CustomContractTest, BeginThenEndAlwaysLeavesTheCustomStreamsStopped) {
    // {3C2B1A09-8F7E-4D6C-B5A4-9382716A5B4C}: a private event that the answering thread acts on.
    constexpr GUID kAct = {0x3c2b1a09, 0x8f7e, 0x4d6c, {0xb5, 0xa4, 0x93, 0x82, 0x71, 0x6a, 0x5b, 0x4c}};
    using V = std::vector<DeviceStreamState>;
    // END while BEGIN's Disabled step waits asks Disabled again (the first answer may never come);
    // the answers, which read the preference when they are given, carry the stream to Stop.
    const V kStopsAtOnce{DeviceStreamState_Disabled, DeviceStreamState_Stop, DeviceStreamState_Stop};
    enum class Act { BothOnTheAnsweringThread, BothOnAnotherThread, EndOnTheAnsweringThreadBetweenBeginsSteps,
                     EndOnAnotherThreadDuringBeginsRunStep };
    struct Case {
        const char* name;
        Act act;
        std::optional<V> answered;  // for each custom stream, when the interleaving fixes it
    };
    const Case cases[] = {
        {"BothOnTheAnsweringThread", Act::BothOnTheAnsweringThread, kStopsAtOnce},
        {"BothOnAnotherThread", Act::BothOnAnotherThread, std::nullopt},
        {"EndOnTheAnsweringThreadBetweenBeginsSteps", Act::EndOnTheAnsweringThreadBetweenBeginsSteps, kStopsAtOnce},
        // The stream is Disabled already: END asks Stop at once, and it never runs.
        {"EndOnAnotherThreadDuringBeginsRunStep", Act::EndOnAnotherThreadDuringBeginsRunStep,
         V{DeviceStreamState_Disabled, DeviceStreamState_Stop, DeviceStreamState_Stop}},
    };
    ComPtr<IMFMediaEventGenerator> generator = pipeline->Query<IMFMediaEventGenerator>(IID_IMFMediaEventGenerator);
    ASSERT_TRUE(generator);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pipeline->Settle());
        pipeline->ClearEvents();
        // The answering thread's own calls, each bounded by the test's wait below. Shared: a call
        // that hangs returns only at Shutdown, after this iteration.
        struct Sent {
            std::atomic<int> count{0};
            std::atomic<HRESULT> failure{S_OK};
        };
        const auto sent = std::make_shared<Sent>();
        auto send = [sent, t = ComPtr<IMFDeviceTransform>(T())](MFT_MESSAGE_TYPE message) {
            const HRESULT hr = t->ProcessMessage(message, 0);
            if (FAILED(hr)) sent->failure = hr;
            ++sent->count;
        };
        int expectedOnAnsweringThread = 0;
        switch (c.act) {
            case Act::BothOnTheAnsweringThread:
                expectedOnAnsweringThread = 2;
                pipeline->SetOnEvent([send, kAct](const RecordedEvent& e) {
                    if (e.type != MEUnknown || !IsEqualGUID(e.extendedType, kAct)) return;
                    send(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING);
                    send(MFT_MESSAGE_NOTIFY_END_STREAMING);
                });
                ASSERT_HR(S_OK, generator->QueueEvent(MEUnknown, kAct, S_OK, nullptr));
                break;
            case Act::BothOnAnotherThread:
                ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
                ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
                break;
            case Act::EndOnTheAnsweringThreadBetweenBeginsSteps:
                expectedOnAnsweringThread = 1;
                // Read, not yet answered: BEGIN's Disabled step of the first custom stream.
                pipeline->SetOnEvent([send, sent](const RecordedEvent& e) {
                    if (sent->count > 0 || !EventIs(METransformInputStreamStateChanged, 2)(e)) return;
                    send(MFT_MESSAGE_NOTIFY_END_STREAMING);
                });
                ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
                break;
            case Act::EndOnAnotherThreadDuringBeginsRunStep: {
                // This thread answers each step once the pipeline has read its event.
                pipeline->SetAutoAnswer(false);
                auto answerStep = [&](DWORD id, size_t step) {
                    const auto until = std::chrono::steady_clock::now() + kWait;
                    while (pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, id)) < step &&
                           std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    EXPECT_LE(step, pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, id)));
                    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(id); }));
                };
                ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
                for (DWORD id : {2u, 3u}) answerStep(id, 1);
                for (DWORD id : {2u, 3u}) ASSERT_EQ(DeviceStreamState_Run, Preferred(T(), id));
                ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
                for (size_t step = 2; step <= c.answered->size(); ++step) {
                    for (DWORD id : {2u, 3u}) answerStep(id, step);
                }
                pipeline->SetAutoAnswer(true);
                break;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (sent->count < expectedOnAnsweringThread && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(expectedOnAnsweringThread, sent->count.load()) << "a message waited on its own thread";
        EXPECT_HR(S_OK, sent->failure.load());
        ASSERT_TRUE(pipeline->Settle());
        pipeline->SetOnEvent(nullptr);
        for (DWORD id : {2u, 3u}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(DeviceStreamState_Stop, Preferred(T(), id));
            EXPECT_EQ(DeviceStreamState_Stop, InputState(id));
            if (c.answered) {
                EXPECT_EQ(*c.answered, AnswersFor(id));
            }
        }
        EXPECT_FALSE(GateOpen());
    }
}

// A refused step ends only its own stream's negotiation: the other custom stream still runs.
TEST_F(CustomContractTest, ARefusedStepEndsOnlyItsOwnStream) {
    pipeline->SetNextAnswerStatus(kAnswerFailed);
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_TRUE(pipeline->Settle());
    EXPECT_EQ(std::vector<DeviceStreamState>{DeviceStreamState_Disabled}, AnswersFor(2))
        << "no Run step after the refused Disabled step";
    EXPECT_EQ((std::vector<DeviceStreamState>{DeviceStreamState_Disabled, DeviceStreamState_Run}), AnswersFor(3));
    EXPECT_EQ(DeviceStreamState_Stop, Preferred(T(), 2)) << "the refused step kept the previous preference";
    EXPECT_EQ(DeviceStreamState_Run, Preferred(T(), 3));
    EXPECT_TRUE(GateOpen());

    // The refused stream is not left behind: the next message negotiates it again.
    pipeline->ClearEvents();
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
    ASSERT_TRUE(pipeline->Settle());
    for (DWORD id : {2u, 3u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ((std::vector<DeviceStreamState>{DeviceStreamState_Disabled, DeviceStreamState_Stop}), AnswersFor(id));
        EXPECT_EQ(DeviceStreamState_Stop, Preferred(T(), id));
    }
}

class OutputContractTest : public TransformTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout())); }
};

// Disabled, then Run, leaves the output Run over a Disabled input (the table's Disabled row);
// asking for Run again must start the input instead of answering "no change".
TEST_F(OutputContractTest, RunOverADisabledInputStartsTheInputAgain) {
    ASSERT_HR(S_OK, StartOutput(0, 0, DeviceStreamState_Disabled));
    ASSERT_HR(S_OK, StartOutput(0, 0, DeviceStreamState_Run));
    ASSERT_EQ(DeviceStreamState_Run, OutputState(0));
    ASSERT_EQ(DeviceStreamState_Disabled, InputState(5));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->ClearEvents();

    ASSERT_HR(S_OK, StartOutput(0, 0, DeviceStreamState_Run));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ(1u, pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, 5)));
    EXPECT_EQ(1u, pipeline->CountEvents(StreamCreated(0)));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));
}

// After Shutdown every output state request fails alike, also one that would change nothing.
TEST_F(OutputContractTest, AfterShutdownEveryOutputStateRequestFails) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    ASSERT_HR(S_OK, pipeline->Shutdown());
    for (DeviceStreamState state : {DeviceStreamState_Run, DeviceStreamState_Stop}) {
        SCOPED_TRACE(state);
        EXPECT_HR(MF_E_SHUTDOWN, StartOutput(0, 0, state));
    }
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
}

// The pipeline may keep a stream's attribute store (the output pin's face) after its last
// transform reference: the pin still answers, so the module must not unload under it.
TEST_F(OutputContractTest, AStreamsAttributeStoreKeepsTheModuleLoaded) {
    for (bool shutDown : {true, false}) {
        SCOPED_TRACE(shutDown);
        if (!pipeline) {
            ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
        }
        ComPtr<IMFAttributes> face;
        ASSERT_HR(S_OK, T()->GetOutputStreamAttributes(0, face.GetAddressOf()));
        pipeline->ShutdownOnDestroy(shutDown);
        pipeline.reset();
        EXPECT_HR(S_FALSE, DllCanUnloadNow());
        UINT32 count = 0;
        EXPECT_HR(S_OK, face->GetCount(&count));
        face = nullptr;
        source = nullptr;
        EXPECT_HR(S_OK, DllCanUnloadNow());
    }
}

// During the handshake wait neither pin passes samples: the input is Disabled until the answer.
TEST_F(OutputContractTest, TheInputIsDisabledWhileTheHandshakeWaits) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->SetAutoAnswer(false);
    pipeline->ClearEvents();
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), type] {
        return t->SetOutputStreamState(0, type.Get(), DeviceStreamState_Stop, 0);
    });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));
    EXPECT_EQ(DeviceStreamState_Disabled, InputState(5));
    EXPECT_EQ(DeviceStreamState_Disabled, OutputState(0));
    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(5); }));
    EXPECT_HR(S_OK, change.Wait().value_or(kTimedOut));
    EXPECT_EQ(DeviceStreamState_Stop, InputState(5));
}

// Shutdown unlinks the pins: a sample that still arrives goes nowhere and is released.
TEST_F(OutputContractTest, AfterShutdownASampleReachesNoOutput) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_TRUE(pipeline->Drain());
    ASSERT_HR(S_OK, pipeline->Shutdown());
    ComPtr<IMFSample> sample = MakeSample(3);
    EXPECT_HR(S_OK, Deliver(5, sample.Get()));
    EXPECT_EQ(1u, RefCount(sample.Get())) << "kept by an output queue";
    ComPtr<IMFSample> out;
    Collect(0, &out);
    EXPECT_FALSE(out);
}

// {6B5A4938-2716-4F05-9E8D-7C6B5A493828}
constexpr GUID kPlugin = {0x6b5a4938, 0x2716, 0x4f05, {0x9e, 0x8d, 0x7c, 0x6b, 0x5a, 0x49, 0x38, 0x28}};

// The object an output stream's attributes hold as its connection point, as a plug-in that keeps
// it has it (read as an item: no query on it).
ComPtr<IUnknown> ConnectionPoint(IMFDeviceTransform* transform, DWORD outputStreamId) {
    ComPtr<IMFAttributes> attributes;
    if (FAILED(transform->GetOutputStreamAttributes(outputStreamId, attributes.GetAddressOf()))) return nullptr;
    PROPVARIANT item;
    PropVariantInit(&item);
    ComPtr<IUnknown> point;
    if (SUCCEEDED(attributes->GetItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, &item)) &&
        item.vt == VT_UNKNOWN) {
        point = item.punkVal;
    }
    PropVariantClear(&item);
    return point;
}

// A plug-in may keep the connection point after a release without Shutdown; from then on it
// reaches no transform. Every plug-in stream's point is cut off, not only the last one's.
TEST_F(TransformTest, AConnectionPointKeptPastTheTransformReachesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start({{5, kCategoryPreview, {Nv12(640, 480, 30)}, std::nullopt, std::nullopt, kPlugin},
                                   {9, kCategoryCapture, {Nv12(640, 480, 30)}, std::nullopt, std::nullopt, kPlugin}}));
    ComPtr<IUnknown> point = ConnectionPoint(T(), 0);
    ASSERT_TRUE(point);
    pipeline->ShutdownOnDestroy(false);
    pipeline.reset();
    EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "the plug-in still holds module code";
    ComPtr<IKsControl> control;
    EXPECT_HR(E_NOINTERFACE, point->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()));
    // With the transform gone the point answers for itself alone.
    ComPtr<IUnknown> identity;
    EXPECT_HR(S_OK, point->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddressOf()));
    EXPECT_EQ(point.Get(), identity.Get());
    identity = nullptr;
    point = nullptr;
}

// One object, one IUnknown: the connection point, the IKsControl it hands out and the transform
// all answer IID_IUnknown with the same pointer.
TEST_F(TransformTest, TheConnectionPointAnswersWithTheTransformsIdentity) {
    ASSERT_NO_FATAL_FAILURE(Start({{5, kCategoryPreview, {Nv12(640, 480, 30)}, std::nullopt, std::nullopt, kPlugin}}));
    ComPtr<IUnknown> point = ConnectionPoint(T(), 0);
    ASSERT_TRUE(point);
    ComPtr<IUnknown> transformIdentity, pointIdentity, controlIdentity;
    ComPtr<IKsControl> control;
    ASSERT_HR(S_OK, T()->QueryInterface(IID_IUnknown, transformIdentity.ReleaseAndGetVoidAddressOf()));
    ASSERT_HR(S_OK, point->QueryInterface(IID_IUnknown, pointIdentity.ReleaseAndGetVoidAddressOf()));
    ASSERT_HR(S_OK, point->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()));
    ASSERT_HR(S_OK, control->QueryInterface(IID_IUnknown, controlIdentity.ReleaseAndGetVoidAddressOf()));
    EXPECT_EQ(transformIdentity.Get(), pointIdentity.Get());
    EXPECT_EQ(transformIdentity.Get(), controlIdentity.Get());
}

// A Direct3D manager whose first query runs an action: ProcessMessage asks it while it holds the
// transform's lock, which gives a test a moment in which no other thread can take that lock.
class LockHoldingManager final : public IUnknown {
public:
    explicit LockHoldingManager(std::function<void()> action) : action_(std::move(action)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        if (action_) std::exchange(action_, nullptr)();
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::function<void()> action_;
    std::atomic<ULONG> refs_{1};
};

// The pipeline answers and Shutdown completes before the waiting change can take the lock back:
// the change must not go on as if nothing had happened.
TEST_F(OutputContractTest, AChangeWhoseWaitEndsIntoAShutdownChangesNothing) {
    pipeline->SetAutoAnswer(false);
    pipeline->ShutdownOnDestroy(false);
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), type] {
        return t->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0);
    });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));
    HRESULT answered = E_FAIL, shutDown = E_FAIL;
    ComPtr<IUnknown> manager;
    manager.Attach(new LockHoldingManager([&] {
        answered = pipeline->Answer(5);
        // Time for the woken change to read its answer before Shutdown cancels the wait, so that
        // only the check after the wait can stop it. Correct code passes either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shutDown = pipeline->Query<IMFShutdown>(IID_IMFShutdown)->Shutdown();
    }));
    pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.Get()));
    EXPECT_HR(S_OK, answered);
    EXPECT_HR(S_OK, shutDown);
    EXPECT_HR(MF_E_SHUTDOWN, change.Wait().value_or(kTimedOut));
    EXPECT_EQ(DeviceStreamState_Stop, OutputState(0));
    ComPtr<IMFMediaType> current;
    EXPECT_HR(MF_E_TRANSFORM_TYPE_NOT_SET, T()->GetOutputCurrentType(0, current.GetAddressOf()));
}

// Stream identifiers 0 and 1 are list indexes: the lookup of the next one finds nothing.
TEST_F(TransformTest, LookupsPastTheLastStreamFindNothing) {
    ASSERT_NO_FATAL_FAILURE(Start({
        {0, kCategoryPreview, {Nv12(640, 480, 30)}},
        {1, kCategoryCapture, {Nv12(1280, 720, 30)}},
    }));
    DeviceStreamState state{};
    EXPECT_HR(MF_E_INVALIDSTREAMNUMBER, T()->GetInputStreamState(2, &state));
    EXPECT_HR(MF_E_INVALIDSTREAMNUMBER, T()->GetOutputStreamState(2, &state));
    ComPtr<IMFSample> sample = MakeSample(1);
    EXPECT_HR(MF_E_INVALIDSTREAMNUMBER, Deliver(2, sample.Get()));
}

// Only the class identifier itself, to its last byte, names the transform.
TEST(TransformModuleContract, AClassIdentifierDifferingInItsLastByteIsNotTheTransform) {
    CLSID lastByteOff = CLSID_MultipinMft;
    lastByteOff.Data4[7] ^= 0x01;
    ComPtr<IClassFactory> factory;
    EXPECT_HR(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(lastByteOff, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()));
    EXPECT_FALSE(factory);
}

}  // namespace
}  // namespace dmfttest
