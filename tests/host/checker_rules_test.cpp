// The contract checker's rules on sequences of what a pipeline sees, without a transform or a
// camera: each case plays deliveries, collections, returns, calls and events and names the
// violations it must produce (and, by the full count, that no other comes).
#include <gtest/gtest.h>

#include <map>

#include "host/checker.h"
#include "host/stats.h"

namespace {

using host::ContractChecker;
using K = host::ViolationKind;

// Two bound outputs (0 on input 0, 1 on input 1) and one unbound output 2. Samples are named by
// number; a sample's number is also its sequence number on its input.
class Play {
public:
    // The callback keeps the address of this Play, so a Play must stay where it was built. Its
    // count is later held against the checker's own total.
    Play() : checker([this](const host::Violation&) { ++seen; }) {
        checker.AddOutput(0, 0);
        checker.AddOutput(1, 1);
        checker.AddOutput(2, std::nullopt);
    }

    void Begin(bool ok = true) {
        checker.StreamingBegins(true, {});
        checker.StreamingReturned(true, ok);
    }
    // Plays only the start of the end call, with no return, so what follows happens while that
    // call is still open.
    void EndBegins() { checker.StreamingBegins(false, {}); }
    // A whole change; repeat: one that asks for what the output has.
    void Change(DWORD out = 0, bool ok = true, bool repeat = false, bool stopping = false) {
        // The inner call runs first and yields the number that ties the return to its begin. Both
        // halves must get the same repeat flag.
        ChangeReturns(out, ChangeBegins(out, repeat, stopping), ok, repeat);
    }
    uint64_t ChangeBegins(DWORD out = 0, bool repeat = false, bool stopping = false) {
        return checker.ChangeBegins(out, repeat, stopping);
    }
    // Split from ChangeBegins so that a case can play deliveries and events between the two, while
    // the change is under way.
    void ChangeReturns(DWORD out, uint64_t change, bool ok = true, bool repeat = false) {
        checker.ChangeReturned(out, change, repeat, ok, "change of output " + std::to_string(out));
        checker.ChangeOver();
    }
    void Flush(DWORD out = 0) { checker.FlushReturned(out, checker.FlushBegins(out), true); }
    // The one number serves as output and as input, which holds for 0 and 1 only, as Play binds
    // each to the input of its own number. A failed ASSERT_TRUE leaves In alone; the case plays
    // on.
    void In(int n, DWORD out = 0, bool running = true) {
        ASSERT_TRUE(checker.Delivered(Key(n), out, out, uint64_t(n), 0, running, {}));
    }
    // The stale bound is read at the moment of collection, so a flush played earlier in the case
    // already counts.
    void Out(int n, DWORD out = 0, bool discontinuity = false, bool timed = true) {
        checker.Collect(out, Key(n), discontinuity, timed, checker.StaleBefore(out));
    }
    std::optional<ContractChecker::Released> Back(int n) { return checker.Returned(Key(n)); }

    // A made-up address, 0x1010 for sample 1 and 0x1020 for sample 2, with no object behind it:
    // good for comparing, not for dereferencing. The output plays no part in it, so one number on
    // two outputs means the same sample.
    static ContractChecker::SampleKey Key(int n) { return reinterpret_cast<const void*>(uintptr_t(0x1000 + 16 * n)); }

    uint64_t seen = 0;  // violations the callback saw
    ContractChecker checker;
};

struct Case {
    const char* name;
    std::function<void(Play&)> play;
    // Kinds left out are expected zero times, so an empty map demands a run without violations.
    std::map<K, uint64_t> expected;
};

TEST(CheckerRules, EachSequenceGivesExactlyItsViolations) {
    const Case cases[] = {
        {"a clean run",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             p.Out(1, 0, true), p.Out(2);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"a sample delivered into a running stream and released without coming out",
         [](Play& p) {
             // The change's created event is left out here without cost: the debt is counted only
             // when CloseCreatedEvents is called.
             p.Begin();
             p.Change();
             p.In(1);
             p.Back(1);
         },
         {{K::LostSample, 1}}},
        {"a sample delivered into a stopped stream may be dropped",
         [](Play& p) {
             p.Begin();
             p.In(1, 0, false);
             p.Back(1);
         },
         {}},
        {"before streaming begins nothing is due",
         [](Play& p) {
             // The delivery says the stream is running, yet without a begin the sample is not due
             // and may come back unseen.
             p.Change();
             p.In(1);
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"a failed begin opens no gate",
         [](Play& p) {
             p.Begin(false);
             p.Change();
             p.In(1);
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"end of streaming releases what is queued",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             // Must come before the return of sample 1; the other way round this would be the lost
             // sample of the case above.
             p.EndBegins();
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"a sample never delivered, and one handed out twice",
         [](Play& p) {
             p.Begin();
             p.Change();
             // Sample 7 counts as unknown and leaves the rest alone: the mark awaited after the
             // change is still awaited, so sample 1 carries it rightly, and 1 after 7 is not out
             // of order. The second violation is the repeat of 1, whose booking ended with its
             // first collection.
             p.Out(7, 0, true);
             p.In(1);
             p.Out(1, 0, true), p.Out(1);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::UnknownSample, 2}}},
        {"a sample out on the other output",
         [](Play& p) {
             p.Begin();
             p.Change(0), p.Change(1);
             p.In(1, 0);
             // Sample 1 was booked for output 0. The mark satisfies the change of output 1, which
             // leaves the wrong stream as the only violation.
             p.Out(1, 1, true);
             p.checker.StreamCreatedEvent(0), p.checker.StreamCreatedEvent(1);
         },
         {{K::WrongStream, 1}}},
        {"a later sample before an earlier one",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             p.Out(2, 0, true), p.Out(1);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::OutOfOrder, 1}}},
        {"a sample queued before a flush, handed out after it",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1, 0, true);
             // Takes the mark the change calls for, so that sample 2 can leave unmarked and be
             // stale and nothing else. Sample 1 itself is fine, being out before the flush.
             p.Out(1, 0, true);
             p.In(2);
             p.Flush();
             p.Out(2);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::StaleSample, 1}}},
        {"the first sample after a change without the mark",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             p.Out(1);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::MissingDiscontinuity, 1}}},
        {"a sample delivered during the change may leave unmarked; the first after it may not",
         [](Play& p) {
             p.Begin();
             const uint64_t change = p.ChangeBegins();
             // Delivered between begin and return, sample 1 may belong to either side of the
             // change, so its missing mark is let pass. Sample 2 came after the return and must
             // have it: one violation, not two.
             p.In(1);
             p.ChangeReturns(0, change);
             p.In(2);
             p.Out(1), p.Out(2);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::MissingDiscontinuity, 1}}},
        {"a mark on a sample that is not the first after a change",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             p.Out(1, 0, true), p.Out(2, 0, true);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::UnexpectedDiscontinuity, 1}}},
        {"a repeated request is no change: it wants no mark and no event",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             p.Out(1, 0, true);
             // Without the repeat flag this would be a second change, and the case would end with
             // a missing mark on sample 2 and a missing created event.
             p.Change(0, true, true);
             p.In(2);
             p.Out(2);
             p.checker.StreamCreatedEvent(0);
             p.checker.CloseCreatedEvents();
         },
         {}},
        {"a sample without a time",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             p.Out(1, 0, true, false);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::MissingTimestamp, 1}}},
        {"a sample of an unbound input still referenced",
         [](Play& p) {
             // Only the call with true counts. Neither a begin nor a change is needed for this
             // rule.
             p.checker.UnboundSampleDropped(3, 1, false);
             p.checker.UnboundSampleDropped(3, 2, true);
         },
         {{K::KeptSample, 1}}},
        {"input-stream events: none without a change, one for the changing input",
         [](Play& p) {
             // Three of the four events are wrong: the one without a stream, the one for input 0
             // with no change under way, and the one for input 0 while output 1 is changing. The
             // event for input 1 fits that change.
             p.checker.InputChangeEvent(std::nullopt);
             p.checker.InputChangeEvent(0);
             const uint64_t change = p.ChangeBegins(1);
             p.checker.InputChangeEvent(1);
             p.checker.InputChangeEvent(0);
             p.ChangeReturns(1, change);
             p.checker.StreamCreatedEvent(1);
         },
         {{K::WrongEventStream, 3}}},
        {"custom inputs may change while streaming begins",
         [](Play& p) {
             // Input 5 is bound to no output; naming it in the begin allows its event until the
             // begin returns. The same event after the return is the one violation.
             p.checker.StreamingBegins(true, {5});
             p.checker.InputChangeEvent(5);
             p.checker.StreamingReturned(true, true);
             p.checker.InputChangeEvent(5);
         },
         {{K::WrongEventStream, 1}}},
        {"a created event before its change returned, and one after",
         [](Play& p) {
             const uint64_t change = p.ChangeBegins();
             // The early event is kept for the change still open and settles it on return, so only
             // the second change needs the event that follows it.
             p.checker.StreamCreatedEvent(0);
             p.ChangeReturns(0, change);
             p.Change();
             p.checker.StreamCreatedEvent(0);
             p.checker.CloseCreatedEvents();
         },
         {}},
        {"created events no change explains, and one for an output the transform lacks",
         [](Play& p) {
             // No change has been played, so the first three events are all wrong, whatever stream
             // they name. The failed change earns no event either, which makes the last one the
             // fourth.
             p.checker.StreamCreatedEvent(0);
             p.checker.StreamCreatedEvent(std::nullopt);
             p.checker.StreamCreatedEvent(9);
             p.Change(0, false);  // a failed change is owed no event
             p.checker.StreamCreatedEvent(0);
         },
         {{K::WrongEventStream, 4}}},
        {"completed changes that never had their event",
         [](Play& p) {
             // Three changes, one event: it settles one change of output 0 and leaves two owed,
             // one on each output. Closing counts both and clears the debt.
             p.Change(0), p.Change(0), p.Change(1);
             p.checker.StreamCreatedEvent(0);
             EXPECT_TRUE(p.checker.CreatedOwed());
             p.checker.CloseCreatedEvents();
             EXPECT_FALSE(p.checker.CreatedOwed());
         },
         {{K::MissingStreamCreated, 2}}},
        {"a stall loses what is due, the release leaks what is still booked",
         [](Play& p) {
             p.Begin();
             p.Change();
             // Sample 3 goes into a stopped stream: booked but not due. So Due is 2 and DueLost
             // counts two losses, yet it ends no booking, and the release finds all three samples
             // still booked.
             p.In(1), p.In(2), p.In(3, 0, false);
             EXPECT_EQ(p.checker.Due(), 2u);
             p.checker.DueLost();
             EXPECT_EQ(p.checker.Due(), 0u);
             p.checker.StreamCreatedEvent(0);
             p.checker.ReleasedTransform();
         },
         {{K::LostSample, 2}, {K::Leak, 3}}},
        {"a shutdown while streaming takes what is queued",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             // Drops the claim on sample 1 but not its booking, so its later return is no loss.
             p.checker.AbandonQueued();
             EXPECT_EQ(p.checker.Due(), 0u);
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Play p;
        c.play(p);
        // Starts at zero for each kind and is indexed by the kind's value, so the kinds must run
        // from 0 without reaching kViolationKinds.
        std::array<uint64_t, host::kViolationKinds> want{};
        for (const auto& [kind, n] : c.expected) want[size_t(kind)] = n;
        for (size_t k = 0; k < host::kViolationKinds; ++k)
            EXPECT_EQ(p.checker.Counts()[k], want[k]) << host::ViolationName(K(k));
        // Each violation must reach the callback exactly once.
        EXPECT_EQ(p.seen, p.checker.Total());
    }
}

TEST(CheckerRules, AStopMarksWhatIsQueuedAndTheDetailsStopAtTheBound) {
    Play p;
    p.Begin();
    p.Change();
    p.In(1), p.In(2);
    EXPECT_EQ(p.checker.Due(), 2u);
    // Sample 2 stays booked to the end of the test. That and the unplayed created events cost
    // nothing, since neither ReleasedTransform nor CloseCreatedEvents is called.
    p.Change(0, true, false, true);  // a stop: what is queued need not come out
    EXPECT_EQ(p.checker.Due(), 0u);
    auto released = p.Back(1);
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->atStop);
    EXPECT_EQ(released->output, 0u);
    EXPECT_FALSE(p.Back(1)) << "a sample comes back once";
    EXPECT_EQ(p.checker.Total(), 0u);

    // Five past the bound: counts and callback must go on to the full number while the stored
    // details stop at kDetailsPerKind.
    const size_t many = ContractChecker::kDetailsPerKind + 5;
    for (size_t i = 0; i < many; ++i) p.checker.UnboundSampleDropped(3, i, true);
    EXPECT_EQ(p.checker.Counts()[size_t(K::KeptSample)], many);
    EXPECT_EQ(p.checker.Details().size(), ContractChecker::kDetailsPerKind);
    EXPECT_EQ(p.seen, many);
}

TEST(Statistics, CountsByFormatAndListsOnlyUnboundInputs) {
    host::Statistics stats;
    host::OutputReport out;
    out.output = 0;
    out.input = 4;
    stats.AddOutput(out);
    stats.AddInput({4, std::nullopt, "preview", 0, 0});
    stats.AddInput({5, std::nullopt, "custom", 0, 0});
    // Binding input 4 takes it off the report's list of inputs, which leaves input 5 alone there.
    stats.Bind(4);
    // The result is an index into the output's formats, used as such on the report below.
    const size_t nv12 = stats.FormatOf(0, "NV12");
    const size_t mjpg = stats.FormatOf(0, "MJPG");
    EXPECT_EQ(stats.FormatOf(0, "NV12"), nv12) << "a type runs under one format however often it starts";
    const auto t0 = std::chrono::steady_clock::now();
    // The books must balance: 3 NV12 and 1 MJPG in make 4, against 2 collected, 1 dropped and 1
    // released by a stop.
    for (int i = 0; i < 3; ++i) stats.Delivered(0, nv12);
    stats.Collected(0, nv12, 1000, true, t0);
    // Two samples 100 ms apart span one interval, so the rate is 1 / 0.1 s = 10, not 2 / 0.1 s.
    stats.Collected(0, nv12, 3000, false, t0 + std::chrono::milliseconds(100));
    stats.Released(0, nv12, false);
    stats.Delivered(0, mjpg);
    stats.Released(0, mjpg, true);
    stats.UnboundDelivered(5);
    stats.UnboundDropped(5);

    host::Report r;
    stats.Fill(r);
    ASSERT_EQ(r.outputs.size(), 1u);
    const host::OutputReport& o = r.outputs[0];
    EXPECT_EQ(o.framesIn, 4u);
    EXPECT_EQ(o.framesOut, 2u);
    EXPECT_EQ(o.dropped, 1u);
    EXPECT_EQ(o.inFlightAtStop, 1u);
    EXPECT_EQ(o.discontinuities, 1u);
    EXPECT_NEAR(o.fps, 10.0, 0.01);
    ASSERT_EQ(o.formats.size(), 2u);
    EXPECT_EQ(o.formats[nv12].framesIn, 3u);
    EXPECT_EQ(o.formats[nv12].framesOut, 2u);
    EXPECT_EQ(o.formats[nv12].dropped, 1u);
    EXPECT_EQ(o.formats[mjpg].dropped, 0u) << "a sample released by a stop is no drop";
    ASSERT_EQ(r.inputs.size(), 1u);
    EXPECT_EQ(r.inputs[0].input, 5u);
    EXPECT_EQ(r.inputs[0].framesIn, 1u);
    EXPECT_EQ(r.inputs[0].dropped, 1u);
}

}  // namespace
