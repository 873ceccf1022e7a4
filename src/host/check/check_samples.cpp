// Samples the pipeline holds back: queued across a change, a flush or the end of streaming (they
// never come out after it), and queued deeper than a stream first holds (they come out in order).
// Each scenario runs on a rig of its own (check_rig.h), which also sees each output's order.
#include <algorithm>
#include <utility>

#include "host/check/check_steps.h"

namespace host::checksuite {

namespace {

// Samples queued with collection paused: past a queue's first size of 4, 8 or 16, which a
// transform then grows while its ring has wrapped.
constexpr uint64_t kDeepQueue = 20;
// The camera's pool for it: the queue plus what is on its way.
constexpr UINT32 kDeepPool = 24;
// Rounds of collection to bring the queue's head off the start of its ring (an odd count out).
constexpr int kHeadRounds = 16;

}  // namespace

// ---- stale-samples ------------------------------------------------------------------------------

void StaleSamples(const Context& c, Step& s) {
    unsigned steps = 0;
    WithRig(c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r)) return;
        IMFMediaType* first = o->types[0].Get();
        IMFMediaType* second = OtherType(*o) ? OtherType(*o) : first;
        if (!Run(c, s, r, *o, first)) return;
        const uint64_t queued = std::max<uint64_t>(1, std::min<uint64_t>(c.options.frames, 4));

        // Samples queue up with nobody collecting, then the request; collection resumes after it.
        auto across = [&](const std::string& call, const std::function<std::optional<HRESULT>()>& request,
                          bool change) {
            r.PauseCollection();
            if (!r.WaitAnnounced(queued)) {
                r.ResumeCollection();
                s.problems.push_back("output " + std::to_string(o->id) + " announced fewer than " +
                                     std::to_string(queued) + " samples in " + std::to_string(c.stall.count()) +
                                     " ms while it ran: announce each sample queued");
                return false;
            }
            r.StaleBefore(o->id, r.Mark(), call);
            const auto hr = request();
            const uint64_t after = r.Mark();
            if (change) r.ExpectDiscontinuity(o->id, after, call);
            r.ResumeCollection();
            ++steps;
            return Expect(s, call, hr, S_OK, "the request must go through");
        };
        const std::string change = Request(*o, second, DeviceStreamState_Run);
        if (!across(change, [&] { return r.SetOutput(o->id, second, DeviceStreamState_Run); }, second != first) ||
            !Streams(c, s, r, *o, change))
            return;
        // The flush message drops what every stream queued; the streams go on as they were.
        const std::string flush = "ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH)";
        if (!across(flush, [&] { return r.Message(MFT_MESSAGE_COMMAND_FLUSH); }, false) || !Streams(c, s, r, *o, flush))
            return;
        const std::string stop = Request(*o, nullptr, DeviceStreamState_Stop);
        if (!across(stop, [&] { return r.SetOutput(o->id, nullptr, DeviceStreamState_Stop); }, false) ||
            !Run(c, s, r, *o, first))
            return;

        // What is delivered between END_STREAMING (or END_OF_STREAM) and the next BEGIN_STREAMING
        // never comes out.
        for (const auto& [message, name] : {std::pair{MFT_MESSAGE_NOTIFY_END_STREAMING, "END_STREAMING"},
                                            std::pair{MFT_MESSAGE_NOTIFY_END_OF_STREAM, "END_OF_STREAM"}}) {
            const std::string end = std::string("ProcessMessage(MFT_MESSAGE_NOTIFY_") + name + ")";
            if (!Expect(s, end, r.Message(message), S_OK, "the message must go through")) return;
            r.CloseGate(r.Mark(),
                        "after " + end + " returned and before the next BEGIN_STREAMING: close the sample gate");
            if (!r.WaitDelivered(o->input, r.Delivered(o->input) + c.options.frames)) return;
            r.OpenGate(r.Mark());
            ++steps;
            if (!Begin(s, r) || !Streams(c, s, r, *o, std::string(name) + ", then BEGIN_STREAMING again")) return;
        }
    });
    s.notes.push_back(Count(steps, "step") +
                      " with samples queued or delivered: a type change, the flush message, a stop, END_STREAMING, "
                      "END_OF_STREAM");
}

// ---- deep-queue ---------------------------------------------------------------------------------

void DeepQueue(const Context& c, Step& s) {
    // A pipeline that stops collecting for a moment lets more queue than a camera's usual pool.
    PipelineConfig config = c.base;
    for (auto& st : config.profile.streams) st.buffers = std::max(st.buffers, kDeepPool);
    uint64_t out = 0;
    WithRigOn(config, c, s, [&](Rig& r) {
        const Rig::Output* o = FirstOutput(s, r);
        if (!o || !Begin(s, r) || !Run(c, s, r, *o, o->types[0].Get())) return;
        // Paused where an odd count came out: the queue's head is off the start of its ring, so the
        // queue wraps before it grows.
        for (int round = 0;; ++round) {
            r.PauseCollection();
            // One announcement waiting: no collection is under way any more.
            if (!r.WaitAnnounced(1)) {
                r.ResumeCollection();
                s.problems.push_back("output " + std::to_string(o->id) + " announced nothing in " +
                                     std::to_string(c.stall.count()) + " ms while it ran: announce each sample queued");
                return;
            }
            out = r.SamplesOut(o->id);
            if (out % 2 == 1 || round + 1 == kHeadRounds) break;
            r.ResumeCollection();
            if (!Streams(c, s, r, *o, "collection paused and resumed")) return;
        }
        if (!r.WaitAnnounced(kDeepQueue)) {
            r.ResumeCollection();
            s.problems.push_back("output " + std::to_string(o->id) + " announced fewer than " +
                                 std::to_string(kDeepQueue) + " samples in " + std::to_string(c.stall.count()) +
                                 " ms with collection paused and a pool of " + std::to_string(kDeepPool) + " (" +
                                 r.Books() + "): queue what the source delivers while the pipeline does not collect");
            return;
        }
        r.ResumeCollection();
        Streams(c, s, r, *o, Count(kDeepQueue, "sample") + " queued with collection paused");
    });
    s.notes.push_back(Count(kDeepQueue, "sample") + " queued with collection paused after " +
                      Count(out, "sample") + " came out, then collected");
}

}  // namespace host::checksuite
