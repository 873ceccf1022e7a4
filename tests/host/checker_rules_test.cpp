// The contract checker's rules on sequences of what a pipeline sees, without a transform or a
// camera: each case plays deliveries, collections, returns, calls and events and names the
// violations it must produce (and, by the full count, that no other comes).
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "host/contract/checker.h"
#include "host/contract/stats.h"

namespace {

using host::ContractChecker;
using K = host::ViolationKind;

// Two bound outputs (0 on input 0, 1 on input 1) and one unbound output 2. Samples are named by
// number; a sample's number is also its sequence number on its input.
class Play {
public:
    // The callback counts into this object through the captured pointer, so a Play must stay where
    // it was built; the tests make it a local and pass it by reference.
    Play() : checker([this](const host::Violation&) { ++seen; }) {
        checker.AddOutput(0, 0);
        checker.AddOutput(1, 1);
        checker.AddOutput(2, std::nullopt);
    }

    // Plays the call and its return together, with no custom inputs. With ok false the call
    // failed, and the checker then treats the stream as if streaming had not begun.
    void Begin(bool ok = true) {
        checker.StreamingBegins(true, {});
        checker.StreamingReturned(true, ok);
    }
    // Plays just the start of the call that ends streaming, with no return: from that moment on
    // queued samples may be released without coming out.
    void EndBegins() { checker.StreamingBegins(false, {}); }
    // A whole change; repeat: one that asks for what the output has.
    void Change(DWORD out = 0, bool ok = true, bool repeat = false, bool stopping = false) {
        // ChangeBegins is evaluated as an argument, so it runs before ChangeReturns and nothing
        // can fall between the two. Cases that need something inside the change call both halves
        // themselves.
        ChangeReturns(out, ChangeBegins(out, repeat, stopping), ok, repeat);
    }
    // The returned number ties the start to its return and has to be handed to ChangeReturns for
    // the same output.
    uint64_t ChangeBegins(DWORD out = 0, bool repeat = false, bool stopping = false) {
        return checker.ChangeBegins(out, repeat, stopping);
    }
    void ChangeReturns(DWORD out, uint64_t change, bool ok = true, bool repeat = false) {
        // ChangeReturned takes repeat before ok, the reverse of this helper's own order; both are
        // bool, so swapping them would compile unnoticed.
        checker.ChangeReturned(out, change, repeat, ok, "change of output " + std::to_string(out));
        checker.ChangeOver();
    }
    // The inner FlushBegins runs first and its result goes straight into FlushReturned, so the
    // flush is complete when this returns.
    void Flush(DWORD out = 0) { checker.FlushReturned(out, checker.FlushBegins(out), true); }
    // The number in out serves as both output and input, which works for 0 and 1 because each is
    // bound to the input of its own number. A failed ASSERT_TRUE leaves just this helper; the case
    // plays on.
    void In(int n, DWORD out = 0, bool running = true) {
        ASSERT_TRUE(checker.Delivered(Key(n), out, out, uint64_t(n), 0, running, {}));
    }
    // StaleBefore is asked at the moment of collection, so a flush played earlier in the case
    // already counts against the sample. A real pipeline has a transform call in between; here
    // there is none.
    void Out(int n, DWORD out = 0, bool discontinuity = false, bool timed = true) {
        checker.Collect(out, Key(n), discontinuity, timed, checker.StaleBefore(out));
    }
    // Plays the release of a sample. The result is empty when the checker has no such sample
    // booked, as on a second return of the same one.
    std::optional<ContractChecker::Released> Back(int n) { return checker.Returned(Key(n)); }

    // Makes up an address for each number instead of creating a sample: 1 gives 0x1010, 2 gives
    // 0x1020. The keys are distinct and not null, and serve for identity alone.
    static ContractChecker::SampleKey Key(int n) { return reinterpret_cast<const void*>(uintptr_t(0x1000 + 16 * n)); }

    // Declared before checker so that it is initialised first and destroyed last, since the
    // checker's callback writes to it.
    uint64_t seen = 0;  // violations the callback saw
    ContractChecker checker;
};

struct Case {
    const char* name;
    std::function<void(Play&)> play;
    // A kind not listed here is expected exactly zero times, so an empty map means no violation of
    // any kind.
    std::map<K, uint64_t> expected;
};

TEST(CheckerRules, EachSequenceGivesExactlyItsViolations) {
    const Case cases[] = {
        {"a clean run",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             // The first sample out after the change carries the mark and the second does not; the
             // event that follows is explained by the one completed change.
             p.Out(1, 0, true), p.Out(2);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"an announcement of a sample a change dropped finds nothing, and that is sound",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             p.checker.Announced(), p.checker.Announced();
             p.Out(1, 0, true);
             // The change comes before the release of sample 2. In the other order the sample
             // would still be due and its release would count as lost.
             p.Change();
             p.Back(2);
             // Two announcements are covered by one sample that came out and one the change
             // dropped, 2 = 1 + 1, so finding nothing is no fault here.
             EXPECT_FALSE(p.checker.EmptyAnnouncement());
             p.checker.StreamCreatedEvent(0), p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"announcements beyond what drops explain",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             // Three announcements stand against two samples, both of which come out, so 3 - 2 = 1
             // is left unexplained.
             p.checker.Announced(), p.checker.Announced(), p.checker.Announced();
             p.Out(1, 0, true), p.Out(2);
             EXPECT_TRUE(p.checker.EmptyAnnouncement());
             EXPECT_FALSE(p.checker.EmptyAnnouncement());  // found once: it only grows
             p.checker.StreamCreatedEvent(0);
         },
         {{K::ExcessAnnouncement, 1}}},
        {"a sample delivered into a running stream and released without coming out",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1);
             p.Back(1);
         },
         {{K::LostSample, 1}}},
        {"a sample delivered into a stopped stream may be dropped",
         [](Play& p) {
             p.Begin();
             // The last argument says the stream was not running at delivery, which keeps the
             // sample from becoming due, although streaming has begun.
             p.In(1, 0, false);
             p.Back(1);
         },
         {}},
        {"before streaming begins nothing is due",
         [](Play& p) {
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
             // This has to stand before the release: without it the sequence is the lost-sample
             // case above.
             p.EndBegins();
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
        {"a sample never delivered, and one handed out twice",
         [](Play& p) {
             p.Begin();
             p.Change();
             // Sample 7 was never delivered, which is the first violation; the second collection
             // of sample 1 is the other. The mark on 7 does not use up the one the change asks
             // for, as sample 1 still brings its own without a complaint.
             p.Out(7, 0, true);
             p.In(1);
             p.Out(1, 0, true), p.Out(1);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::UnknownSample, 2}}},
        {"a sample out on the other output",
         [](Play& p) {
             p.Begin();
             // Both outputs change, so the created events on both are explained and the mark is in
             // order; what remains is the mismatch of streams alone.
             p.Change(0), p.Change(1);
             p.In(1, 0);
             p.Out(1, 1, true);
             p.checker.StreamCreatedEvent(0), p.checker.StreamCreatedEvent(1);
         },
         {{K::WrongStream, 1}}},
        {"a later sample before an earlier one",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1), p.In(2);
             // The mark belongs to the first sample that comes out, here number 2, not to the
             // first delivered. Sample 1 then follows with a lower sequence number, which makes
             // the one violation.
             p.Out(2, 0, true), p.Out(1);
             p.checker.StreamCreatedEvent(0);
         },
         {{K::OutOfOrder, 1}}},
        {"a sample queued before a flush, handed out after it",
         [](Play& p) {
             p.Begin();
             p.Change();
             p.In(1, 0, true);
             // Sample 1 uses up the mark owed after the change, so that sample 2 can leave
             // unmarked and be wrong in its age only.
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
             p.In(1);
             p.ChangeReturns(0, change);
             p.In(2);
             // Neither sample is marked, yet just one violation is due: sample 1 went in before
             // the change returned and is excused, and the demand for the mark passes on to sample
             // 2.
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
             p.Change(0, true, true);
             p.In(2);
             p.Out(2);
             p.checker.StreamCreatedEvent(0);
             // Closing would report any completed change still owed an event. Two requests and one
             // event balance because the repeat is not counted.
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
             // The last argument tells whether someone still holds the sample at the drop; this
             // first call with false is the counterpart that must stay silent.
             p.checker.UnboundSampleDropped(3, 1, false);
             p.checker.UnboundSampleDropped(3, 2, true);
         },
         {{K::KeptSample, 1}}},
        {"input-stream events: none without a change, one for the changing input",
         [](Play& p) {
             p.checker.InputChangeEvent(std::nullopt);
             p.checker.InputChangeEvent(0);
             // Output 1 is bound to input 1, so during this change an event for input 1 is right
             // and one for input 0 is wrong. With the two before the change that makes three.
             const uint64_t change = p.ChangeBegins(1);
             p.checker.InputChangeEvent(1);
             p.checker.InputChangeEvent(0);
             p.ChangeReturns(1, change);
             p.checker.StreamCreatedEvent(1);
         },
         {{K::WrongEventStream, 3}}},
        {"custom inputs may change while streaming begins",
         [](Play& p) {
             // Input 5 is named as custom for this call. Its event is accepted until
             // StreamingReturned; the same event afterwards is the one violation.
             p.checker.StreamingBegins(true, {5});
             p.checker.InputChangeEvent(5);
             p.checker.StreamingReturned(true, true);
             p.checker.InputChangeEvent(5);
         },
         {{K::WrongEventStream, 1}}},
        {"a created event before its change returned, and one after",
         [](Play& p) {
             const uint64_t change = p.ChangeBegins();
             // The event may overtake the return of the call that caused it. Once the change has
             // returned successfully the two cancel out, so closing at the end finds nothing owed.
             p.checker.StreamCreatedEvent(0);
             p.ChangeReturns(0, change);
             p.Change();
             p.checker.StreamCreatedEvent(0);
             p.checker.CloseCreatedEvents();
         },
         {}},
        {"created events no change explains, and one for an output the transform lacks",
         [](Play& p) {
             // Wrong are the event without a change, the one without a stream, the one for output
             // 9 and the one after the failed change: four in all.
             p.checker.StreamCreatedEvent(0);
             p.checker.StreamCreatedEvent(std::nullopt);
             p.checker.StreamCreatedEvent(9);
             p.Change(0, false);  // a failed change is owed no event
             p.checker.StreamCreatedEvent(0);
         },
         {{K::WrongEventStream, 4}}},
        {"completed changes that never had their event",
         [](Play& p) {
             // Three completed changes against one event leave two owed, one on output 0 and one
             // on output 1. Closing reports both and clears the debt, so CreatedOwed turns false.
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
             // Sample 3 goes into a stopped stream and is not due, hence Due is 2. DueLost reports
             // those two but keeps them booked, and as none of the three is ever returned,
             // releasing the transform finds 3 leaks.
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
             // Unlike DueLost this clears what is due without reporting it, and the later return
             // of the sample is then no loss either.
             p.checker.AbandonQueued();
             EXPECT_EQ(p.checker.Due(), 0u);
             p.Back(1);
             p.checker.StreamCreatedEvent(0);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh checker, so no count or debt carries over from the case before.
        Play p;
        c.play(p);
        // The braces set every count to zero, and the loop below compares all kinds, not just the
        // listed ones; that is how an extra violation fails a case.
        std::array<uint64_t, host::kViolationKinds> want{};
        for (const auto& [kind, n] : c.expected) want[size_t(kind)] = n;
        for (size_t k = 0; k < host::kViolationKinds; ++k)
            EXPECT_EQ(p.checker.Counts()[k], want[k]) << host::ViolationName(K(k));
        // The callback must have run once for each counted violation.
        EXPECT_EQ(p.seen, p.checker.Total());
    }
}

TEST(CheckerRules, AStopMarksWhatIsQueuedAndTheDetailsStopAtTheBound) {
    Play p;
    p.Begin();
    p.Change();
    p.In(1), p.In(2);
    EXPECT_EQ(p.checker.Due(), 2u);
    p.Change(0, true, false, true);  // a stop: what is queued need not come out
    EXPECT_EQ(p.checker.Due(), 0u);
    // Back hands over what the checker had booked: the sample was queued when the stop came, so it
    // is flagged atStop, and its output is still known.
    auto released = p.Back(1);
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->atStop);
    EXPECT_EQ(released->output, 0u);
    EXPECT_FALSE(p.Back(1)) << "a sample comes back once";
    EXPECT_EQ(p.checker.Total(), 0u);

    // Five more than the detail bound: the counts and the callback must go on to the full number
    // while the stored details stay at the limit.
    const size_t many = ContractChecker::kDetailsPerKind + 5;
    for (size_t i = 0; i < many; ++i) p.checker.UnboundSampleDropped(3, i, true);
    EXPECT_EQ(p.checker.Counts()[size_t(K::KeptSample)], many);
    EXPECT_EQ(p.checker.Details().size(), ContractChecker::kDetailsPerKind);
    EXPECT_EQ(p.seen, many);
}

// ---- Content: what a sample carries when it goes in and when it comes out

struct Carried {
    std::vector<BYTE> payload;
    // An empty value means the item is not set on the sample at all, which is different from a
    // time or duration of zero.
    std::optional<LONGLONG> time, duration;
    std::vector<std::pair<GUID, UINT64>> numbers;
    std::optional<std::vector<BYTE>> blob;
};

// The three keys differ in their first field only, and the expected details below spell them out
// in text. Frame carries the first two; kOtherKey appears just on a sample coming out.
constexpr GUID kNumberKey = {0x2f1de3a0, 0x5c1b, 0x4c6e, {0x9b, 0x11, 0x3a, 0x52, 0x7e, 0x90, 0x21, 0x44}};
constexpr GUID kBlobKey = {0x2f1de3a1, 0x5c1b, 0x4c6e, {0x9b, 0x11, 0x3a, 0x52, 0x7e, 0x90, 0x21, 0x44}};
constexpr GUID kOtherKey = {0x2f1de3a2, 0x5c1b, 0x4c6e, {0x9b, 0x11, 0x3a, 0x52, 0x7e, 0x90, 0x21, 0x44}};

// The content as the driver takes it from a real sample carrying all this.
host::SampleContent Take(const Carried& c) {
    ComPtr<IMFSample> sample;
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_TRUE(SUCCEEDED(MFCreateSample(sample.GetAddressOf())));
    // At least one byte is allocated even for an empty payload; the true size is set by
    // SetCurrentLength below. The checks here are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(SUCCEEDED(MFCreateMemoryBuffer(DWORD(std::max<size_t>(1, c.payload.size())), buffer.GetAddressOf())));
    BYTE* bytes = nullptr;
    EXPECT_TRUE(SUCCEEDED(buffer->Lock(&bytes, nullptr, nullptr)));
    if (!c.payload.empty()) std::memcpy(bytes, c.payload.data(), c.payload.size());
    buffer->Unlock();
    // A new memory buffer has a current length of 0, so without this the copied bytes would not
    // count as payload.
    buffer->SetCurrentLength(DWORD(c.payload.size()));
    sample->AddBuffer(buffer.Get());
    if (c.time) sample->SetSampleTime(*c.time);
    if (c.duration) sample->SetSampleDuration(*c.duration);
    for (const auto& [key, value] : c.numbers) sample->SetUINT64(key, value);
    if (c.blob) sample->SetBlob(kBlobKey, c.blob->data(), UINT32(c.blob->size()));
    host::SampleContent content;
    EXPECT_TRUE(host::TakeContent(sample.Get(), &content));
    return content;
}

// A frame of 3 blocks and a short one, every byte different from its neighbours.
Carried Frame() {
    Carried c;
    c.payload.resize(3 * host::SampleContent::kBlockBytes + 100);
    // Neighbours differ by 131 modulo 256: 0, 131, 6 and so on. Adding i >> 8 shifts each stretch
    // of 256 bytes, which would otherwise repeat the one before.
    for (size_t i = 0; i < c.payload.size(); ++i) c.payload[i] = BYTE(i * 131 + (i >> 8));
    c.time = 1'000'000;
    c.duration = 333'333;
    c.numbers = {{kNumberKey, 42}};
    c.blob = std::vector<BYTE>{1, 2, 3, 4, 5};
    return c;
}

TEST(CheckerRules, ContentThatChangedOnItsWayIsNamedByStreamFrameAndByte) {
    struct ContentCase {
        const char* name;
        std::function<void(Carried&)> change;
        const char* detail;  // the detail's end; null: no violation
    };
    // The frame is 3 * 4096 + 100 = 12388 bytes, its last byte 12387. Changes within one 8-byte
    // word name the first byte, as 9 and 10 do in word 8-15; 8200 and 8300 lie in different words
    // of one block, so only the block's range can be given. With 9000 and 12300 in different
    // blocks, the earlier block is reported.
    const ContentCase cases[] = {
        {"unchanged", [](Carried&) {}, nullptr},
        {"an attribute added by the transform", [](Carried& c) { c.numbers.push_back({kOtherKey, 1}); }, nullptr},
        {"the first byte", [](Carried& c) { c.payload[0] ^= 1; }, "byte 0 differs from what the camera delivered"},
        {"the top byte of a word", [](Carried& c) { c.payload[7] ^= 0x80; }, "byte 7 differs from what the camera delivered"},
        {"every bit of a byte", [](Carried& c) { c.payload[4100] = BYTE(c.payload[4100] ^ 0xff); },
         "byte 4100 differs from what the camera delivered"},
        {"the last byte of a block", [](Carried& c) { c.payload[4095]++; }, "byte 4095 differs from what the camera delivered"},
        {"the last byte of the short block", [](Carried& c) { c.payload.back()--; },
         "byte 12387 differs from what the camera delivered"},
        {"a later block only reports its first change",
         [](Carried& c) { c.payload[9000] ^= 4; c.payload[12300] ^= 4; }, "byte 9000 differs from what the camera delivered"},
        {"two bytes of one word", [](Carried& c) { c.payload[10] ^= 1; c.payload[9] ^= 0x40; },
         "byte 9 differs from what the camera delivered"},
        {"two words of one block",
         [](Carried& c) { c.payload[8200] ^= 0x10; c.payload[8300] ^= 0x22; },
         "the first differing byte is one of bytes 8192-12287 (more than one changed)"},
        {"a shorter payload", [](Carried& c) { c.payload.pop_back(); }, "came out with 12387 bytes, delivered with 12388"},
        {"another time", [](Carried& c) { c.time = 5; }, "sample time 5, delivered with 1000000"},
        {"no time: the time-stamp rule's", [](Carried& c) { c.time.reset(); }, nullptr},
        {"no duration", [](Carried& c) { c.duration.reset(); }, "sample duration none, delivered with 333333"},
        {"a dropped blob", [](Carried& c) { c.blob.reset(); }, "attribute {2F1DE3A1-5C1B-4C6E-9B11-3A527E902144} is missing"},
        {"a changed blob", [](Carried& c) { (*c.blob)[4] = 9; }, "attribute {2F1DE3A1-5C1B-4C6E-9B11-3A527E902144} changed"},
        {"a changed number", [](Carried& c) { c.numbers[0].second = 43; },
         "attribute {2F1DE3A0-5C1B-4C6E-9B11-3A527E902144} changed"},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        Carried out = Frame();
        c.change(out);
        Play p;
        p.Begin();
        p.Change(1);
        ASSERT_TRUE(p.checker.Delivered(Play::Key(5), 1, 1, 5, 0, true, {}, Take(Frame())));
        const host::SampleContent taken = Take(out);
        // The timed flag is true even in the case without a time, so the time-stamp rule stays out
        // of it and the case shows that the content comparison is silent there.
        p.checker.Collect(1, Play::Key(5), true, true, p.checker.StaleBefore(1), &taken);
        const uint64_t n = p.checker.Counts()[size_t(K::ContentChanged)];
        EXPECT_EQ(p.checker.Total(), n) << "no other rule is concerned";
        if (!c.detail) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        // This must be an ASSERT, since Details().back() on an empty list would be undefined.
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(p.checker.Details().back().detail, std::string("output 1: sample 5: ") + c.detail);
    }
}

TEST(CheckerRules, ContentIsComparedOnlyWhereBothEndsWereTaken) {
    Carried changed = Frame();
    changed.payload[1] ^= 1;
    const host::SampleContent out = Take(changed);
    Play p;
    p.Begin();
    p.Change();
    p.In(1);  // delivered without its content taken
    // The byte changed above would be reported if a comparison took place; with nothing recorded
    // at delivery there is none. The next sample covers the opposite gap.
    p.checker.Collect(0, Play::Key(1), true, true, p.checker.StaleBefore(0), &out);
    ASSERT_TRUE(p.checker.Delivered(Play::Key(2), 0, 0, 2, 0, true, {}, Take(Frame())));
    p.Out(2);  // collected without
    EXPECT_EQ(p.checker.Total(), 0u);
}

TEST(Statistics, CountsByFormatAndListsOnlyUnboundInputs) {
    host::Statistics stats;
    host::OutputReport out;
    out.output = 0;
    out.input = 4;
    stats.AddOutput(out);
    stats.AddInput({4, std::nullopt, "preview", 0, 0});
    stats.AddInput({5, std::nullopt, "custom", 0, 0});
    stats.Bind(4);
    // The returned number is the index into the report's formats, used that way below.
    const size_t nv12 = stats.FormatOf(0, "NV12");
    const size_t mjpg = stats.FormatOf(0, "MJPG");
    EXPECT_EQ(stats.FormatOf(0, "NV12"), nv12) << "a type runs under one format however often it starts";
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) stats.Delivered(0, nv12);
    stats.Collected(0, nv12, 1000, true, t0);
    stats.Collected(0, nv12, 3000, false, t0 + std::chrono::milliseconds(100));
    // The last argument tells whether a stop released the sample: false makes it a drop, true, as
    // for the MJPG sample, counts it as in flight at the stop.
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
    // Two samples 100 ms apart span one interval, and 1 / 0.1 s gives 10; counting samples instead
    // of intervals would give 20.
    EXPECT_NEAR(o.fps, 10.0, 0.01);
    ASSERT_EQ(o.formats.size(), 2u);
    EXPECT_EQ(o.formats[nv12].framesIn, 3u);
    EXPECT_EQ(o.formats[nv12].framesOut, 2u);
    EXPECT_EQ(o.formats[nv12].dropped, 1u);
    EXPECT_EQ(o.formats[mjpg].dropped, 0u) << "a sample released by a stop is no drop";
    // Input 4 was bound above and is left out, so the only entry is input 5.
    ASSERT_EQ(r.inputs.size(), 1u);
    EXPECT_EQ(r.inputs[0].input, 5u);
    EXPECT_EQ(r.inputs[0].framesIn, 1u);
    EXPECT_EQ(r.inputs[0].dropped, 1u);
}

}  // namespace
