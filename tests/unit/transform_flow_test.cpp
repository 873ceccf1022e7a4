// Samples from input to output, the streaming messages, flushes, the Direct3D manager and the
// custom streams' start and stop.
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

// Samples made with an explicit time keep it, so tests can tell them apart by small offsets
// (kTime, kTime + 1) and stay clear of the stamping that untimed samples get.
constexpr LONGLONG kTime = 1234567;

// A sample without the attribute counts as continuous, because GetUINT32 fails then. The flag has
// to be exactly 1 to count.
bool Discontinuous(IMFSample* sample) {
    UINT32 flag = 0;
    return SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &flag)) && flag == 1;
}

// Output 0 runs (fed by input 5); output 1 (fed by input 9) is stopped; nothing is streaming yet.
class FlowTest : public TransformTest {
protected:
    // Start and StartOutput run the real handshake, which raises events of its own. No begin
    // message is sent, so the gate is still closed and each test opens it when it needs to.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
        ASSERT_HR(S_OK, StartOutput(0, 0));
        // Drain has to come before ClearEvents: a handshake event still on its way would otherwise
        // be recorded after the clearing and spoil the counts of the test.
        ASSERT_TRUE(pipeline->Drain());
        pipeline->ClearEvents();
    }

    // Draining first makes a result of 0 mean that nothing was announced, not that an event is
    // still under way. The count runs from the last ClearEvents, and this helper does not clear.
    size_t HaveOutputEvents() {
        EXPECT_TRUE(pipeline->Drain());
        return pipeline->CountEvents(EventIs(METransformHaveOutput));
    }
};

// Follows three samples by their reference counts: 2 while queued, 1 once collected and let go. A
// leaked or surplus reference in the transform shows up as a wrong count.
TEST_F(FlowTest, SamplesComeOutAsTheSameObjectsInArrivalOrder) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    std::vector<ComPtr<IMFSample>> samples;
    for (LONGLONG i = 0; i < 3; ++i) {
        samples.push_back(MakeSample(kTime + i));
        ASSERT_TRUE(samples.back());
        EXPECT_HR(S_OK, Deliver(5, samples.back().Get()));
        EXPECT_EQ(2u, RefCount(samples.back().Get()));  // the caller's and the queue's
    }
    ASSERT_TRUE(pipeline->Drain());
    const std::vector<RecordedEvent> events = pipeline->Events();
    // The list holds events of every type, so exactly three also proves that nothing else was
    // raised between the deliveries.
    ASSERT_EQ(3u, events.size());
    for (const RecordedEvent& event : events) {
        EXPECT_EQ(static_cast<MediaEventType>(METransformHaveOutput), event.type);
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, event.extendedType));
        EXPECT_HR(S_OK, event.status);
    }

    for (LONGLONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The 0xEEEE fillers make the zeros checked below meaningful: they can only come from the
        // call. ProcessOutput is called directly here because Collect hides both status values.
        MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 0xEEEE, nullptr};
        DWORD status = 0xEEEE;
        EXPECT_HR(S_OK, T()->ProcessOutput(0, 1, &buffer, &status));
        EXPECT_EQ(0u, status);
        EXPECT_EQ(0u, buffer.dwStatus);
        ComPtr<IMFSample> out;
        // Attach takes over the reference the transform handed out without adding one, so clearing
        // out below gives back exactly that reference.
        out.Attach(buffer.pSample);
        ASSERT_EQ(samples[i].Get(), out.Get());
        LONGLONG time = 0;
        EXPECT_HR(S_OK, out->GetSampleTime(&time));
        EXPECT_EQ(kTime + i, time);
        // Only the first sample after the change of the stream is a discontinuity.
        EXPECT_EQ(i == 0, Discontinuous(out.Get()));
        // The collected reference must go before the count is read, or it would still be 2.
        out = nullptr;
        EXPECT_EQ(1u, RefCount(samples[i].Get()));
    }
    // A fourth request after three samples succeeds and yields nothing; an empty queue is not
    // reported as MF_E_TRANSFORM_NEED_MORE_INPUT.
    ComPtr<IMFSample> none;
    EXPECT_HR(S_OK, Collect(0, &none));
    EXPECT_FALSE(none);
}

TEST_F(FlowTest, SampleWithoutTimeIsStampedWhenHandedOut) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ComPtr<IMFSample> sample = MakeSample();
    ASSERT_HR(S_OK, Deliver(5, sample.Get()));
    // The clock is read after delivery and before collection, so a time taken when the sample
    // arrived would fall before this lower bound. Equality is allowed below because the clock may
    // not advance between two reads.
    const MFTIME before = MFGetSystemTime();
    ComPtr<IMFSample> out;
    ASSERT_HR(S_OK, Collect(0, &out));
    const MFTIME after = MFGetSystemTime();
    ASSERT_EQ(sample.Get(), out.Get());
    LONGLONG time = 0;
    ASSERT_HR(S_OK, out->GetSampleTime(&time));
    EXPECT_LE(before, time);
    EXPECT_GE(after, time);
}

// The gate is opened once and stays open across both changes of type; only the stream is
// renegotiated.
TEST_F(FlowTest, EveryChangeOfTheStreamMarksTheNextSampleAsDiscontinuity) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    // SetUp left the stream on type 0, so the order 1, 0 makes each request a real change.
    // Starting with 0 would ask for what is already set.
    for (DWORD typeIndex : {1u, 0u}) {
        SCOPED_TRACE(typeIndex);
        ASSERT_HR(S_OK, StartOutput(0, typeIndex));
        for (bool expected : {true, false}) {
            // A new sample each time, so a flag set on the previous one cannot be mistaken for a
            // new mark.
            ComPtr<IMFSample> sample = MakeSample(kTime), out;
            ASSERT_HR(S_OK, Deliver(5, sample.Get()));
            ASSERT_HR(S_OK, Collect(0, &out));
            ASSERT_EQ(sample.Get(), out.Get());
            EXPECT_EQ(expected, Discontinuous(out.Get()));
        }
    }
}

// All cases share one transform and run in table order. Input 9 feeds output 1, which was never
// started, and no stream has id 7; that id is refused whether the gate is open or closed.
TEST_F(FlowTest, SamplesThatCannotFlowAreReleasedAtOnce) {
    struct Case {
        const char* name;
        bool streaming;
        DWORD input;
        HRESULT expected;
    };
    const Case cases[] = {
        {"BeforeStreaming", false, 5, S_OK},
        {"StoppedStream", true, 9, S_OK},
        {"UnknownStream", true, 7, MF_E_INVALIDSTREAMNUMBER},
        {"UnknownStreamBeforeStreaming", false, 7, MF_E_INVALIDSTREAMNUMBER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the gate itself, since the previous one may have left it open: the last
        // case has to close what the two before it opened.
        ASSERT_HR(S_OK, pipeline->Message(c.streaming ? MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
                                                      : MFT_MESSAGE_NOTIFY_END_STREAMING));
        pipeline->ClearEvents();
        ComPtr<IMFSample> sample = MakeSample(kTime);
        EXPECT_HR(c.expected, Deliver(c.input, sample.Get()));
        // Deliver gave away one reference, so a count of 1 means the transform released it, even
        // where ProcessInput failed. A caller must not release it again after an error.
        EXPECT_EQ(1u, RefCount(sample.Get()));
        EXPECT_EQ(0u, HaveOutputEvents());
        ComPtr<IMFSample> out;
        // Output 0 is the one running stream, so this also catches a sample for input 9 or 7 that
        // was queued on the wrong stream.
        EXPECT_HR(S_OK, Collect(0, &out));
        EXPECT_FALSE(out);
    }
}

// No sample, no announcement: a pipeline that reads METransformHaveOutput would ask for output
// that does not exist, on a running stream and on a stopped one alike.
TEST_F(FlowTest, NullSamplesAnnounceNothing) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    pipeline->ClearEvents();
    for (const DWORD input : {5u, 5u, 9u}) {
        SCOPED_TRACE(input);
        // Calls ProcessInput directly because Deliver dereferences the sample to add its
        // reference.
        EXPECT_HR(S_OK, T()->ProcessInput(input, nullptr, 0));
    }
    EXPECT_EQ(0u, HaveOutputEvents());
    ComPtr<IMFSample> out;
    EXPECT_HR(S_OK, Collect(0, &out));
    EXPECT_FALSE(out);
}

// The parameter is the message that closes the gate. The fixture is built anew for each value, so
// the runs share no state.
class GateTest : public FlowTest, public ::testing::WithParamInterface<MFT_MESSAGE_TYPE> {};

TEST_P(GateTest, EndOfStreamingClosesTheGateUntilTheNextBegin) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_HR(S_OK, pipeline->Message(GetParam()));
    ComPtr<IMFSample> dropped = MakeSample(kTime);
    // A closed gate is not an error for the caller: the sample is accepted with S_OK and released
    // at once.
    EXPECT_HR(S_OK, Deliver(5, dropped.Get()));
    EXPECT_EQ(1u, RefCount(dropped.Get()));
    EXPECT_EQ(0u, HaveOutputEvents());

    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ComPtr<IMFSample> sample = MakeSample(kTime), out;
    EXPECT_HR(S_OK, Deliver(5, sample.Get()));
    // The count was 0 before the gate reopened and nothing was cleared since, so 1 stands for the
    // new sample alone. The dropped one does not come back, and the stream needs no new handshake.
    EXPECT_EQ(1u, HaveOutputEvents());
    EXPECT_HR(S_OK, Collect(0, &out));
    EXPECT_EQ(sample.Get(), out.Get());
}

// For an ordinary stream both messages act alike. They differ for custom streams, which only
// MFT_MESSAGE_NOTIFY_END_STREAMING stops.
INSTANTIATE_TEST_SUITE_P(Messages, GateTest,
                         ::testing::Values(MFT_MESSAGE_NOTIFY_END_STREAMING, MFT_MESSAGE_NOTIFY_END_OF_STREAM));

TEST_F(FlowTest, OtherMessagesAreAcceptedAndIgnored) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ComPtr<IMFSample> queued = MakeSample(kTime);
    ASSERT_HR(S_OK, Deliver(5, queued.Get()));
    // Besides checking the announcement, this drains it, so the clearing below removes it and any
    // later event must come from the messages.
    ASSERT_EQ(1u, HaveOutputEvents());
    pipeline->ClearEvents();
    // The cast entry is a value the enumeration does not name; it must be accepted like the
    // others.
    const MFT_MESSAGE_TYPE messages[] = {
        MFT_MESSAGE_COMMAND_DRAIN,
        MFT_MESSAGE_DROP_SAMPLES,
        MFT_MESSAGE_COMMAND_TICK,
        MFT_MESSAGE_NOTIFY_START_OF_STREAM,
        MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES,
        MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES,
        MFT_MESSAGE_NOTIFY_EVENT,
        MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE,
        MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM,
        MFT_MESSAGE_COMMAND_MARKER,
        static_cast<MFT_MESSAGE_TYPE>(0x7777),
    };
    for (MFT_MESSAGE_TYPE message : messages) {
        SCOPED_TRACE(static_cast<unsigned>(message));
        EXPECT_HR(S_OK, pipeline->Message(message));
    }
    ASSERT_TRUE(pipeline->Drain());
    // Not even the usual replies appear, such as METransformDrainComplete for the drain or
    // METransformMarker for the marker.
    EXPECT_TRUE(pipeline->Events().empty());
    // The queued sample is still there and the gate is still open.
    ComPtr<IMFSample> out;
    EXPECT_HR(S_OK, Collect(0, &out));
    EXPECT_EQ(queued.Get(), out.Get());
    ComPtr<IMFSample> next = MakeSample(kTime);
    EXPECT_HR(S_OK, Deliver(5, next.Get()));
    // A count of 2 shows that the queue holds the sample; behind a closed gate it would be 1.
    EXPECT_EQ(2u, RefCount(next.Get()));
}

// One way to flush output 0, with the name that labels its test.
struct FlushCase {
    const char* name;
    std::function<HRESULT(IMFDeviceTransform*)> flush;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FlushCase; otherwise failures would show the parameter as raw bytes.
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushTest : public FlowTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, DropsQueuedSamplesAndKeepsTheStreamRunning) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ComPtr<IMFSample> first = MakeSample(kTime), second = MakeSample(kTime + 1);
    ASSERT_HR(S_OK, Deliver(5, first.Get()));
    ASSERT_HR(S_OK, Deliver(5, second.Get()));
    // Run through Bounded, so a flush that blocks is reported as kTimedOut instead of hanging the
    // test.
    EXPECT_HR(S_OK, Bounded([&] { return GetParam().flush(T()); }));
    // Both counts are read before anything is collected, so the flush itself must have released
    // the samples.
    EXPECT_EQ(1u, RefCount(first.Get()));
    EXPECT_EQ(1u, RefCount(second.Get()));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    ComPtr<IMFSample> out;
    EXPECT_HR(S_OK, Collect(0, &out));
    EXPECT_FALSE(out);

    // Neither a begin message nor a new state is sent here: a flush empties the queue but leaves
    // the gate and the stream as they were.
    ComPtr<IMFSample> later = MakeSample(kTime + 2);
    ASSERT_HR(S_OK, Deliver(5, later.Get()));
    EXPECT_HR(S_OK, Collect(0, &out));
    EXPECT_EQ(later.Get(), out.Get());
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, FlushTest,
    ::testing::Values(FlushCase{"FlushMessage",
                                [](IMFDeviceTransform* t) { return t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); }},
                      FlushCase{"FlushOutputStream", [](IMFDeviceTransform* t) { return t->FlushOutputStream(0, 0); }}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

TEST_F(FlowTest, ProcessOutputChecksItsBuffers) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ComPtr<IMFSample> sample = MakeSample(kTime);
    DWORD status = 0xEEEE;
    // Entry 0 names the running output, entry 1 a stream that does not exist, entry 2 the stopped
    // output. The calls below pick their case by how many entries they pass.
    MFT_OUTPUT_DATA_BUFFER buffers[3] = {{0, nullptr, 0xEEEE, nullptr}, {7, nullptr, 0, nullptr}, {1, nullptr, 0, nullptr}};

    EXPECT_HR(E_INVALIDARG, T()->ProcessOutput(0, 3, buffers, &status));
    // A refused call leaves the caller's status untouched, whereas the successful call with no
    // buffers below sets it to 0.
    EXPECT_EQ(0xEEEEu, status);
    EXPECT_HR(E_POINTER, T()->ProcessOutput(0, 1, nullptr, &status));
    EXPECT_HR(E_POINTER, T()->ProcessOutput(0, 1, buffers, nullptr));
    EXPECT_HR(S_OK, T()->ProcessOutput(0, 0, buffers, &status));
    EXPECT_EQ(0u, status);

    // An empty queue is not an error; the buffer just stays empty.
    status = 0xEEEE;
    EXPECT_HR(S_OK, T()->ProcessOutput(0, 1, buffers, &status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(nullptr, buffers[0].pSample);
    EXPECT_EQ(0u, buffers[0].dwStatus);

    // A buffer naming no output stream fails the call before any buffer is served: a caller
    // that drops the buffers of a failed call loses nothing, and the sample stays queued.
    ASSERT_HR(S_OK, Deliver(5, sample.Get()));
    // Two entries cover output 0 and the unknown 7. The valid one comes first, so serving in order
    // would already have handed out the sample before the bad id was met.
    EXPECT_HR(E_INVALIDARG, T()->ProcessOutput(0, 2, buffers, &status));
    EXPECT_EQ(nullptr, buffers[0].pSample);
    EXPECT_EQ(nullptr, buffers[1].pSample);
    EXPECT_HR(S_OK, T()->ProcessOutput(0, 1, buffers, &status));
    ComPtr<IMFSample> served;
    served.Attach(buffers[0].pSample);
    EXPECT_EQ(sample.Get(), served.Get());
}

TEST_F(FlowTest, Direct3DManagerIsHeldByTheTransformAndEveryStream) {
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    ASSERT_HR(S_OK, MFCreateDXGIDeviceManager(&token, manager.GetAddressOf()));
    ComPtr<IMFAttributes> notManager;
    ASSERT_HR(S_OK, MFCreateAttributes(notManager.GetAddressOf(), 0));
    // Counts are compared with this starting value, since the manager may hold references of its
    // own that the test cannot know.
    const ULONG base = RefCount(manager.Get());
    // The message carries the pointer as a plain integer, so no conversion happens on the way; it
    // has to be an IUnknown pointer before the cast.
    const ULONG_PTR managerParam = reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(manager.Get()));
    constexpr ULONG kHolders = 5;  // the transform, two input and two output streams

    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER, managerParam));
    EXPECT_EQ(base + kHolders, RefCount(manager.Get()));
    // Setting the same manager again must release the old references as it takes new ones;
    // otherwise the count would reach base + 10.
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER, managerParam));
    EXPECT_EQ(base + kHolders, RefCount(manager.Get()));

    // An object that is no device manager is refused and the manager stays.
    const ULONG notManagerBase = RefCount(notManager.Get());
    EXPECT_HR(E_NOINTERFACE, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER,
                                               reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(notManager.Get()))));
    EXPECT_EQ(base + kHolders, RefCount(manager.Get()));
    EXPECT_EQ(notManagerBase, RefCount(notManager.Get()));

    // A zero parameter takes the manager away from all five holders.
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER, 0));
    EXPECT_EQ(base, RefCount(manager.Get()));

    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER, managerParam));
    // Here the manager is still set when the transform goes, so its destruction has to give back
    // all five references.
    pipeline.reset();
    EXPECT_EQ(base, RefCount(manager.Get()));
}

// Output 0 fed by input 0; input 2 is a custom stream with MJPG as its first type.
class CustomStreamTest : public TransformTest {
protected:
    // Unlike FlowTest, this starts no output; a test that needs output 0 running does so itself.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {0, kCategoryPreview, {Nv12(640, 480, 30)}},
            {2, kCategoryCustom, {Mjpg(640, 480, 30), Nv12(320, 240, 30)}},
        }));
    }

    // The answers the pipeline gave for input 2 since the last ClearEvents, once it has answered
    // every step: state and type.
    std::vector<std::pair<DeviceStreamState, IMFMediaType*>> CustomAnswers() {
        EXPECT_TRUE(pipeline->Settle());
        // The result holds bare type pointers that stay valid through the references in answers_.
        // The next call replaces answers_, so pointers from an earlier result must not be used
        // after it.
        answers_ = pipeline->Answers();
        std::vector<std::pair<DeviceStreamState, IMFMediaType*>> result;
        for (const StateAnswer& a : answers_) {
            if (a.streamId == 2) result.emplace_back(a.preferredState, a.preferredType.Get());
        }
        return result;
    }

    std::vector<StateAnswer> answers_;
};

// Begin leads input 2 through Disabled without a type to Run with its first type; end leads it
// through Disabled to Stop. Every step is one event and one answer, hence two of each per message.
TEST_F(CustomStreamTest, StreamingMessagesNegotiateCustomStreamsThroughDisabled) {
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    auto answers = CustomAnswers();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(DeviceStreamState_Disabled, answers[0].first);
    EXPECT_EQ(nullptr, answers[0].second);
    EXPECT_EQ(DeviceStreamState_Run, answers[1].first);
    // Compared by content, so the test does not depend on whether the transform passes on the
    // source's own type object.
    EXPECT_TRUE(SameItems(source->StreamType(2, 0).Get(), answers[1].second));
    EXPECT_EQ(2u, pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, 2)));

    // End of stream closes the gate but leaves custom streams running.
    pipeline->ClearEvents();
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_OF_STREAM));
    EXPECT_TRUE(CustomAnswers().empty());

    pipeline->ClearEvents();
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
    answers = CustomAnswers();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(DeviceStreamState_Disabled, answers[0].first);
    EXPECT_EQ(DeviceStreamState_Stop, answers[1].first);
    EXPECT_EQ(nullptr, answers[1].second);
}

// A streaming message waits for nothing: it returns while the pipeline still holds its answer to
// the custom stream's first step, and the pipeline learns of each step from the stream's events.
TEST_F(CustomStreamTest, StreamingMessagesReturnBeforeTheCustomStreamsMove) {
    // With automatic answers the event thread could complete the first step before the test looks
    // at it.
    pipeline->SetAutoAnswer(false);
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 2)));
    DeviceStreamState preferred{};
    ComPtr<IMFMediaType> type;
    ASSERT_HR(S_OK, T()->GetInputStreamPreferredState(2, &preferred, type.GetAddressOf()));
    EXPECT_EQ(DeviceStreamState_Disabled, preferred) << "the first step is still asked, unanswered";
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
    // The message started afresh toward its own target; the pipeline answers each step it is
    // asked, in turn (answering here, not on the event thread, keeps the order of the answers).
    EXPECT_HR(S_OK, pipeline->Answer(2));
    EXPECT_HR(S_OK, pipeline->Answer(2));
    pipeline->SetAutoAnswer(true);
    // Only the final answer is checked: whatever steps came before, the stream must end where the
    // last message sent it.
    auto answers = CustomAnswers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(DeviceStreamState_Stop, answers.back().first);
}

TEST_F(CustomStreamTest, CustomStreamSamplesAreDropped) {
    // Output 0 runs and the gate is open, so neither can be the reason for the drop; what remains
    // is that input 2 is a custom stream.
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    ASSERT_TRUE(pipeline->Drain());
    pipeline->ClearEvents();
    ComPtr<IMFSample> sample = MakeSample(kTime);
    EXPECT_HR(S_OK, Deliver(2, sample.Get()));
    EXPECT_EQ(1u, RefCount(sample.Get()));
    ASSERT_TRUE(pipeline->Drain());
    EXPECT_EQ(0u, pipeline->CountEvents(EventIs(METransformHaveOutput)));
}

// After Shutdown these messages still return S_OK rather than MF_E_SHUTDOWN, so a pipeline that
// stops late sees no error.
TEST_F(CustomStreamTest, StreamingMessagesAfterShutdownDoNotWait) {
    ASSERT_HR(S_OK, pipeline->Shutdown());
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
}

}  // namespace
}  // namespace dmfttest
