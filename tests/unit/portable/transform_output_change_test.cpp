// The output-stream change, step by step: each step fails before the pipeline answers, after it
// answered, with the answer lost, doubled or late; then what the pipeline sees (states, types,
// events, samples) is checked, and the next request must recover the stream. Failures are injected
// through the portable platform's fault seam.
#include "platform/testing.h"
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

namespace pt = platform::testing;
using Site = platform::faults::Site;

constexpr DWORD kOut = 0;
constexpr DWORD kIn = 5;
constexpr HRESULT kRefusal = static_cast<HRESULT>(0x80070015);  // the pipeline could not set the source
constexpr DeviceStreamState kBadState = static_cast<DeviceStreamState>(7);

// Output 0 runs the first type (T1, NV12 640x480) while streaming; rows change it to T2 (MJPG
// 1280x720) or away from it.
class OutputChangeTest : public TransformTest {
public:
    // For the rows of the table, which drive the fixture from outside.
    using TransformTest::pipeline;
    using TransformTest::T;

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
        t1 = OutputType(kOut, 0);
        t2 = OutputType(kOut, 1);
        ASSERT_TRUE(t1 && t2);
        ASSERT_HR(S_OK, pipeline->SetOutputState(kOut, t1.Get(), DeviceStreamState_Run));
        ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
        ASSERT_TRUE(pipeline->Drain());
        pipeline->ClearEvents();
    }
    void TearDown() override {
        pt::DisarmFault();
        t1 = nullptr;
        t2 = nullptr;
        TransformTest::TearDown();
    }

public:
    // A change on a thread of its own, with the pipeline holding its answers; returns once the
    // change's METransformInputStreamStateChanged has been read.
    std::unique_ptr<AsyncCall> StartHeld(IMFMediaType* type, DeviceStreamState state) {
        pipeline->SetAutoAnswer(false);
        ComPtr<IMFMediaType> keep(type);
        auto change = std::make_unique<AsyncCall>([t = ComPtr<IMFDeviceTransform>(T()), keep, state] {
            return t->SetOutputStreamState(kOut, keep.Get(), state, 0);
        });
        EXPECT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, kIn))) << "never asked";
        ++asks;
        pipeline->ClearEvents();
        return change;
    }

    // The pipeline's answer as it reads it from the transform, given from this thread.
    HRESULT AnswerNow(HRESULT status = S_OK) { return Bounded([&] { return pipeline->Answer(kIn, status); }); }

    // A sample from the source: true when it left output 0. Every announcement has its sample.
    bool FrameLeaves() {
        pipeline->ClearEvents();
        ComPtr<IMFSample> sample = MakeSample(42);
        EXPECT_HR(S_OK, Deliver(kIn, sample.Get()));
        EXPECT_TRUE(pipeline->Drain());
        const size_t announced = pipeline->CountEvents(EventIs(METransformHaveOutput));
        ComPtr<IMFSample> out;
        Collect(kOut, &out);
        EXPECT_EQ(out ? 1u : 0u, announced) << "an announcement without a sample, or a sample without one";
        pipeline->ClearEvents();
        return out && out.Get() == sample.Get();
    }

    // Output 0's current type is this one (null: none).
    bool OutputTypeIs(IMFMediaType* expected) const {
        ComPtr<IMFMediaType> current;
        const HRESULT hr = T()->GetOutputCurrentType(kOut, current.GetAddressOf());
        if (!expected) return hr == MF_E_TRANSFORM_TYPE_NOT_SET;
        DWORD flags = 0;
        return SUCCEEDED(hr) && current && current->IsEqual(expected, &flags) == S_OK;
    }

    size_t Asks() { return asks + pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, kIn)); }

    ComPtr<IMFMediaType> t1;
    ComPtr<IMFMediaType> t2;
    size_t asks = 0;
};

enum class Type { None, T1, T2 };

struct Row {
    const char* name;
    // Drives the change (and whatever the pipeline does around it); returns its result.
    std::function<HRESULT(OutputChangeTest&)> change;
    HRESULT result;
    DeviceStreamState output;
    DeviceStreamState input;
    Type outputType;
    // The type the source delivers after the row (what the pipeline last set): a frame that
    // leaves must have it.
    Type sourceType;
    bool framesLeave;
    size_t asks;
    size_t created;
    bool preferenceKept;  // the input's preference is as before the row
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OutputChangeTable : public OutputChangeTest, public ::testing::WithParamInterface<Row> {
public:
    IMFMediaType* TypeOf(Type t) const { return t == Type::T1 ? t1.Get() : t == Type::T2 ? t2.Get() : nullptr; }
    // Fallible calls a change to T2 makes up to and including the queueing of its ask, counted on a
    // dry run that the pipeline then refuses (which puts everything back).
    uint64_t CallsUpToTheAsk() {
        pt::ResetFallibleCallCount();
        auto change = StartHeld(t2.Get(), DeviceStreamState_Run);
        const uint64_t calls = pt::FallibleCallCount();
        EXPECT_HR(S_OK, AnswerNow(kRefusal));
        EXPECT_HR(kRefusal, change->Wait().value_or(kTimedOut));
        asks = 0;
        return calls;
    }
};

// Each row was seen failing on the design that put the input's old records back after the
// pipeline had answered, or that left a refused answer's change waiting.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"Answered",
         [](OutputChangeTest& f) { return f.pipeline->SetOutputState(kOut, f.t2.Get(), DeviceStreamState_Run); },
         S_OK, DeviceStreamState_Run, DeviceStreamState_Run, Type::T2, Type::T2, true, 1, 1, false},
        // ---- failures before the pipeline answers: nothing applied, everything back ----
        {"TypeLookupFails",
         [](OutputChangeTest& f) {
             // The search's copy of the matching entry is the request's first fallible call.
             pt::ArmFault(1, false);
             const HRESULT hr = f.T()->SetOutputStreamState(kOut, f.t2.Get(), DeviceStreamState_Run, 0);
             pt::DisarmFault();
             EXPECT_EQ(std::optional<Site>(Site::ObjectCreation),
                       pt::FirstInjectedSite());
             return hr;
         },
         MF_E_INVALIDMEDIATYPE, DeviceStreamState_Run, DeviceStreamState_Run, Type::T1, Type::T1, true, 0, 0, true},
        {"AskCannotBeQueued",
         [](OutputChangeTest& f) {
             const uint64_t calls = static_cast<OutputChangeTable&>(f).CallsUpToTheAsk();
             pt::ArmFault(calls, false);
             const HRESULT hr =
                 Bounded([&] { return f.T()->SetOutputStreamState(kOut, f.t2.Get(), DeviceStreamState_Run, 0); });
             pt::DisarmFault();
             EXPECT_EQ(std::optional<Site>(Site::EventQueue), pt::FirstInjectedSite());
             return hr;
         },
         E_OUTOFMEMORY, DeviceStreamState_Run, DeviceStreamState_Run, Type::T1, Type::T1, true, 0, 0, true},
        {"AnswerRefused",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             EXPECT_HR(S_OK, f.AnswerNow(kRefusal));
             return change->Wait().value_or(kTimedOut);
         },
         kRefusal, DeviceStreamState_Run, DeviceStreamState_Run, Type::T1, Type::T1, true, 1, 0, true},
        {"AnswerInvalid",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             EXPECT_HR(E_INVALIDARG,
                       Bounded([&] { return f.T()->SetInputStreamState(kIn, f.t2.Get(), kBadState, 0); }));
             // No other answer comes: the refusal must end the change.
             return change->Wait().value_or(kTimedOut);
         },
         E_INVALIDARG, DeviceStreamState_Run, DeviceStreamState_Run, Type::T1, Type::T1, true, 1, 0, true},
        // ---- failures after the pipeline answered: the input as it set it, the output idle ----
        {"ChainCannotBeRebuilt",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             // The answer makes no counted call; the change's first is its new chain element.
             pt::ArmFault(1, false);
             EXPECT_HR(S_OK, f.AnswerNow());
             const HRESULT hr = change->Wait().value_or(kTimedOut);
             pt::DisarmFault();
             EXPECT_EQ(std::optional<Site>(Site::Allocation), pt::FirstInjectedSite());
             return hr;
         },
         E_OUTOFMEMORY, DeviceStreamState_Stop, DeviceStreamState_Run, Type::T1, Type::T2, false, 1, 0, false},
        {"AnnouncementCannotBeQueued",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             // The chain element, then the announcement's event.
             pt::ArmFault(2, false);
             EXPECT_HR(S_OK, f.AnswerNow());
             const HRESULT hr = change->Wait().value_or(kTimedOut);
             pt::DisarmFault();
             EXPECT_EQ(std::optional<Site>(Site::EventCreation), pt::FirstInjectedSite());
             return hr;
         },
         E_OUTOFMEMORY, DeviceStreamState_Stop, DeviceStreamState_Run, Type::T2, Type::T2, false, 1, 0, false},
        // ---- the answer lost, doubled, late ----
        {"AnswerLostThenGivenLate",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             // While it waits the stream is taken: a second change is refused, and changes nothing.
             EXPECT_HR(MF_E_INVALIDREQUEST,
                       Bounded([&] {
                           return f.T()->SetOutputStreamState(kOut, f.t1.Get(), DeviceStreamState_Run, 0);
                       }));
             EXPECT_FALSE(change->Done());
             EXPECT_HR(S_OK, f.AnswerNow());
             return change->Wait().value_or(kTimedOut);
         },
         S_OK, DeviceStreamState_Run, DeviceStreamState_Run, Type::T2, Type::T2, true, 1, 1, false},
        {"AnsweredTwice",
         [](OutputChangeTest& f) {
             auto change = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             ComPtr<IMFMediaType> preferred;
             DeviceStreamState state{};
             EXPECT_HR(S_OK, f.T()->GetInputStreamPreferredState(kIn, &state, preferred.GetAddressOf()));
             for (int i = 0; i < 2; ++i) {
                 EXPECT_HR(S_OK, Bounded([&] { return f.T()->SetInputStreamState(kIn, preferred.Get(), state, 0); }));
             }
             return change->Wait().value_or(kTimedOut);
         },
         S_OK, DeviceStreamState_Run, DeviceStreamState_Run, Type::T2, Type::T2, true, 1, 1, false},
        {"AnswerLateAfterANewerRequest",
         [](OutputChangeTest& f) {
             // The first change ends on an invalid answer; a newer one asks for Stop; the first
             // change's real answer comes only now, and the newer change takes it.
             auto first = f.StartHeld(f.t2.Get(), DeviceStreamState_Run);
             ComPtr<IMFMediaType> firstType;
             DeviceStreamState firstState{};
             EXPECT_HR(S_OK, f.T()->GetInputStreamPreferredState(kIn, &firstState, firstType.GetAddressOf()));
             EXPECT_HR(E_INVALIDARG,
                       Bounded([&] { return f.T()->SetInputStreamState(kIn, firstType.Get(), kBadState, 0); }));
             EXPECT_HR(E_INVALIDARG, first->Wait().value_or(kTimedOut));
             auto newer = f.StartHeld(nullptr, DeviceStreamState_Stop);
             EXPECT_HR(S_OK, Bounded([&] { return f.T()->SetInputStreamState(kIn, firstType.Get(), firstState, 0); }));
             return newer->Wait().value_or(kTimedOut);
         },
         MF_E_INVALIDREQUEST, DeviceStreamState_Stop, DeviceStreamState_Run, Type::T1, Type::T2, false, 2, 0, false},
    };
    return rows;
}

TEST_P(OutputChangeTable, FailsCleanlyAndTheNextRequestRecovers) {
    const Row& row = GetParam();
    DeviceStreamState preferredBefore{};
    ComPtr<IMFMediaType> preferredTypeBefore;
    ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(kIn, &preferredBefore, preferredTypeBefore.GetAddressOf()));

    EXPECT_HR(row.result, row.change(*this));
    pipeline->SetAutoAnswer(true);
    ASSERT_TRUE(pipeline->Settle());
    EXPECT_EQ(row.output, OutputState(kOut));
    EXPECT_EQ(row.input, InputState(kIn)) << "the input is what the pipeline last set";
    EXPECT_TRUE(OutputTypeIs(TypeOf(row.outputType)));
    EXPECT_EQ(row.asks, Asks());
    EXPECT_EQ(row.created, pipeline->CountEvents(StreamCreated(kOut)));
    if (row.preferenceKept) {
        DeviceStreamState preferred{};
        ComPtr<IMFMediaType> preferredType;
        ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(kIn, &preferred, preferredType.GetAddressOf()));
        EXPECT_EQ(preferredBefore, preferred);
        EXPECT_EQ(preferredTypeBefore.Get(), preferredType.Get());
    }
    const bool leaves = FrameLeaves();
    EXPECT_EQ(row.framesLeave, leaves);
    if (leaves) {
        EXPECT_EQ(row.sourceType, row.outputType) << "a frame left under a type it does not have";
    }

    // The next request goes through the handshake wherever the records differ from it, and the
    // stream runs on T2.
    asks = 0;
    pipeline->ClearEvents();
    const bool alreadyThere = row.outputType == Type::T2 && row.output == DeviceStreamState_Run;
    ASSERT_HR(S_OK, pipeline->SetOutputState(kOut, t2.Get(), DeviceStreamState_Run));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ(alreadyThere ? 0u : 1u, Asks());
    EXPECT_EQ(DeviceStreamState_Run, OutputState(kOut));
    EXPECT_EQ(DeviceStreamState_Run, InputState(kIn));
    EXPECT_TRUE(OutputTypeIs(t2.Get()));
    EXPECT_TRUE(FrameLeaves());
}

INSTANTIATE_TEST_SUITE_P(Steps, OutputChangeTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The source was put on T2 and the chain failed; a retry of the type the output still shows must
// not be taken for a request that changes nothing: the source has to be asked back.
TEST_F(OutputChangeTest, ARetryOfTheOldTypeAfterAFailedChangeAsksTheSourceBack) {
    auto change = StartHeld(t2.Get(), DeviceStreamState_Run);
    pt::ArmFault(1, false);
    EXPECT_HR(S_OK, AnswerNow());
    EXPECT_HR(E_OUTOFMEMORY, change->Wait().value_or(kTimedOut));
    pt::DisarmFault();
    pipeline->SetAutoAnswer(true);
    asks = 0;
    pipeline->ClearEvents();
    ASSERT_HR(S_OK, pipeline->SetOutputState(kOut, t1.Get(), DeviceStreamState_Run));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ(1u, Asks());
    EXPECT_EQ(1u, pipeline->CountEvents(StreamCreated(kOut)));
    const std::vector<StateAnswer> answers = pipeline->Answers();
    ASSERT_FALSE(answers.empty());
    DWORD flags = 0;
    ASSERT_TRUE(answers.back().preferredType);
    EXPECT_HR(S_OK, answers.back().preferredType->IsEqual(t1.Get(), &flags)) << "the source was not asked back to T1";
    EXPECT_TRUE(OutputTypeIs(t1.Get()));
    EXPECT_TRUE(FrameLeaves());
}

}  // namespace
}  // namespace dmfttest
