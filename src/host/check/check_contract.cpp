// The pipeline's side of the contract, misused the way real pipelines misuse it: refused and late
// answers, concurrent changes, answers nobody asked for, invalid calls, Disabled,
// END_STREAMING during BEGIN_STREAMING and Shutdown inside a handshake. Each
// scenario runs on a rig of its own (check_rig.h) and names, for each finding, the call, what it
// returned, what was expected and what to fix.
#include <algorithm>

#include "host/check/check_steps.h"

namespace host::checksuite {

namespace {

// The status the rig refuses an input change with: what a camera in use elsewhere answers.
constexpr HRESULT kRefused = E_ACCESSDENIED;
// A stream or a state that cannot exist.
constexpr DWORD kNoStream = 0x7fff;
// DeviceStreamState runs from Stop at 0 to Disabled at 3, so 7 lies outside the enumeration. A
// transform that checks its argument has to turn it down.
constexpr auto kBadState = static_cast<DeviceStreamState>(7);

// What the pipeline can see of one output stream and its input.
struct Snapshot {
    // The starting values match the ones Take gives its own out parameters. A getter that fails
    // without writing therefore reads as Stop or as no type, and two such snapshots still compare
    // equal.
    DeviceStreamState output = DeviceStreamState_Stop;
    DeviceStreamState input = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;  // current output type, or none
    // What GetInputStreamPreferredState reads: the pipeline's next answer is built from it.
    HRESULT preferredResult = E_UNEXPECTED;
    // Meaningful together with preferredResult and preferredType: Unchanged compares the three as
    // one reading and prints the state and type only when the result is a success.
    DeviceStreamState preferred = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> preferredType;
};

// Reads the four values one call at a time, so the snapshot is not atomic. Callers take it between
// changes, when no request of their own is under way, so that a difference can be put down to the
// call in between.
Snapshot Take(Rig& r, const Rig::Output& o) {
    Snapshot n;
    // The out parameters are on the heap and shared with the lambdas because a call can come back
    // without a result. If it is still running then, it writes to memory the lambda keeps alive
    // and not to a stack frame that has gone.
    auto out = std::make_shared<DeviceStreamState>(DeviceStreamState_Stop);
    auto in = std::make_shared<DeviceStreamState>(DeviceStreamState_Stop);
    auto type = std::make_shared<ComPtr<IMFMediaType>>();
    // Copied to plain values so that the lambdas capture numbers and hold no reference to the
    // rig's output record.
    const DWORD id = o.id, input = o.input;
    r.Call("GetOutputStreamState(" + std::to_string(id) + ")",
           [id, out](IMFDeviceTransform* t) { return t->GetOutputStreamState(id, out.get()); });
    r.Call("GetInputStreamState(" + std::to_string(input) + ")",
           [input, in](IMFDeviceTransform* t) { return t->GetInputStreamState(input, in.get()); });
    r.Call("GetOutputCurrentType(" + std::to_string(id) + ")",
           [id, type](IMFDeviceTransform* t) { return t->GetOutputCurrentType(id, type->GetAddressOf()); });
    auto preferred = std::make_shared<DeviceStreamState>(DeviceStreamState_Stop);
    auto preferredType = std::make_shared<ComPtr<IMFMediaType>>();
    // Of the four reads, this is the one whose status is kept: whether the preference can be read
    // at all is part of what a failed change must leave alone.
    const auto hr = r.Call("GetInputStreamPreferredState(" + std::to_string(input) + ")",
                           [input, preferred, preferredType](IMFDeviceTransform* t) {
                               return t->GetInputStreamPreferredState(input, preferred.get(),
                                                                      preferredType->GetAddressOf());
                           });
    n.output = *out;
    n.input = *in;
    n.type = *type;
    // A call with no result is stored as E_UNEXPECTED, so the field holds a failure code and the
    // comparison needs no separate case for it.
    n.preferredResult = hr.value_or(E_UNEXPECTED);
    n.preferred = *preferred;
    n.preferredType = *preferredType;
    return n;
}

bool SameType(IMFMediaType* a, IMFMediaType* b) {
    // With a null on either side the two are the same only if both are null: none against none is
    // unchanged, none against a type is a difference. This also keeps IsEqual from being called on
    // or with null.
    if (!a || !b) return a == b;
    DWORD flags = 0;
    // IsEqual answers S_FALSE, which is a success code, when the types differ in some respect.
    // Testing with SUCCEEDED would take those types for equal, so only S_OK counts.
    return a->IsEqual(b, &flags) == S_OK;
}

// Whatever differs from before, as problems naming the call that changed it.
void Unchanged(Step& s, const Snapshot& before, const Snapshot& after, const Rig::Output& o, const std::string& call) {
    // Every difference gets a problem of its own, so one bad call can add up to four: output
    // state, input state, output type and input preference.
    const std::string lead = "after " + call + " ";
    const std::string fix = ": a call that fails must leave both streams as they were";
    if (after.output != before.output)
        s.problems.push_back(lead + "output " + std::to_string(o.id) + " is " + StreamStateName(after.output) +
                             ", it was " + StreamStateName(before.output) + fix);
    if (after.input != before.input)
        s.problems.push_back(lead + "input " + std::to_string(o.input) + " is " + StreamStateName(after.input) +
                             ", it was " + StreamStateName(before.input) + fix);
    // Types are compared by content, since a transform may hand out a different object with the
    // same attributes on the next call.
    if (!SameType(after.type.Get(), before.type.Get()))
        s.problems.push_back(lead + "output " + std::to_string(o.id) + " has the type " + TypeName(after.type.Get()) +
                             ", it had " + TypeName(before.type.Get()) + fix);
    // The status is compared by value and not only as success or failure. A preference that failed
    // with the same code, state and type both times is unchanged; one that went from a failure to
    // S_OK is reported.
    if (after.preferredResult != before.preferredResult || after.preferred != before.preferred ||
        !SameType(after.preferredType.Get(), before.preferredType.Get())) {
        // Puts a reading into words: state and type after a success, the status text otherwise,
        // because the state then need not have been written by the transform.
        auto read = [](const Snapshot& n) {
            return SUCCEEDED(n.preferredResult)
                       ? std::string(StreamStateName(n.preferred)) + " with " + TypeName(n.preferredType.Get())
                       : HrText(n.preferredResult);
        };
        s.problems.push_back(lead + "GetInputStreamPreferredState(" + std::to_string(o.input) + ") reads " +
                             read(after) + ", it read " + read(before) +
                             ": a change that fails must leave the input's preference as it was");
    }
}

}  // namespace

// ---- refusal ------------------------------------------------------------------------------------

void Refusal(const Context& c, Step& s) {
    // Counted outside the lambda because the closing note is written after the rig's run is over,
    // also when that run returned early.
    unsigned refusals = 0;
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* first = o->types[0].Get();
        // Null when the stream has no other type to offer. The second attempt below then becomes a
        // stop, which takes no type.
        IMFMediaType* second = OtherType(*o);
        // A start refused at once, then a switch (or a stop) refused late, while running.
        struct Attempt {
            IMFMediaType* type;
            DeviceStreamState state;
            std::chrono::milliseconds delay;
        };
        // With two types the rows are Run on the first type refused at once, then Run on the
        // second refused after a scaled 200 ms. With a single type the second row is Stop with a
        // null type. The second row relies on the retry of the first having left the stream
        // running.
        const Attempt attempts[] = {
            {first, DeviceStreamState_Run, std::chrono::milliseconds(0)},
            {second, second ? DeviceStreamState_Run : DeviceStreamState_Stop, Scaled(std::chrono::milliseconds(200))},
        };
        for (const auto& a : attempts) {
            if (Over(r)) return;
            const std::string call = Request(*o, a.type, a.state);
            // Taken before the refusal is armed and the change requested, so it shows the state to
            // which the refused change has to return.
            const Snapshot before = Take(r, *o);
            // Must come before SetOutput: the input change is asked for while that call is in
            // progress, and by then the refusal has to be in place.
            r.RefuseNext(o->input, kRefused, a.delay);
            const std::string refused = call + " while the pipeline refused the input change with " +
                                        HrText(kRefused) + (a.delay.count() ? " late" : "");
            // The outcome is not used to leave the loop. Even if the status is wrong, the state
            // comparison and the retry below still tell the maintainer something about the
            // transform.
            Expect(s, refused, r.SetOutput(o->id, a.type, a.state), kRefused,
                   "the status in SetInputStreamState's last argument is the change's result");
            ++refusals;
            Unchanged(s, before, Take(r, *o), *o, refused);
            // Frames are due after a refusal only if the output ran before it. A refused start
            // leaves nothing to stream, while a refused switch must leave the old stream
            // delivering.
            if (before.output == DeviceStreamState_Run && !Streams(c, s, r, *o, refused)) return;
            // The retry is answered as usual.
            const std::string retry = call + " retried after a refusal";
            // The same request with no new refusal armed. Failing here ends the scenario, because
            // the next attempt builds on the state this one should have reached.
            if (!Expect(s, retry, r.SetOutput(o->id, a.type, a.state), S_OK, "a refusal must not spoil the next change"))
                return;
            // Skipped for a stop, after which no frames are expected.
            if (a.state == DeviceStreamState_Run && !Streams(c, s, r, *o, retry)) return;
        }
    });
    s.notes.push_back(Count(refusals, "refused change") + " (at once on a start, late on a switch), each retried");
}

// ---- same-stream --------------------------------------------------------------------------------

void SameStream(const Context& c, Step& s) {
    // Stays empty when the scenario returns before both results are known, and then no note is
    // written.
    std::string outcome;
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* a = o->types[0].Get();
        // A stream with one type gets the same request twice. The conflict is about two changes of
        // one stream, so it does not need two different types.
        IMFMediaType* b = OtherType(*o) ? OtherType(*o) : a;
        // Baselines taken before either request. The checks below work on differences, so asks and
        // announcements from earlier steps do not count.
        const uint64_t askedBefore = r.Asked(o->input), createdBefore = r.Created(o->id);
        // The first change waits for an answer held back while the second one comes in.
        r.Hold(o->input);
        auto first = r.StartSetOutput(o->id, a, DeviceStreamState_Run);
        // Waiting for the first ask proves that the first change is inside its handshake before
        // the second begins. Without it the two could run one after the other and the conflict
        // would not be tested.
        if (!r.WaitAsked(o->input, askedBefore + 1)) {
            // The hold is lifted before the wait, since the first change may yet ask and would
            // then sit waiting for an answer that is held back.
            r.Release(o->input);
            r.Wait(first);
            s.problems.push_back(Request(*o, a, DeviceStreamState_Run) +
                                 " queued no METransformInputStreamStateChanged for input " + std::to_string(o->input));
            return;
        }
        auto second = r.StartSetOutput(o->id, b, DeviceStreamState_Run);
        // A transform that refuses answers at once; one that serialises holds the second back.
        r.Returned(second, Scaled(std::chrono::milliseconds(100)));
        // Has to precede the waits below: the first change, and a second one queued behind it, can
        // finish only once answers flow again.
        r.Release(o->input);
        const auto hrA = r.Wait(first), hrB = r.Wait(second);
        // Without both results there is nothing to compare.
        if (!hrA || !hrB) return;
        const std::string both = Request(*o, a, DeviceStreamState_Run) + " and, while it waited, " +
                                 Request(*o, b, DeviceStreamState_Run);
        outcome = both + " returned " + HrText(*hrA) + " and " + HrText(*hrB);
        // Turning down one of the two is allowed, turning down both is not: the stream was free
        // when the first change arrived.
        if (FAILED(*hrA) && FAILED(*hrB)) {
            s.problems.push_back(outcome + ": one of two concurrent changes must go through");
            return;
        }
        for (HRESULT hr : {*hrA, *hrB})
            if (FAILED(hr) && hr != MF_E_INVALIDREQUEST)
                s.problems.push_back(outcome + ": refuse a change of a stream that another change holds with " +
                                     HrText(MF_E_INVALIDREQUEST) + ", or serialise the two");
        // Each change that succeeded announced its stream, though maybe after it returned.
        r.WaitCreated(o->id, createdBefore + SUCCEEDED(*hrA) + SUCCEEDED(*hrB));
        // A handshake counts as run when the input was asked and the output's new stream was
        // announced, so the smaller difference decides. If both calls return S_OK, with asks up by
        // 2 and announcements by 1, ran is 1 and the second success is reported as empty.
        const uint64_t ran = std::min(r.Asked(o->input) - askedBefore, r.Created(o->id) - createdBefore);
        if (SUCCEEDED(*hrA) && SUCCEEDED(*hrB) && ran < 2)
            s.problems.push_back(outcome + ", but only " + Count(ran, "handshake") +
                                 " ran: a change that reports S_OK must have run");
        // Both requests were for Run, so whichever succeeded or came last, the output has to be in
        // Run now. Which of the two types won is not judged.
        const Snapshot now = Take(r, *o);
        if (now.output != DeviceStreamState_Run)
            s.problems.push_back("after " + outcome + ", output " + std::to_string(o->id) + " is " +
                                 StreamStateName(now.output) + ": the change that succeeded must stand");
        Streams(c, s, r, *o, outcome);
    });
    if (!outcome.empty()) s.notes.push_back(outcome);
}

// ---- stale-answer -------------------------------------------------------------------------------

void StaleAnswer(const Context& c, Step& s) {
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* type = o->types[0].Get();
        ComPtr<IMFMediaType> t(type);
        const DWORD input = o->input;
        // The pipeline answers a change that nobody asked for; whatever that returns, it must not
        // stand in for the answer of the next change.
        r.AnswerUnasked(input, type, DeviceStreamState_Run);
        // Read after the unasked answer, so that the wait for asked + 1 is met by an ask that came
        // later than it.
        const uint64_t asked = r.Asked(input);
        // The hold is set before the change starts. From here until the release, an answer that
        // completes the change cannot be the one meant for it.
        r.Hold(input);
        const std::string call = Request(*o, type, DeviceStreamState_Run);
        auto change = r.StartSetOutput(o->id, type, DeviceStreamState_Run);
        const bool askedOwn = r.WaitAsked(input, asked + 1);
        // Once the change has asked, it gets a scaled 100 ms in which to return too early. If no
        // ask was seen, the earlier wait has already given it time, so a zero wait merely looks
        // whether it has returned.
        if (r.Returned(change, askedOwn ? Scaled(std::chrono::milliseconds(100)) : std::chrono::milliseconds(0))) {
            // Lifts the hold before leaving, so that an ask that did come is not left without its
            // answer.
            r.Release(input);
            s.problems.push_back(call + " returned " + Text(r.Wait(change)) +
                                 " before the pipeline answered its METransformInputStreamStateChanged: an answer "
                                 "that came before the change must not stand in for the change's own");
            return;
        }
        // Still waiting at this point is the right behaviour. The release lets the change's own
        // answer through, and the change is then judged like an ordinary one.
        r.Release(input);
        if (Expect(s, call + " after an unasked answer", r.Wait(change), S_OK, "the change must go through once answered"))
            Streams(c, s, r, *o, call);
    });
    s.notes.push_back("an unasked SetInputStreamState, then a change answered only after a pause");
}

// ---- invalid ------------------------------------------------------------------------------------

void InvalidCalls(const Context& c, Step& s) {
    size_t calls = 0;
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        // Held as a ComPtr and not as a raw pointer because several cases below copy it into their
        // lambdas, which then own a reference of their own.
        ComPtr<IMFMediaType> type = o->types[0];
        // The stream must be running first. On a stopped stream, a transform that halts or resets
        // something on an invalid call would show no difference.
        if (!Run(c, s, r, *o, type.Get())) return;
        const Snapshot before = Take(r, *o);

        // A copy of the first type at a size no stream offers.
        ComPtr<IMFMediaType> unoffered;
        {
            // Lasts only for this block, so it covers the making of the test's own type and has
            // ended before the calls to the transform begin.
            os::FaultSuspend suspend;
            // MF_MT_FRAME_SIZE packs the width into the upper 32 bits and the height into the
            // lower, giving 4242 by 2424 here. All other attributes match an offered type, so the
            // size is the one reason to refuse it.
            if (SUCCEEDED(MFCreateMediaType(unoffered.GetAddressOf())) && SUCCEEDED(type->CopyAllItems(unoffered.Get())))
                unoffered->SetUINT64(MF_MT_FRAME_SIZE, (UINT64(4242) << 32) | 2424);
        }
        const DWORD out = o->id, in = o->input, outputs = DWORD(r.Outputs().size());
        using Fn = std::function<HRESULT(IMFDeviceTransform*)>;
        // call is the text for the report, why completes the sentence "it names ...", and fn makes
        // the call. A new case needs only these three; the loop below does the judging.
        struct Case {
            std::string call;
            std::string why;
            Fn fn;
        };
        const std::string none = "a stream that does not exist", null = "a null pointer";
        // The cases share one expectation, a failure code of any kind. Their out parameters are
        // locals inside the lambdas, so nothing a transform writes by mistake outlives the call.
        const std::vector<Case> cases = {
            {"GetInputAvailableType(" + std::to_string(kNoStream) + ", 0)", none,
             [](auto* t) { ComPtr<IMFMediaType> x; return t->GetInputAvailableType(kNoStream, 0, x.GetAddressOf()); }},
            {"GetInputStreamAttributes(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { ComPtr<IMFAttributes> x; return t->GetInputStreamAttributes(kNoStream, x.GetAddressOf()); }},
            {"GetInputStreamState(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { DeviceStreamState x; return t->GetInputStreamState(kNoStream, &x); }},
            {"GetInputStreamPreferredState(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) {
                 DeviceStreamState x;
                 ComPtr<IMFMediaType> m;
                 return t->GetInputStreamPreferredState(kNoStream, &x, m.GetAddressOf());
             }},
            {"SetInputStreamState(" + std::to_string(kNoStream) + ", no type, Run)", none,
             [](auto* t) { return t->SetInputStreamState(kNoStream, nullptr, DeviceStreamState_Run, 0); }},
            {"GetOutputAvailableType(" + std::to_string(kNoStream) + ", 0)", none,
             [](auto* t) { ComPtr<IMFMediaType> x; return t->GetOutputAvailableType(kNoStream, 0, x.GetAddressOf()); }},
            {"GetOutputAvailableType(" + std::to_string(out) + ", " + std::to_string(o->types.size()) + ")",
             "an index past the last type",
             [out, n = DWORD(o->types.size())](auto* t) {
                 // Indexes start at zero, so the number of types is the first index past the end.
                 // With 3 types the valid ones are 0 to 2 and the call asks for 3.
                 ComPtr<IMFMediaType> x;
                 return t->GetOutputAvailableType(out, n, x.GetAddressOf());
             }},
            {"GetOutputCurrentType(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { ComPtr<IMFMediaType> x; return t->GetOutputCurrentType(kNoStream, x.GetAddressOf()); }},
            {"GetOutputStreamAttributes(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { ComPtr<IMFAttributes> x; return t->GetOutputStreamAttributes(kNoStream, x.GetAddressOf()); }},
            {"GetOutputStreamState(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { DeviceStreamState x; return t->GetOutputStreamState(kNoStream, &x); }},
            {"SetOutputStreamState(" + std::to_string(kNoStream) + ", " + TypeName(type.Get()) + ", Run)", none,
             [type](auto* t) { return t->SetOutputStreamState(kNoStream, type.Get(), DeviceStreamState_Run, 0); }},
            {"FlushOutputStream(" + std::to_string(kNoStream) + ")", none,
             [](auto* t) { return t->FlushOutputStream(kNoStream, 0); }},
            {"ProcessOutput with " + std::to_string(outputs + 1) + " buffers", "more buffers than output streams",
             [outputs](auto* t) {
                 // One buffer more than there are outputs. With 2 outputs there are 3 buffers with
                 // the stream IDs 0, 1 and 2, and no sample is supplied in any of them.
                 std::vector<MFT_OUTPUT_DATA_BUFFER> b(outputs + 1, MFT_OUTPUT_DATA_BUFFER{0, nullptr, 0, nullptr});
                 for (DWORD i = 0; i < b.size(); ++i) b[i].dwStreamID = i;
                 DWORD status = 0;
                 const HRESULT hr = t->ProcessOutput(0, DWORD(b.size()), b.data(), &status);
                 // A transform that fills a buffer in spite of the bad request hands over a
                 // reference. Releasing it whatever the result keeps that sample from showing up
                 // as a leak.
                 for (auto& x : b)
                     if (x.pSample) x.pSample->Release();
                 return hr;
             }},
            {"ProcessOutput for output " + std::to_string(kNoStream), none,
             [](auto* t) {
                 MFT_OUTPUT_DATA_BUFFER b{kNoStream, nullptr, 0, nullptr};
                 DWORD status = 0;
                 const HRESULT hr = t->ProcessOutput(0, 1, &b, &status);
                 if (b.pSample) b.pSample->Release();
                 return hr;
             }},
            {"GetStreamCount(null, null)", null, [](auto* t) { return t->GetStreamCount(nullptr, nullptr); }},
            {"GetOutputAvailableType(" + std::to_string(out) + ", 0, null)", null,
             [out](auto* t) { return t->GetOutputAvailableType(out, 0, nullptr); }},
            {"GetOutputCurrentType(" + std::to_string(out) + ", null)", null,
             [out](auto* t) { return t->GetOutputCurrentType(out, nullptr); }},
            {"GetOutputStreamState(" + std::to_string(out) + ", null)", null,
             [out](auto* t) { return t->GetOutputStreamState(out, nullptr); }},
            {"GetOutputStreamAttributes(" + std::to_string(out) + ", null)", null,
             [out](auto* t) { return t->GetOutputStreamAttributes(out, nullptr); }},
            {"GetInputStreamState(" + std::to_string(in) + ", null)", null,
             [in](auto* t) { return t->GetInputStreamState(in, nullptr); }},
            {"GetInputStreamAttributes(" + std::to_string(in) + ", null)", null,
             [in](auto* t) { return t->GetInputStreamAttributes(in, nullptr); }},
            {"GetInputStreamPreferredState(" + std::to_string(in) + ", state, null)", null,
             [in](auto* t) {
                 DeviceStreamState x;
                 return t->GetInputStreamPreferredState(in, &x, nullptr);
             }},
            {"ProcessOutput(1 buffer, null status)", null,
             [out](auto* t) {
                 // The buffer itself is valid and names the real output, so the null status
                 // pointer is the only thing wrong with the call.
                 MFT_OUTPUT_DATA_BUFFER b{out, nullptr, 0, nullptr};
                 const HRESULT hr = t->ProcessOutput(0, 1, &b, nullptr);
                 if (b.pSample) b.pSample->Release();
                 return hr;
             }},
            {Request(*o, unoffered.Get(), DeviceStreamState_Run), "a type the stream does not offer",
             [out, unoffered](auto* t) {
                 return t->SetOutputStreamState(out, unoffered.Get(), DeviceStreamState_Run, 0);
             }},
            {"SetOutputStreamState(" + std::to_string(out) + ", " + TypeName(type.Get()) + ", state 7)",
             "a state outside the four",
             [out, type](auto* t) { return t->SetOutputStreamState(out, type.Get(), kBadState, 0); }},
            {"SetInputStreamState(" + std::to_string(in) + ", no type, state 7)", "a state outside the four",
             [in](auto* t) { return t->SetInputStreamState(in, nullptr, kBadState, 0); }},
        };
        for (const auto& k : cases) {
            // Checked before each case, so the list is not worked through on a rig whose run is
            // already over.
            if (Over(r)) return;
            ++calls;
            const auto hr = r.Call(k.call, k.fn);
            // Only a success is a finding here. A call that gave no result is left out, as there
            // is no status to judge.
            if (hr && SUCCEEDED(*hr))
                s.problems.push_back(k.call + " returned " + HrText(*hr) + ", expected a failure: it names " + k.why);
        }
        // ProcessInput releases the sample on every path, also for a stream that does not exist.
        ComPtr<IMFSample> sample;
        {
            os::FaultSuspend suspend;
            MFCreateSample(sample.GetAddressOf());
        }
        if (sample) {
            ++calls;
            // The raw pointer goes into the lambda so that the lambda adds no reference, which
            // would upset the count below.
            IMFSample* raw = sample.Get();
            raw->AddRef();  // the transform's reference
            const auto hr = r.Call("ProcessInput(" + std::to_string(kNoStream) + ")",
                                   [raw](auto* t) { return t->ProcessInput(kNoStream, raw, 0); });
            if (hr && SUCCEEDED(*hr))
                s.problems.push_back("ProcessInput(" + std::to_string(kNoStream) + ") returned " + HrText(*hr) +
                                     ", expected a failure: it names " + none);
            // Adds a reference so that the Release below can report the count. If the transform
            // released its own, the count goes from 1 to 2 and back to 1; if it kept it, Release
            // returns 2. When the call gave no result, Release is skipped and the sample stays
            // alive for a call that may still use it.
            raw->AddRef();
            if (hr && raw->Release() != 1)
                s.problems.push_back("ProcessInput(" + std::to_string(kNoStream) +
                                     ") kept the sample: release it on every path");
        }
        // One comparison covers the whole batch, so a finding names the invalid calls together and
        // not the one that caused it. To find that one, take a snapshot after each case.
        Unchanged(s, before, Take(r, *o), *o, "the invalid calls");
        Streams(c, s, r, *o, "the invalid calls");
    });
    s.notes.push_back(Count(calls, "invalid call") + " while streaming, each failed, nothing changed");
}

// ---- disable ------------------------------------------------------------------------------------

void DisableThenRun(const Context& c, Step& s) {
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* type = o->types[0].Get();
        if (!Run(c, s, r, *o, type)) return;
        // A Run right after Disabled may report success and still leave the input Disabled; the
        // request after it must then run.
        std::optional<DeviceStreamState> last;
        // Kept next to last so that the report can name the request that should be in force.
        std::string lastCall;
        for (DeviceStreamState state : {DeviceStreamState_Disabled, DeviceStreamState_Run, DeviceStreamState_Run}) {
            const std::string call = Request(*o, type, state);
            // No single status is judged: a transform may refuse one of the three. What counts is
            // which request succeeded last. If Disabled succeeds, the first Run fails and the
            // second succeeds, last is Run and the scenario goes on.
            const auto hr = r.SetOutput(o->id, type, state);
            if (!hr) return;
            if (SUCCEEDED(*hr)) {
                last = state;
                lastCall = call;
            }
        }
        // An empty optional is unequal to any state, so this also catches the case in which all
        // three requests failed.
        if (last != DeviceStreamState_Run) {
            s.problems.push_back("of Disabled, Run and Run again, the last request that succeeded was " +
                                 (last ? lastCall : std::string("none")) + ": a stream must run again after Disabled");
            return;
        }
        // A success reported for Run is not taken at its word: the output's state is read back,
        // and after that frames have to arrive.
        const Snapshot now = Take(r, *o);
        if (now.output != DeviceStreamState_Run)
            s.problems.push_back("after " + lastCall + ", the last of Disabled, Run, Run, output " +
                                 std::to_string(o->id) + " is " + StreamStateName(now.output));
        Streams(c, s, r, *o, "Disabled, Run and Run again (the last one " + lastCall + ")");
    });
    s.notes.push_back("Disabled, Run, Run again on a running stream");
}


// ---- end-during-begin ---------------------------------------------------------------------------

void EndDuringBegin(const Context& c, Step& s) {
    // Custom streams without a media type are left out, since there is nothing they could be
    // started with.
    const std::vector<DWORD> customs = [&] {
        std::vector<DWORD> ids;
        for (const auto& st : c.base.profile.streams)
            if (st.IsCustom() && !st.types.empty())
                ids.push_back(st.id);
        return ids;
    }();
    if (customs.empty()) {
        s.skipped = "the profile has no custom stream";
        return;
    }
    // Only this stream's answer is delayed or intercepted. The stopped check still looks at all
    // the custom inputs the rig lists.
    const DWORD custom = customs[0];
    const std::string begin = "ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)";
    const std::string end = "ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)";
    // Both return, and the custom streams end stopped.
    // The messages return before the custom streams are answered: judge them once every ask has
    // its answer (a Disabled step and a target step at least), or the negotiation stalled on Run.
    auto stopped = [&](Rig& r, const std::string& how) {
        for (DWORD id : r.CustomInputs()) {
            // A stream that was not asked for anything has no answers to wait for, and waiting for
            // two would only run into the time limit.
            if (r.Asked(id) > 0) r.WaitSettledOffRun(id, 2);
            // Read from the camera and not from the transform, because the transform's own record
            // could say stopped while the source still runs.
            const DeviceStreamState at = r.Camera()->StreamState(id);
            if (at == DeviceStreamState_Run)
                s.problems.push_back(end + " " + how + " while " + begin + " negotiated custom stream " +
                                     std::to_string(custom) + ": both returned, and custom stream " + std::to_string(id) +
                                     " is left Run at the source; END_STREAMING must stop the custom streams even "
                                     "while BEGIN_STREAMING is still starting them");
        }
    };
    // From another thread, while the answer is held back.
    WithRig(c, s, [&](Rig& r) {
        // Set before BEGIN_STREAMING goes out, so the first ask already finds the hold. The
        // message is sent directly here, because the test needs it still under way when
        // END_STREAMING arrives.
        r.Hold(custom);
        auto b = r.Start(begin, [](IMFDeviceTransform* t) {
            return t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        });
        // No baseline is needed, unlike in the output scenarios: this rig has just been made and
        // has sent no earlier message, so the count starts from zero.
        if (!r.WaitAsked(custom, 1)) {
            r.Release(custom);
            r.Wait(b);
            s.problems.push_back(begin + " asked nothing of custom stream " + std::to_string(custom) +
                                 ": custom streams start with streaming");
            return;
        }
        auto e = r.Start(end, [](IMFDeviceTransform* t) { return t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
        // The result is ignored on purpose. The pause gives END_STREAMING time either to return or
        // to start waiting while the negotiation is still open; both are acceptable.
        r.Returned(e, Scaled(std::chrono::milliseconds(100)));
        r.Release(custom);
        const auto hb = r.Wait(b), he = r.Wait(e);
        if (hb && he) stopped(r, "from another thread");
    });
    // After a hang nothing more may run, so the second half is not started.
    if (s.hung) return;
    // From the thread that answers the events: it cannot answer while it is inside the call.
    WithRig(c, s, [&](Rig& r) {
        // Shared with the callback, which runs on another thread and may finish after this
        // function has moved on. The status itself is not judged; that the call returns is what
        // matters.
        auto result = std::make_shared<std::optional<HRESULT>>();
        // Registered before BEGIN_STREAMING starts, so it catches the first ask. The callback
        // holds its own reference to the transform for as long as it exists.
        r.OnAskOnce(custom, [t = ComPtr<IMFDeviceTransform>(r.Transform()), result] {
            *result = t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        });
        auto b = r.Start(begin, [](IMFDeviceTransform* t) {
            return t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        });
        // If END_STREAMING blocks inside the callback, the answering thread is stuck and
        // BEGIN_STREAMING may be stuck with it. The missing return of BEGIN_STREAMING is therefore
        // what shows the deadlock.
        if (!r.Returned(b, r.Bound())) {
            s.problems.push_back(end + " from the thread that answers the transform's events, while " + begin +
                                 " negotiated custom stream " + std::to_string(custom) + ", did not return within " +
                                 std::to_string(r.Bound().count()) +
                                 " ms: it must not wait for answers only that thread can give");
        }
        // The source is judged only if BEGIN_STREAMING returned and the custom stream was asked.
        // Without an ask the callback did not run, and END_STREAMING was not sent at all.
        if (r.Wait(b) && r.WaitAsked(custom, 1)) stopped(r, "from the thread that answers events");
    });
    s.notes.push_back("END_STREAMING during BEGIN_STREAMING's negotiation of custom stream " + std::to_string(custom) +
                      ", from another thread and from the answering thread");
}

// ---- shutdown-in-handshake ----------------------------------------------------------------------

void ShutdownInHandshake(const Context& c, Step& s) {
    size_t later = 0;
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* first = o->types[0].Get();
        if (!Run(c, s, r, *o, first)) return;
        IMFMediaType* second = OtherType(*o);
        // As in the refusal scenario, a stream with a single type is stopped instead of switched.
        // Either way the request needs an answer from the input.
        const DeviceStreamState state = second ? DeviceStreamState_Run : DeviceStreamState_Stop;
        const std::string call = Request(*o, second, state);
        const uint64_t asked = r.Asked(o->input);
        r.Hold(o->input);  // and never answered
        auto change = r.StartSetOutput(o->id, second, state);
        // Shutdown must not come before the ask, or it would meet a change that is not yet waiting
        // and the wait would go untested.
        if (!r.WaitAsked(o->input, asked + 1)) {
            s.problems.push_back(call + " queued no METransformInputStreamStateChanged for input " +
                                 std::to_string(o->input));
            return;
        }
        r.Shutdown();
        // The answer is still held back, so only Shutdown can end the wait. Returning within the
        // bound shows that it did.
        if (!r.Returned(change, r.Bound())) {
            s.problems.push_back(call + " still waited for its answer " + std::to_string(r.Bound().count()) +
                                 " ms after Shutdown returned: Shutdown must end every handshake wait");
            return;
        }
        Expect(s, call + " ended by Shutdown", r.Wait(change), MF_E_SHUTDOWN, "a change that Shutdown ended failed");
        // Requests after Shutdown are refused; every call returns within the bound.
        const DWORD out = o->id, in = o->input;
        // Owned by the lambdas that pass a type, so the type outlasts the table that holds them.
        ComPtr<IMFMediaType> t(first);
        struct Later {
            std::string call;
            // True for the two output requests, which must fail after Shutdown. For the rest any
            // status will do, and the test is that they return.
            bool refused;
            std::function<HRESULT(IMFDeviceTransform*)> fn;
        };
        const std::vector<Later> calls = {
            {Request(*o, first, DeviceStreamState_Run), true,
             [out, t](auto* x) { return x->SetOutputStreamState(out, t.Get(), DeviceStreamState_Run, 0); }},
            {Request(*o, nullptr, DeviceStreamState_Stop), true,
             [out](auto* x) { return x->SetOutputStreamState(out, nullptr, DeviceStreamState_Stop, 0); }},
            {"SetInputStreamState(" + std::to_string(in) + ", Run)", false,
             [in, t](auto* x) { return x->SetInputStreamState(in, t.Get(), DeviceStreamState_Run, 0); }},
            {"ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)", false,
             [](auto* x) { return x->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); }},
            {"GetOutputStreamState(" + std::to_string(out) + ")", false,
             [out](auto* x) { DeviceStreamState v; return x->GetOutputStreamState(out, &v); }},
            {"FlushOutputStream(" + std::to_string(out) + ")", false,
             [out](auto* x) { return x->FlushOutputStream(out, 0); }},
            {"ProcessOutput", false,
             [out](auto* x) {
                 // Offers no sample. One that the transform supplies even now is released, so it
                 // does not count as a leak.
                 MFT_OUTPUT_DATA_BUFFER b{out, nullptr, 0, nullptr};
                 DWORD status = 0;
                 const HRESULT hr = x->ProcessOutput(0, 1, &b, &status);
                 if (b.pSample) b.pSample->Release();
                 return hr;
             }},
        };
        for (const auto& l : calls) {
            ++later;
            const auto hr = r.Call(l.call + " after Shutdown", l.fn);
            // A call that did not come back ends the list, since the calls after it would go to a
            // transform that is stuck.
            if (!hr) return;
            // Any failure passes, although the message recommends MF_E_SHUTDOWN as the status to
            // return.
            if (l.refused && SUCCEEDED(*hr))
                s.problems.push_back(l.call + " after Shutdown returned " + HrText(*hr) + ", expected " +
                                     HrText(MF_E_SHUTDOWN) + ": refuse every request once Shutdown has begun");
        }
    });
    s.notes.push_back("Shutdown during a change that waited for an answer; " + Count(later, "call") +
                      " after it, each returned");
}

}  // namespace host::checksuite
