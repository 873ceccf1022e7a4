// The custom streams' negotiation as the pipeline sees it, one row per step and per way the step
// can go wrong: the pipeline refuses it, answers with a state outside the four, never answers,
// answers twice, or answers after a newer streaming message. Whatever happened, the states the
// transform reports are the ones the pipeline applied, and the next message brings the stream
// to its target.
#include <optional>
#include <ostream>
#include <string>

#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

constexpr DWORD kCustom = 2;
constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)
constexpr DeviceStreamState kOutOfRange = static_cast<DeviceStreamState>(7);

// Output 0 fed by input 0; input 2 is a custom stream with MJPG as its first type. The test
// thread is the pipeline's answering thread: it answers each event itself, in order.
class CustomStepsTest : public TransformTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {0, kCategoryPreview, {Nv12(640, 480, 30)}},
            {kCustom, kCategoryCustom, {Mjpg(640, 480, 30), Nv12(320, 240, 30)}},
        }));
        pipeline->SetAutoAnswer(false);
    }

    // The events the pipeline has read for the custom stream since the last Forget.
    size_t Asked() {
        EXPECT_TRUE(pipeline->Drain());
        return pipeline->CountEvents(EventIs(METransformInputStreamStateChanged, kCustom));
    }
    void Forget() {
        ASSERT_TRUE(pipeline->Drain());
        pipeline->ClearEvents();
        handled = 0;
    }

    struct Preference {
        DeviceStreamState state = static_cast<DeviceStreamState>(-1);
        ComPtr<IMFMediaType> type;
    };
    Preference Preferred() const {
        Preference p;
        EXPECT_HR(S_OK, T()->GetInputStreamPreferredState(kCustom, &p.state, p.type.GetAddressOf()));
        return p;
    }

    // The next event answered as the pipeline answers it: the preference read now, applied.
    HRESULT AnswerNext(HRESULT status = S_OK) {
        ++handled;
        return pipeline->Answer(kCustom, status);
    }
    // Answers every event still unanswered, and those the answers ask; the answers' results.
    std::vector<HRESULT> AnswerAll() {
        std::vector<HRESULT> results;
        while (handled < Asked() && results.size() < 8) results.push_back(AnswerNext());
        return results;
    }
    HRESULT Message(DeviceStreamState target) {
        return pipeline->Message(target == DeviceStreamState_Run ? MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
                                                                 : MFT_MESSAGE_NOTIFY_END_STREAMING);
    }
    // The stream at target, the way a pipeline that answers everything brings it there.
    void Reach(DeviceStreamState target) {
        ASSERT_HR(S_OK, Message(target));
        for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
        ASSERT_EQ(target, Preferred().state);
        Forget();
    }

    // Every answer the pipeline read so far offered Run with a copy of the first type and any
    // other state with none.
    void CheckOfferedTypes() {
        for (const StateAnswer& a : pipeline->Answers()) {
            if (a.streamId != kCustom) continue;
            if (a.preferredState == DeviceStreamState_Run) {
                EXPECT_TRUE(SameItems(source->StreamType(kCustom, 0).Get(), a.preferredType.Get()));
            } else {
                EXPECT_FALSE(a.preferredType) << "a type with state " << a.preferredState;
            }
        }
    }

    size_t handled = 0;  // events the test has answered, or chosen never to answer
};

// A failed answer for a stream at rest belongs to no step: it neither puts an older preference
// back nor asks anything.
TEST_F(CustomStepsTest, AFailedAnswerToAStreamAtRestChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Run));
    ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Stop));
    EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, nullptr, DeviceStreamState_Stop, static_cast<DWORD>(E_FAIL)));
    EXPECT_EQ(DeviceStreamState_Stop, Preferred().state);
    EXPECT_EQ(0u, Asked());
}

// A negotiation toward Stop whose target turns to Run while its Disabled step waits: the Run step
// still offers the stream's first type, though the negotiation began with none to offer, and the
// event left unanswered by the newer message, answered at rest, leaves the preference whole.
TEST_F(CustomStepsTest, ARunTargetTakenUpDuringAStopsDisabledStepOffersTheStreamsType) {
    ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Run));
    ASSERT_HR(S_OK, Message(DeviceStreamState_Stop));
    ASSERT_EQ(1u, Asked());
    EXPECT_EQ(DeviceStreamState_Disabled, Preferred().state);
    ASSERT_HR(S_OK, Message(DeviceStreamState_Run));
    for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
    const Preference p = Preferred();
    EXPECT_EQ(DeviceStreamState_Run, p.state);
    EXPECT_TRUE(SameItems(source->StreamType(kCustom, 0).Get(), p.type.Get())) << "the Run step offered no type";
    EXPECT_EQ(DeviceStreamState_Run, InputState(kCustom));
    CheckOfferedTypes();
}

// A successful one is what the pipeline applied: reported as the stream's state, and nothing is
// asked for it.
TEST_F(CustomStepsTest, AnAnswerToAStreamAtRestIsRecordedAndAsksNothing) {
    ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Run, InputState(kCustom));
    EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, nullptr, DeviceStreamState_Pause, S_OK));
    EXPECT_EQ(DeviceStreamState_Pause, InputState(kCustom));
    EXPECT_EQ(DeviceStreamState_Run, Preferred().state) << "the stream asks for nothing new";
    // Nor does a failed one at rest put the applied state in the preference's place.
    EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, nullptr, DeviceStreamState_Stop, static_cast<DWORD>(E_FAIL)));
    EXPECT_EQ(DeviceStreamState_Pause, InputState(kCustom));
    EXPECT_EQ(DeviceStreamState_Run, Preferred().state);
    EXPECT_EQ(0u, Asked());
}

enum class Fault {
    None,      // answered as asked
    Refused,   // the pipeline's status is a failure
    Invalid,   // a state outside the four
    Lost,      // never answered
    Doubled,   // the same answer twice
    Late,      // answered with what the pipeline read before a newer message
    Stale,     // an answer nobody asked for, read at rest before the message, given while the step waits
};

struct Row {
    DeviceStreamState target;  // of the message: Run for BEGIN_STREAMING, Stop for END_STREAMING
    int step;                  // 0: the Disabled step, 1: the target step
    Fault fault;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << (row.target == DeviceStreamState_Run ? "BEGIN" : "END") << ", step " << row.step << ", fault "
        << static_cast<int>(row.fault);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    static const char* const faults[] = {"Answered", "Refused", "Invalid", "Lost", "Doubled", "Late", "Stale"};
    return std::string(info.param.target == DeviceStreamState_Run ? "Begin" : "End") +
           (info.param.step == 0 ? "DisabledStep" : "TargetStep") + faults[static_cast<int>(info.param.fault)];
}

class CustomStepRowTest : public CustomStepsTest, public ::testing::WithParamInterface<Row> {};

TEST_P(CustomStepRowTest, WhatThePipelineSeesAndTheNextMessageRecovers) {
    const Row row = GetParam();
    const DeviceStreamState other = row.target == DeviceStreamState_Run ? DeviceStreamState_Stop : DeviceStreamState_Run;
    if (row.target == DeviceStreamState_Stop) {
        ASSERT_NO_FATAL_FAILURE(Reach(DeviceStreamState_Run));
    }
    const DeviceStreamState before = InputState(kCustom);
    const Preference atRest = Preferred();

    ASSERT_HR(S_OK, Message(row.target));
    if (row.step == 1) {
        ASSERT_HR(S_OK, AnswerNext());
        EXPECT_EQ(DeviceStreamState_Disabled, InputState(kCustom));
    }
    // The step waits: one event per step so far, the step's state preferred, the applied state
    // reported.
    const DeviceStreamState offered = row.step == 0 ? DeviceStreamState_Disabled : row.target;
    const DeviceStreamState applied = row.step == 0 ? before : DeviceStreamState_Disabled;
    ASSERT_EQ(size_t(row.step + 1), Asked());
    const Preference waiting = Preferred();
    ASSERT_EQ(offered, waiting.state);
    EXPECT_EQ(offered == DeviceStreamState_Run, static_cast<bool>(waiting.type)) << "Run is offered with a type";
    EXPECT_EQ(applied, InputState(kCustom));

    DeviceStreamState expectedEnd = row.target;
    std::optional<DeviceStreamState> stillAsked;  // the preference of a step that still waits
    switch (row.fault) {
        case Fault::None:
            EXPECT_HR(S_OK, AnswerNext());
            EXPECT_EQ(offered, InputState(kCustom));
            for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
            EXPECT_EQ(2u, Asked()) << "Disabled, then the target";
            break;
        case Fault::Refused:
        case Fault::Invalid:
            if (row.fault == Fault::Refused) {
                EXPECT_HR(S_OK, AnswerNext(kRefused)) << "the answer was taken";
            } else {
                ++handled;
                EXPECT_HR(E_INVALIDARG, T()->SetInputStreamState(kCustom, nullptr, kOutOfRange, 0));
            }
            // The step ends: nothing more is asked, the stream prefers to stay where it is.
            EXPECT_EQ(size_t(row.step + 1), Asked());
            EXPECT_EQ(applied, InputState(kCustom));
            EXPECT_EQ(applied, Preferred().state);
            EXPECT_EQ(applied == DeviceStreamState_Run, static_cast<bool>(Preferred().type)) << "Run with its type";
            expectedEnd = applied;
            break;
        case Fault::Lost:
            ++handled;
            EXPECT_EQ(size_t(row.step + 1), Asked());
            stillAsked = offered;
            expectedEnd = applied;
            break;
        case Fault::Doubled: {
            const Preference read = Preferred();
            ++handled;
            for (int i = 0; i < 2; ++i) {
                EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, read.type.Get(), read.state, S_OK));
            }
            EXPECT_EQ(offered, InputState(kCustom));
            EXPECT_EQ(size_t(2), Asked()) << "the second answer asks nothing";
            for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
            EXPECT_EQ(size_t(2), Asked());
            break;
        }
        case Fault::Stale:
            EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, atRest.type.Get(), atRest.state, S_OK));
            EXPECT_EQ(atRest.state, InputState(kCustom)) << "what the pipeline applied";
            // Not the step's answer: the step still waits, with its type.
            EXPECT_EQ(size_t(row.step + 1), Asked());
            EXPECT_EQ(offered, Preferred().state);
            EXPECT_EQ(offered == DeviceStreamState_Run, static_cast<bool>(Preferred().type));
            for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
            EXPECT_EQ(size_t(2), Asked());
            break;
        case Fault::Late: {
            // Read before the newer message, applied after it.
            const Preference read = Preferred();
            ++handled;
            ASSERT_HR(S_OK, Message(other));
            EXPECT_HR(S_OK, T()->SetInputStreamState(kCustom, read.type.Get(), read.state, S_OK));
            EXPECT_EQ(read.state, InputState(kCustom)) << "what the pipeline applied";
            for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
            expectedEnd = other;
            break;
        }
    }
    EXPECT_EQ(expectedEnd, InputState(kCustom));
    EXPECT_EQ(stillAsked.value_or(expectedEnd), Preferred().state);
    EXPECT_EQ(handled, Asked()) << "no step asked beyond those answered";
    CheckOfferedTypes();

    // Whatever became of the step, the next message brings the stream to its target.
    const DeviceStreamState next = row.fault == Fault::Late ? row.target : expectedEnd == row.target ? other : row.target;
    Forget();
    ASSERT_HR(S_OK, Message(next));
    ASSERT_GE(Asked(), 1u) << "the message asks the pipeline";
    for (HRESULT hr : AnswerAll()) EXPECT_HR(S_OK, hr);
    EXPECT_EQ(next, InputState(kCustom));
    const Preference end = Preferred();
    EXPECT_EQ(next, end.state);
    EXPECT_LE(Asked(), 2u);
    CheckOfferedTypes();
}

std::vector<Row> AllRows() {
    std::vector<Row> rows;
    for (DeviceStreamState target : {DeviceStreamState_Run, DeviceStreamState_Stop}) {
        for (int step : {0, 1}) {
            for (Fault fault : {Fault::None, Fault::Refused, Fault::Invalid, Fault::Lost, Fault::Doubled, Fault::Late,
                                Fault::Stale}) {
                rows.push_back({target, step, fault});
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Steps, CustomStepRowTest, ::testing::ValuesIn(AllRows()), RowName);

}  // namespace
}  // namespace dmfttest
