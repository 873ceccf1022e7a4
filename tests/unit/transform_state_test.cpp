// Output stream states and the input-stream handshake with the pipeline.
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

// A failure status the pipeline reports for an input change it could not apply.
constexpr HRESULT kInputChangeFailed = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

// The part of a recorded event that the tests compare. The stream id is optional, so an event
// without one differs from an event for stream 0.
struct EventKey {
    MediaEventType type;
    GUID extendedType;
    HRESULT status;
    std::optional<UINT32> streamId;
    bool operator==(const EventKey& other) const {
        return type == other.type && IsEqualGUID(extendedType, other.extendedType) && status == other.status &&
               streamId == other.streamId;
    }
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison of event lists
// prints readable fields instead of raw bytes. A missing stream id prints as "-".
void PrintTo(const EventKey& e, std::ostream* os) {
    *os << "{type " << e.type << ", status " << Hr{e.status} << ", stream "
        << (e.streamId ? std::to_string(*e.streamId) : std::string("-")) << "}";
}

// Keeps order and duplicates, so comparing two key lists checks the sequence and the number of
// events as well as their content.
std::vector<EventKey> Keys(const std::vector<RecordedEvent>& events) {
    std::vector<EventKey> keys;
    for (const RecordedEvent& e : events) keys.push_back({e.type, e.extendedType, e.status, e.streamId});
    return keys;
}

// With the next constant this forms the expected trace of one complete change of output 0: first
// its input, stream 5, is asked to change, then the output is announced as created.
const EventKey kInput5Changed{METransformInputStreamStateChanged, GUID_NULL, S_OK, 5};
// Its base type is MEUnknown, and the extended GUID alone tells what happened. That is why
// EventKey compares both.
const EventKey kOutput0Created{MEUnknown, MEDeviceStreamCreated, S_OK, 0};

// Each test begins with two idle outputs, output 0 fed by input 5 and output 1 by input 9. The
// assertion in SetUp turns a fatal failure inside Start into one of SetUp, so the test body is
// skipped.
class HandshakeTest : public TransformTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout())); }
};

struct RunCase {
    const char* name;
    DWORD typeIndex;     // of output 0's list
    bool otherStride;    // the request differs from the entry in its stride only
    // Kept apart from typeIndex because an output's list and its source's list don't line up:
    // entry 1 of output 0 corresponds to source type 2.
    DWORD sourceIndex;   // the source type the request matches
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class HandshakeRunTest : public HandshakeTest, public ::testing::WithParamInterface<RunCase> {};

// Follows one request from end to end: the output request leads to a preferred input type, the
// pipeline answers it, and both streams take the new state. The second output and its input must
// stay stopped.
TEST_P(HandshakeRunTest, StartsTheInputWithTheMatchingTypeThenTheOutput) {
    const RunCase& c = GetParam();
    ComPtr<IMFMediaType> requested = OutputType(0, c.typeIndex);
    ASSERT_TRUE(requested);
    if (c.otherStride) {
        // The stride must not take part in matching: the request still finds its entry and the
        // input gets the source's type.
        ASSERT_HR(S_OK, requested->SetUINT32(MF_MT_DEFAULT_STRIDE, 4096));
    }

    EXPECT_HR(S_OK, pipeline->SetOutputState(0, requested.Get(), DeviceStreamState_Run));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ((std::vector<EventKey>{kInput5Changed, kOutput0Created}), Keys(pipeline->Events()));
    const std::vector<StateAnswer> answers = pipeline->Answers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_HR(S_OK, answers[0].preferredResult);
    EXPECT_EQ(DeviceStreamState_Run, answers[0].preferredState);
    ASSERT_TRUE(answers[0].preferredType);
    // The input is given the source's type, not the object passed for the output, so the pointers
    // must differ. The next check compares the content with the source type.
    EXPECT_NE(requested.Get(), answers[0].preferredType.Get());
    EXPECT_TRUE(SameItems(source->StreamType(5, c.sourceIndex).Get(), answers[0].preferredType.Get()));

    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));
    EXPECT_EQ(DeviceStreamState_Stop, OutputState(1));
    EXPECT_EQ(DeviceStreamState_Stop, InputState(9));
    ComPtr<IMFMediaType> current;
    EXPECT_HR(S_OK, T()->GetOutputCurrentType(0, current.GetAddressOf()));
    // Pointer equality: the output keeps the requested object itself, so the changed stride of the
    // second case survives in the current type.
    EXPECT_EQ(requested.Get(), current.Get());
    // The preference has been applied: nothing is pending any more.
    DeviceStreamState preferred = DeviceStreamState_Disabled;
    ComPtr<IMFMediaType> pending;
    EXPECT_HR(S_OK, T()->GetInputStreamPreferredState(5, &preferred, pending.GetAddressOf()));
    // With nothing pending, the preferred state is simply the state the input already has, and the
    // type comes back null.
    EXPECT_EQ(DeviceStreamState_Run, preferred);
    EXPECT_FALSE(pending);
}

// ListEntry requests entry 1 unchanged and expects source type 2. EntryWithOtherStride requests
// entry 0 with its stride set to 4096 and expects source type 0.
INSTANTIATE_TEST_SUITE_P(Types, HandshakeRunTest,
                         ::testing::Values(RunCase{"ListEntry", 1, false, 2}, RunCase{"EntryWithOtherStride", 0, true, 0}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

class HandshakeStateTest : public HandshakeTest, public ::testing::WithParamInterface<DeviceStreamState> {};

// A fresh stream has no type yet, so even a request for Stop, the state it is already in, goes
// through one handshake. Requesting Disabled does so as well.
TEST_P(HandshakeStateTest, InputFollowsTheRequestedStateOfAFreshStream) {
    const DeviceStreamState state = GetParam();
    EXPECT_HR(S_OK, StartOutput(0, 0, state));
    ASSERT_TRUE(pipeline->Drain());
    const std::vector<StateAnswer> answers = pipeline->Answers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(state, answers[0].preferredState);
    EXPECT_EQ(state, OutputState(0));
    EXPECT_EQ(state, InputState(5));
    EXPECT_EQ(1u, pipeline->CountEvents(StreamCreated(0)));
}

INSTANTIATE_TEST_SUITE_P(States, HandshakeStateTest,
                         ::testing::Values(DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run,
                                           DeviceStreamState_Disabled));

// The state asked of the input stream, by the output's state before the request (rows) and the
// requested state (columns): the input follows the request, except that an output that was
// disabled keeps its input disabled.
TEST_F(HandshakeTest, InputStateFollowsTheTableOfPreviousAndRequestedOutputStates) {
    constexpr DeviceStreamState S = DeviceStreamState_Stop, P = DeviceStreamState_Pause, R = DeviceStreamState_Run,
                                D = DeviceStreamState_Disabled;
    // The position in this array is the row or column in the table, so both must keep the same
    // order.
    const DeviceStreamState states[] = {S, P, R, D};
    const DeviceStreamState table[4][4] = {
        {S, P, R, D},
        {S, P, R, D},
        {S, P, R, D},
        {D, D, D, D},
    };
    for (size_t from = 0; from < 4; ++from) {
        for (size_t to = 0; to < 4; ++to) {
            SCOPED_TRACE(std::string("from ") + std::to_string(states[from]) + " to " + std::to_string(states[to]));
            // Each of the 16 rounds needs a new transform. Otherwise the state left by one round,
            // a disabled input above all, would decide the starting point of the next.
            ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
            ASSERT_HR(S_OK, StartOutput(0, 0, states[from]));
            ASSERT_TRUE(pipeline->Drain());
            ASSERT_EQ(states[from], OutputState(0));
            pipeline->ClearEvents();
            // Taken after the events are cleared, so the check for exactly one more answer counts
            // from whatever the clear has left.
            const size_t answered = pipeline->Answers().size();

            // Another type, so that a request for the state the output has is a change too.
            EXPECT_HR(S_OK, StartOutput(0, 1, states[to]));
            ASSERT_TRUE(pipeline->Drain());
            const std::vector<StateAnswer> answers = pipeline->Answers();
            ASSERT_EQ(answered + 1, answers.size());
            // From Disabled to Run, for example, table[3][2] is Disabled: the output runs while
            // its input stays disabled. From Stop to Run, table[0][2] is Run for both.
            EXPECT_EQ(table[from][to], answers.back().preferredState);
            EXPECT_EQ(table[from][to], InputState(5));
            EXPECT_EQ(states[to], OutputState(0));
            EXPECT_EQ((std::vector<EventKey>{kInput5Changed, kOutput0Created}), Keys(pipeline->Events()));
        }
    }
}

// A request with the same type and the same state has to return at once: no event, no answer from
// the pipeline, and no second stream-created event.
TEST_F(HandshakeTest, RepeatedRequestForTheCurrentTypeTakesNoHandshake) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->ClearEvents();

    EXPECT_HR(S_OK, StartOutput(0, 0));
    // Draining first lets events still on their way arrive, so the empty list below means that
    // none were sent.
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_TRUE(pipeline->Events().empty());
    EXPECT_TRUE(pipeline->Answers().empty());
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));

    // Another type of the list does take one.
    EXPECT_HR(S_OK, StartOutput(0, 1));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ((std::vector<EventKey>{kInput5Changed, kOutput0Created}), Keys(pipeline->Events()));
}

// A null type is accepted together with Stop. It is passed on as a null preferred type, and the
// full event sequence still takes place.
TEST_F(HandshakeTest, StopWithoutTypeStopsTheInputWithoutType) {
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->ClearEvents();

    EXPECT_HR(S_OK, pipeline->SetOutputState(0, nullptr, DeviceStreamState_Stop));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ((std::vector<EventKey>{kInput5Changed, kOutput0Created}), Keys(pipeline->Events()));
    const std::vector<StateAnswer> answers = pipeline->Answers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(DeviceStreamState_Stop, answers[0].preferredState);
    EXPECT_FALSE(answers[0].preferredType);
    EXPECT_EQ(DeviceStreamState_Stop, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Stop, InputState(5));
}

// A change that the pipeline refuses did not happen: both streams keep the states they had, and
// a later request is an ordinary handshake.
TEST_F(HandshakeTest, RefusedInputChangeKeepsBothStreamsAndALaterChangeWorks) {
    pipeline->SetAnswerStatus(kInputChangeFailed);
    // The status that the pipeline gives for the input comes back unchanged as the result of the
    // output request, so the caller learns why it failed.
    EXPECT_HR(kInputChangeFailed, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ(0u, pipeline->CountEvents(StreamCreated(0)));
    EXPECT_EQ(DeviceStreamState_Stop, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Stop, InputState(5));
    ComPtr<IMFMediaType> current;
    // The type is rolled back together with the state: the output again has none, as before the
    // request.
    EXPECT_HR(MF_E_TRANSFORM_TYPE_NOT_SET, T()->GetOutputCurrentType(0, current.GetAddressOf()));
    DeviceStreamState preferred = DeviceStreamState_Disabled;
    ComPtr<IMFMediaType> pending;
    ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(5, &preferred, pending.GetAddressOf()));
    EXPECT_EQ(DeviceStreamState_Stop, preferred);
    EXPECT_FALSE(pending) << "the refused preference is withdrawn";

    // The answer status is a setting of the pipeline, so it has to be back at S_OK before the next
    // request.
    pipeline->SetAnswerStatus(S_OK);
    pipeline->ClearEvents();
    EXPECT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    const std::vector<StateAnswer> answers = pipeline->Answers();
    // The same type and state are requested again, yet a handshake takes place. The refused
    // request left no current type behind, so this one doesn't count as a repetition.
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(DeviceStreamState_Run, answers[0].preferredState);
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, InputState(5));
    EXPECT_EQ(1u, pipeline->CountEvents(StreamCreated(0)));
}

// The state table still holds for a stream that the pipeline itself disabled: asked to run, it
// asks for a disabled input, through a real handshake rather than the no-change answer.
TEST_F(HandshakeTest, ExplicitlyDisabledStreamStillAsksForADisabledInput) {
    ASSERT_HR(S_OK, StartOutput(0, 0, DeviceStreamState_Disabled));
    ASSERT_TRUE(pipeline->Drain());
    ASSERT_EQ(DeviceStreamState_Disabled, InputState(5));
    pipeline->ClearEvents();

    // The type is the current one, but the state differs, Disabled against Run, so the shortcut
    // for repeated requests must not apply.
    EXPECT_HR(S_OK, StartOutput(0, 0));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ((std::vector<EventKey>{kInput5Changed, kOutput0Created}), Keys(pipeline->Events()));
    const std::vector<StateAnswer> answers = pipeline->Answers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(DeviceStreamState_Disabled, answers[0].preferredState);
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Disabled, InputState(5));
}

// Runs all the bad calls on one transform and checks afterwards that none of them left an event, a
// state or a type behind.
TEST_F(HandshakeTest, RejectedRequestsChangeNothing) {
    ComPtr<IMFMediaType> offered = OutputType(0, 0);
    // Same subtype as an entry but another frame size; and the source's YUY2 type, never offered.
    ComPtr<IMFMediaType> otherSize = MakeVideoType(Nv12(320, 240, 30));
    ComPtr<IMFMediaType> yuy2 = MakeVideoType(Yuy2(640, 480, 30));
    ASSERT_TRUE(offered && otherSize && yuy2);
    DeviceStreamState state{};
    ComPtr<IMFMediaType> type;
    struct Case {
        const char* name;
        HRESULT expected;
        std::function<HRESULT()> call;
    };
    // Id 0 is an output but not an input, so using it in the input calls also catches a lookup in
    // the wrong list. Output 2 is one past the last, and state 4 is one past Disabled, the highest
    // value.
    const Case cases[] = {
        {"UnknownOutput", E_INVALIDARG,
         [&] { return T()->SetOutputStreamState(2, offered.Get(), DeviceStreamState_Run, 0); }},
        {"StateOutOfRange", E_INVALIDARG,
         [&] { return T()->SetOutputStreamState(0, offered.Get(), static_cast<DeviceStreamState>(4), 0); }},
        {"UnofferedSize", MF_E_INVALIDMEDIATYPE,
         [&] { return T()->SetOutputStreamState(0, otherSize.Get(), DeviceStreamState_Run, 0); }},
        {"UnofferedSubtype", MF_E_INVALIDMEDIATYPE,
         [&] { return T()->SetOutputStreamState(0, yuy2.Get(), DeviceStreamState_Run, 0); }},
        {"OutputStateUnknownStream", MF_E_INVALIDSTREAMNUMBER, [&] { return T()->GetOutputStreamState(2, &state); }},
        {"OutputStateNullOut", E_INVALIDARG, [&] { return T()->GetOutputStreamState(0, nullptr); }},
        {"InputStateUnknownStream", MF_E_INVALIDSTREAMNUMBER, [&] { return T()->GetInputStreamState(0, &state); }},
        {"InputStateNullOut", E_INVALIDARG, [&] { return T()->GetInputStreamState(5, nullptr); }},
        {"SetInputStateUnknownStream", MF_E_INVALIDSTREAMNUMBER,
         [&] { return T()->SetInputStreamState(0, nullptr, DeviceStreamState_Run, 0); }},
        {"PreferredStateNullType", E_INVALIDARG, [&] { return T()->GetInputStreamPreferredState(5, &state, nullptr); }},
        {"PreferredStateUnknownStream", MF_E_INVALIDSTREAMNUMBER,
         [&] { return T()->GetInputStreamPreferredState(0, &state, type.ReleaseAndGetAddressOf()); }},
        {"FlushUnknownOutput", E_INVALIDARG, [&] { return T()->FlushOutputStream(2, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run through Bounded because a state change that is wrongly accepted could wait for the
        // pipeline.
        EXPECT_HR(c.expected, Bounded(c.call));
    }
    // Calls that succeed without changing anything.
    EXPECT_HR(S_OK, T()->GetInputStreamPreferredState(5, nullptr, type.ReleaseAndGetAddressOf()));
    // The state pointer may be null and the type pointer may not, as the PreferredStateNullType
    // case above shows.
    EXPECT_FALSE(type);
    EXPECT_HR(S_OK, T()->FlushInputStream(5, 0));
    // Input 77 doesn't exist, yet flushing it succeeds, whereas flushing unknown output 2 gives
    // E_INVALIDARG.
    EXPECT_HR(S_OK, T()->FlushInputStream(77, 0));

    ASSERT_TRUE(pipeline->Drain());
    EXPECT_TRUE(pipeline->Events().empty());
    for (DWORD out : {0u, 1u}) EXPECT_EQ(DeviceStreamState_Stop, OutputState(out));
    for (DWORD in : {5u, 9u}) EXPECT_EQ(DeviceStreamState_Stop, InputState(in));
    EXPECT_HR(MF_E_TRANSFORM_TYPE_NOT_SET, T()->GetOutputCurrentType(0, type.ReleaseAndGetAddressOf()));
}

TEST_F(HandshakeTest, AfterShutdownChangesFailInsteadOfWaiting) {
    ASSERT_HR(S_OK, pipeline->Shutdown());
    // The second attempt shows that the first failure left nothing half done: the states are still
    // Stop, and the call fails again instead of waiting for an answer that can't come.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_HR(MF_E_SHUTDOWN, StartOutput(0, 0));
        EXPECT_EQ(DeviceStreamState_Stop, OutputState(0));
        EXPECT_EQ(DeviceStreamState_Stop, InputState(5));
    }
}

TEST_F(HandshakeTest, ShutdownEndsAWaitingChange) {
    // Without automatic answers the change stays blocked until the test acts, which makes the
    // waiting phase observable.
    pipeline->SetAutoAnswer(false);
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    // The call blocks, so it runs apart from the test's thread. The lambda holds its own
    // references to the transform and the type.
    AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), type] {
        return t->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0);
    });
    // Once this event is seen, the change has already asked the pipeline, so the shutdown hits a
    // request in progress and not one that is yet to begin.
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));
    EXPECT_FALSE(change.Done());
    EXPECT_HR(S_OK, pipeline->Shutdown());
    // If the wait ends without a result, kTimedOut takes its place and the comparison fails with a
    // readable status.
    EXPECT_HR(MF_E_SHUTDOWN, change.Wait().value_or(kTimedOut));
}

// Guards against holding the transform's lock while waiting: each call below must return although
// the change is still open, otherwise the pipeline could not even deliver its answer.
TEST_F(HandshakeTest, OtherCallsRunWhileAChangeWaitsForThePipeline) {
    pipeline->SetAutoAnswer(false);
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), type] {
        return t->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0);
    });
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));

    DWORD inputs = 0, outputs = 0;
    EXPECT_HR(S_OK, Bounded([&] { return T()->GetStreamCount(&inputs, &outputs); }));
    EXPECT_EQ(2u, outputs);
    DeviceStreamState state{};
    EXPECT_HR(S_OK, Bounded([&] { return T()->GetOutputStreamState(0, &state); }));
    // While its input is changing, the output reports Disabled, neither the old Stop nor the
    // requested Run. Run appears only after the answer, as checked at the end.
    EXPECT_EQ(DeviceStreamState_Disabled, state);
    KSPROPERTY property{};
    ULONG returned = 0;
    ComPtr<IKsControl> control = pipeline->Query<IKsControl>(IID_IKsControl);
    EXPECT_HR(S_OK, Bounded([&] { return control->KsProperty(&property, sizeof(property), nullptr, 0, &returned); }));
    // The first field is the stream id, so this asks output 1, which is not part of the change.
    // The flush below uses output 1 as well.
    MFT_OUTPUT_DATA_BUFFER buffer{1, nullptr, 0, nullptr};
    DWORD status = 0;
    EXPECT_HR(S_OK, Bounded([&] { return T()->ProcessOutput(0, 1, &buffer, &status); }));
    EXPECT_HR(S_OK, Bounded([&] { return T()->FlushOutputStream(1, 0); }));
    // None of the calls above may have ended the wait by accident.
    EXPECT_FALSE(change.Done());

    // The pipeline's answer, from yet another thread, ends the wait.
    EXPECT_HR(S_OK, Bounded([&] { return pipeline->Answer(5); }));
    EXPECT_HR(S_OK, change.Wait().value_or(kTimedOut));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    // Waits for the event rather than counting it, since it may be delivered slightly after the
    // call has returned.
    EXPECT_TRUE(pipeline->WaitForEvent(StreamCreated(0)));
}

}  // namespace
}  // namespace dmfttest
