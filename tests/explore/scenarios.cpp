/*
 * Builds the table of thread scenarios that exercise a device transform while its streams change
 * state, flush, begin, end or shut down. Each factory fills a Scenario with three steps: setup
 * brings the World to a starting state, threads returns the named bodies to be interleaved, and
 * check judges what they left behind. The bodies run transform calls through World::Call under a
 * name, and the checks find the results again by that name, so the strings on both sides must
 * match. State shared between the steps, such as the gate event, the beforeAnswer hook and the
 * call records, lives in the World. Where a Shutdown takes part, the checks accept more outcomes
 * or drop the final-state ones.
 */
#include "explore/scenarios.h"

#include <initializer_list>

namespace explore {
namespace {

using platform::explore::ThreadSpec;

constexpr DWORD kNv12 = 0;  // output 0's type indexes
constexpr DWORD kMjpg = 1;

// For scenarios in which the threads themselves bring output 0 or the streaming to life; it cannot
// fail.
bool NoSetup(World&, std::string*) { return true; }

bool Running(World& w, std::string* error) { return w.StartOutput(kNv12, error); }

// The order matters: BeginStreaming is reached only once the output has started, so a failed start
// leaves its own text in error.
bool Streaming(World& w, std::string* error) { return w.StartOutput(kNv12, error) && w.BeginStreaming(error); }

ThreadSpec ReaderStart(World& w) {
    return {"reader", [&w] { w.StartReader(); }};
}

ThreadSpec Shutter(World& w) {
    // The name "shutdown" is a key: NothingAfterShutdown looks it up and passes silently when it
    // finds no such call, so a renamed thread call would switch that check off.
    return {"shutdown", [&w] { w.Call("shutdown", [&w] { return w.Shutdown(); }); }};
}

ThreadSpec Change(World& w, const std::string& name, DWORD typeIndex, DeviceStreamState state) {
    // The media type is fetched while the thread list is built, not inside the body, so the lookup
    // is no part of the interleaving. The lambda is mutable because the body clears its captured
    // type.
    return {name, [&w, name, type = w.Type(typeIndex), state]() mutable {
                w.Call(name, [&] { return w.Mft()->SetOutputStreamState(kOut, type.Get(), state, 0); });
                // Drops the reference on this thread as soon as the call is over, instead of
                // keeping it until the closure is destroyed.
                type = nullptr;
            }};
}

ThreadSpec Camera(World& w, unsigned samples) {
    return {"camera", [&w, samples] {
                for (unsigned i = 1; i <= samples; ++i) {
                    // Times start at 1000, not 0: two samples carry 1000 and 2000, which also
                    // tells them apart in w.sent.
                    ComPtr<IMFSample> sample = w.NewSample(static_cast<LONGLONG>(i) * 1000);
                    // Detach gives this thread's reference away with the call, so the sample must
                    // not be touched afterwards. Only accepted samples are noted in w.sent; a
                    // refused one is no violation here.
                    if (SUCCEEDED(w.Mft()->ProcessInput(kIn, sample.Detach(), 0))) w.sent.push_back(i * 1000);
                }
            }};
}

ThreadSpec Message(World& w, const std::string& name, MFT_MESSAGE_TYPE message) {
    return {name, [&w, name, message] { w.Call(name, [&] { return w.Mft()->ProcessMessage(message, 0); }); }};
}

// Every named call returned one of the allowed results.
void Results(World& w, std::initializer_list<const char*> names, std::initializer_list<HRESULT> allowed) {
    for (const char* name : names) {
        const CallRecord* c = w.Find(name);
        // Naming a call also demands that it ran. The continue keeps the null record from being
        // read below.
        if (!c) {
            w.Violation(std::string(name) + " was not called");
            continue;
        }
        bool ok = false;
        // Compares exact codes: with S_OK and MF_E_SHUTDOWN allowed, a call that returned
        // MF_E_SHUTDOWN passes on the second round, while another success code such as S_FALSE is
        // still a violation.
        for (HRESULT hr : allowed) ok = ok || c->hr == hr;
        if (!ok) w.Violation(std::string(name) + " returned " + HrText(c->hr));
    }
}

// A call that began after Shutdown had returned cannot have done anything.
void NothingAfterShutdown(World& w, std::initializer_list<const char*> names) {
    const CallRecord* shutdown = w.Find("shutdown");
    if (!shutdown) return;
    for (const char* name : names) {
        const CallRecord* c = w.Find(name);
        // Only a call that began strictly after the end of Shutdown counts. If Shutdown ended at
        // 7, a call begun at 5 overlapped or preceded it and may succeed, while one begun at 9
        // with S_OK is reported. A call that never ran is left to Results.
        if (c && c->begin > shutdown->end && c->hr == S_OK) {
            w.Violation(std::string(name) + " began after Shutdown had returned and reported S_OK");
        }
    }
}

// The pipeline's answer to an input-stream change that is no longer asked for: a refusal.
HRESULT LateRefusal(World& w, DWORD inputStreamId) {
    // Two results are in play: the refusal travels as the status argument, while the value
    // returned and recorded is the transform's verdict on the call itself. Delivering a refusal
    // can therefore return S_OK.
    return w.Call("late-answer", [&] {
        return w.Mft()->SetInputStreamState(inputStreamId, nullptr, DeviceStreamState_Stop,
                                            static_cast<DWORD>(kRefused));
    });
}

// Leaves threads and check empty, and the caller has to assign both. A null setup is a placeholder
// that the caller replaces too, since calling an empty std::function throws.
Scenario Named(std::string name, std::string about, std::function<bool(World&, std::string*)> setup) {
    Scenario s;
    s.name = std::move(name);
    s.about = std::move(about);
    s.setup = std::move(setup);
    return s;
}

bool SameType(IMFMediaType* a, IMFMediaType* b) {
    DWORD flags = 0;
    // IsEqual reports differing types with S_FALSE, which SUCCEEDED would let through, hence the
    // comparison with S_OK. A null on either side, or on both, counts as different.
    return a && b && a->IsEqual(b, &flags) == S_OK;
}

// Two state changes of one stream from two threads.
Scenario TwoChanges(bool withShutdown) {
    Scenario s = Named(withShutdown ? "two-changes-shutdown" : "two-changes",
                       withShutdown ? "two changes of output 0 from two threads, and a Shutdown"
                                    : "two changes of output 0 (NV12, MJPG) from two threads",
                       NoSetup);
    // The flag is captured by value because the lambda outlives this factory's parameter.
    s.threads = [withShutdown](World& w) {
        std::vector<ThreadSpec> t{ReaderStart(w), Change(w, "change-a", kNv12, DeviceStreamState_Run),
                                  Change(w, "change-b", kMjpg, DeviceStreamState_Run)};
        if (withShutdown) t.push_back(Shutter(w));
        return t;
    };
    s.check = [withShutdown](World& w) {
        if (withShutdown) {
            // Shutdown may beat both changes, so no success is required of either, and with none
            // there is no final type or state to compare: the branch returns before those checks.
            Results(w, {"change-a", "change-b"}, {S_OK, MF_E_INVALIDREQUEST, MF_E_SHUTDOWN});
            Results(w, {"shutdown"}, {S_OK});
            NothingAfterShutdown(w, {"change-a", "change-b"});
            return;
        }
        Results(w, {"change-a", "change-b"}, {S_OK, MF_E_INVALIDREQUEST});
        const CallRecord* a = w.Find("change-a");
        const CallRecord* b = w.Find("change-b");
        // Each comparison adds 0 or 1: S_OK for one change and MF_E_INVALIDREQUEST for the other
        // give 1.
        const unsigned successes = (a && a->hr == S_OK) + (b && b->hr == S_OK);
        if (successes == 0) w.Violation("both changes refused: one of them ran alone and should have been taken");
        // An upper bound only: with one successful change, no event or one event passes and two
        // are reported.
        if (w.streamCreatedEvents > successes) w.Violation("more MEDeviceStreamCreated than changes that succeeded");
        ComPtr<IMFMediaType> current = w.OutputType();
        // If both changes succeeded, either type may be the last one, as the order is open. If
        // only change-b did, finding NV12 is a violation even though change-a had asked for it.
        const bool fromA = a && a->hr == S_OK && SameType(current.Get(), w.Type(kNv12).Get());
        const bool fromB = b && b->hr == S_OK && SameType(current.Get(), w.Type(kMjpg).Get());
        if (!fromA && !fromB) w.Violation("output 0's type is none that a successful change asked for");
        if (w.OutputState() != DeviceStreamState_Run) {
            w.Violation(std::string("output 0 is ") + StateName(w.OutputState()) + " after changes to Run succeeded");
        }
        w.CheckStreamConsistent();
    };
    return s;
}

// A format change of a running stream while the pipeline flushes it, with samples coming.
Scenario ChangeAndFlush(bool withShutdown) {
    Scenario s = Named(withShutdown ? "change-flush-shutdown" : "change-flush",
                       "output 0 switched to MJPG while the flush message and FlushOutputStream run and samples come",
                       Streaming);
    if (withShutdown) s.about += ", and a Shutdown";
    s.threads = [withShutdown](World& w) {
        std::vector<ThreadSpec> t{ReaderStart(w),
                                  Change(w, "change", kMjpg, DeviceStreamState_Run),
                                  {"flush",
                                   [&w] {
                                       // Both flushes share one thread, so the message has
                                       // returned before FlushOutputStream starts; the change, the
                                       // samples and the Shutdown may fall before, between or
                                       // within them.
                                       w.Call("flush-message",
                                              [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); });
                                       w.Call("flush-output", [&] { return w.Mft()->FlushOutputStream(kOut, 0); });
                                   }},
                                  Camera(w, 2)};
        if (withShutdown) t.push_back(Shutter(w));
        return t;
    };
    s.check = [withShutdown](World& w) {
        // Stands ahead of the early return so that the samples are checked with a Shutdown as
        // well.
        w.CheckSamples();
        if (withShutdown) {
            // MF_E_INVALIDREQUEST is not allowed here, unlike with two changes: this one has no
            // rival change to be refused for.
            Results(w, {"change"}, {S_OK, MF_E_SHUTDOWN});
            // The flushes must report S_OK even when they run after Shutdown, which is why they
            // are not handed to NothingAfterShutdown below.
            Results(w, {"flush-message", "flush-output", "shutdown"}, {S_OK});
            NothingAfterShutdown(w, {"change"});
            return;
        }
        Results(w, {"change", "flush-message", "flush-output"}, {S_OK});
        if (!SameType(w.OutputType().Get(), w.Type(kMjpg).Get())) w.Violation("output 0 is not MJPG after the change");
        w.CheckStreamConsistent();
    };
    return s;
}

// Streaming begun, then ended while the begin still negotiates the custom stream.
Scenario BeginEnd(bool fromReader) {
    Scenario s = Named(
        fromReader ? "begin-end-reader" : "begin-end",
        fromReader ? "BEGIN_STREAMING, and END_STREAMING sent by the event reader on the custom stream's first event"
                   : "BEGIN_STREAMING, and END_STREAMING from another thread once the custom stream negotiates",
        nullptr);
    s.setup = [](World& w, std::string*) {
        // Manual-reset and unsignaled at first: once set it stays set, so the waiting thread gets
        // through whether it arrives before or after SetEvent.
        w.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return w.gate != nullptr;
    };
    s.threads = [fromReader](World& w) {
        // On the custom stream's first event: the begin is negotiating now.
        w.beforeAnswer = [&w, fromReader, sent = false](DWORD stream) mutable {
            if (stream != kCustom) return;
            if (sent) {
                // From the reader, END returned before the first step was answered: every step
                // after that was asked once streaming had ended, and none of them may start it.
                if (fromReader && w.PreferredState(kCustom) == DeviceStreamState_Run)
                    w.Violation("the custom stream is offered Run after END_STREAMING returned");
                return;
            }
            sent = true;
            if (fromReader) {
                // END is sent from inside the hook, while the custom stream's first step is still
                // unanswered. The thread that would answer is the one making this call, so an END
                // that waited for the answer would never return.
                w.Call("end", [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
            } else {
                SetEvent(w.gate);
            }
        };
        std::vector<ThreadSpec> t{ReaderStart(w), Message(w, "begin", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)};
        if (!fromReader) {
            // Only this variant needs a thread for END. Both record the call as "end", so one
            // check serves them.
            t.push_back({"end", [&w] {
                             WaitForSingleObject(w.gate, INFINITE);
                             w.Call("end",
                                    [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
                         }});
        }
        return t;
    };
    s.check = [](World& w) {
        Results(w, {"begin", "end"}, {S_OK});
        // END asked last in both variants, so the preference has to be Stop whichever step of the
        // negotiation it interrupted.
        const DeviceStreamState custom = w.PreferredState(kCustom);
        if (custom != DeviceStreamState_Stop) {
            w.Violation(std::string("the custom stream is ") + StateName(custom) + " after BEGIN then END");
        }
    };
    return s;
}

Scenario BeginShutdown() {
    Scenario s =
        Named("begin-shutdown",
              "BEGIN_STREAMING negotiating the custom stream while the pipeline shuts the transform down", NoSetup);
    s.threads = [](World& w) {
        return std::vector<ThreadSpec>{ReaderStart(w), Message(w, "begin", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
                                       Shutter(w)};
    };
    // BEGIN has to report S_OK wherever the Shutdown lands, so MF_E_SHUTDOWN is not accepted from
    // it and NothingAfterShutdown cannot be applied.
    s.check = [](World& w) { Results(w, {"begin", "shutdown"}, {S_OK}); };
    return s;
}

Scenario EndShutdown() {
    Scenario s =
        Named("begin-end-shutdown",
              "BEGIN_STREAMING, END_STREAMING from another thread once it negotiates, and a Shutdown", nullptr);
    s.setup = [](World& w, std::string*) {
        w.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return w.gate != nullptr;
    };
    s.threads = [](World& w) {
        w.beforeAnswer = [&w](DWORD stream) {
            // Runs for each custom stream event; setting the gate again changes nothing, as nobody
            // resets it.
            if (stream == kCustom) SetEvent(w.gate);
        };
        return std::vector<ThreadSpec>{
            ReaderStart(w),
            Message(w, "begin", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
            {"end",
             [&w] {
                 WaitForSingleObject(w.gate, INFINITE);
                 w.Call("end", [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
             }},
            {"shutdown", [&w] {
                 w.Call("shutdown", [&w] { return w.Shutdown(); });
                 SetEvent(w.gate);  // the reader answers nothing more: the end goes now
             }}};
    };
    s.check = [](World& w) { Results(w, {"begin", "shutdown"}, {S_OK}); };
    return s;
}

Scenario BeginEndReaderShutdown() {
    Scenario s = Named("begin-end-reader-shutdown",
                       "BEGIN_STREAMING, END_STREAMING sent by the event reader on the custom stream's first event, "
                       "and a Shutdown",
                       NoSetup);
    s.threads = [](World& w) {
        w.beforeAnswer = [&w, sent = false](DWORD stream) mutable {
            // Only the first custom event sends END. Later ones go straight on to their answer, so
            // the call is recorded at most once.
            if (stream != kCustom || sent) return;
            sent = true;
            w.Call("end", [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
        };
        return std::vector<ThreadSpec>{ReaderStart(w), Message(w, "begin", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
                                       Shutter(w)};
    };
    s.check = [](World& w) {
        // The reader sends the end only if it answered before the Shutdown.
        Results(w, {"begin", "shutdown"}, {S_OK});
        // The lookup comes first because Results would report an END that was never sent as a
        // violation.
        if (w.Find("end")) Results(w, {"end"}, {S_OK});
    };
    return s;
}

// The no-change request for a running stream, against a Shutdown.
Scenario SameChangeShutdown() {
    Scenario s =
        Named("same-change-shutdown",
              "output 0 asked for the state and type it has while the pipeline shuts the transform down", Running);
    s.threads = [](World& w) {
        // Running started output 0 with kNv12, so asking for kNv12 and Run again is what makes
        // this the no-change request.
        return std::vector<ThreadSpec>{ReaderStart(w), Change(w, "change", kNv12, DeviceStreamState_Run), Shutter(w)};
    };
    s.check = [](World& w) {
        Results(w, {"change"}, {S_OK, MF_E_SHUTDOWN});
        Results(w, {"shutdown"}, {S_OK});
        NothingAfterShutdown(w, {"change"});
    };
    return s;
}

Scenario SamplesDuringChange(bool withShutdown) {
    Scenario s =
        Named(withShutdown ? "samples-change-shutdown" : "samples-change",
              "samples delivered while output 0 switches from NV12 to MJPG and the reader collects", Streaming);
    if (withShutdown) s.about += ", and a Shutdown";
    s.threads = [withShutdown](World& w) {
        // Three samples, at 1000, 2000 and 3000, leave room for the change to fall before, between
        // or after them.
        std::vector<ThreadSpec> t{ReaderStart(w), Camera(w, 3), Change(w, "change", kMjpg, DeviceStreamState_Run)};
        if (withShutdown) t.push_back(Shutter(w));
        return t;
    };
    s.check = [withShutdown](World& w) {
        w.CheckSamples();
        if (withShutdown) {
            Results(w, {"change"}, {S_OK, MF_E_SHUTDOWN});
            NothingAfterShutdown(w, {"change"});
            return;
        }
        Results(w, {"change"}, {S_OK});
        w.CheckStreamConsistent();
    };
    return s;
}

// A refusal that arrives before a change asks anything must not answer that change.
Scenario StaleAnswer() {
    Scenario s = Named("stale-answer",
                       "a late refusal for input 0, then a change of output 0 that the pipeline answers", nullptr);
    s.setup = [](World& w, std::string* error) {
        w.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The output is started only if the gate exists. It has to be running before the threads
        // start, so that the change is a switch from NV12 to MJPG.
        return w.gate != nullptr && Running(w, error);
    };
    s.threads = [](World& w) {
        return std::vector<ThreadSpec>{
            ReaderStart(w),
            {"late-answer",
             [&w] {
                 LateRefusal(w, kIn);
                 // Set only after the refusal's call has returned. Without this order the refusal
                 // could arrive while the change is waiting, and would no longer be a stale one.
                 SetEvent(w.gate);
             }},
            {"change", [&w, type = w.Type(kMjpg)]() mutable {
                 WaitForSingleObject(w.gate, INFINITE);
                 const HRESULT hr = w.Call("change", [&] {
                     return w.Mft()->SetOutputStreamState(kOut, type.Get(), DeviceStreamState_Run, 0);
                 });
                 // Nothing else changes input 0 from here on: what the change said must be so.
                 if (hr == S_OK && w.InputState(kIn) != DeviceStreamState_Run) {
                     w.Violation("the change returned S_OK before the pipeline had set input 0");
                 }
                 if (hr == S_OK && !SameType(w.InputType(kIn).Get(), type.Get())) {
                     w.Violation("the change returned S_OK with input 0 not on the new type");
                 }
                 type = nullptr;
             }}};
    };
    s.check = [](World& w) {
        // The stale refusal must itself be taken with S_OK; what it must not do is decide the
        // change that follows.
        Results(w, {"late-answer"}, {S_OK});
        Results(w, {"change"}, {S_OK});
        w.CheckStreamConsistent();
    };
    return s;
}

// A late refusal for the custom stream while BEGIN negotiates it.
Scenario LateAnswerCustom() {
    Scenario s = Named("late-answer-custom",
                       "BEGIN_STREAMING negotiating the custom stream while a late refusal for it arrives", NoSetup);
    s.threads = [](World& w) {
        // No gate orders these threads, so the refusal can land before BEGIN, between the
        // negotiation's steps or after them.
        return std::vector<ThreadSpec>{
            ReaderStart(w),
            Message(w, "begin", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
            {"late-answer", [&w] { LateRefusal(w, kCustom); }}};
    };
    s.check = [](World& w) {
        // Only the two calls have a fixed result. The final state is judged just when it is Run:
        // one started answer is then a violation and two pass, while another final state is
        // accepted.
        Results(w, {"begin", "late-answer"}, {S_OK});
        // The negotiation runs on the answers after BEGIN returns. Run at the end means both of
        // its steps (Disabled, then Run) were answered with success by the reader: a step that
        // took the late refusal for its own answer ends with the previous preference.
        if (w.PreferredState(kCustom) == DeviceStreamState_Run && w.answersStarted[kCustom] < 2)
            w.Violation("the custom stream runs after " + std::to_string(w.answersStarted[kCustom]) +
                        " answer(s): a negotiation ended without its own");
    };
    return s;
}

// A stream disabled, then asked to run twice with its own type.
Scenario Revive() {
    Scenario s = Named("revive", "output 0 set Disabled, then Run, then Run again with the same type", Running);
    s.threads = [](World& w) {
        return std::vector<ThreadSpec>{
            ReaderStart(w), {"changes", [&w, type = w.Type(kNv12)]() mutable {
                                 // One thread makes the three calls in turn, so their order is
                                 // fixed and only the reader interleaves with them.
                                 for (DeviceStreamState state :
                                      {DeviceStreamState_Disabled, DeviceStreamState_Run, DeviceStreamState_Run}) {
                                     // Both Run requests get the same name, so a lookup by name
                                     // could not tell them apart; the check walks w.calls instead.
                                     w.Call(std::string("change-") + StateName(state),
                                            [&] { return w.Mft()->SetOutputStreamState(kOut, type.Get(), state, 0); });
                                 }
                                 type = nullptr;
                             }}};
    };
    s.check = [](World& w) {
        for (const CallRecord& c : w.calls) {
            if (c.hr != S_OK) w.Violation(c.what + " returned " + HrText(c.hr));
        }
        w.CheckStreamConsistent();
    };
    return s;
}

}  // namespace

const std::vector<Scenario>& AllScenarios() {
    // Built on the first call and kept until the program ends, so the returned reference and the
    // scenarios in it stay valid for callers. A new factory takes part only once it is listed
    // here.
    static const std::vector<Scenario> all = {
        TwoChanges(false),
        TwoChanges(true),
        ChangeAndFlush(false),
        ChangeAndFlush(true),
        BeginEnd(false),
        BeginEnd(true),
        BeginShutdown(),
        EndShutdown(),
        BeginEndReaderShutdown(),
        SameChangeShutdown(),
        SamplesDuringChange(false),
        SamplesDuringChange(true),
        StaleAnswer(),
        LateAnswerCustom(),
        Revive(),
        CustomLostAnswer(),
        CustomRefusedAnswer(),
        PluginRelease(),
    };
    return all;
}

}  // namespace explore
