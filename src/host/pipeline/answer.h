// The pipeline's answer to METransformInputStreamStateChanged: it reads the state and type the
// transform prefers for the input (GetInputStreamPreferredState), lets the source apply them and
// tells the transform how that went (SetInputStreamState). Every pipeline of the project answers
// through InputAnswerer; what the misuse scenarios and tests need is a policy on it: answer,
// refuse with a status, hold until released, delay, answer twice, ignore, plus answers nobody
// asked for and answers to asks the transform no longer waits for, from the caller's thread.
//
// Its books (asked, answered, the states applied) are what the drivers wait on after a change or
// a streaming message. Locks and waits are the platform's, so it runs under the controlled
// scheduler unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "host/pipeline/signal.h"
#include "platform/platform.h"

namespace host {

struct InputChangeAnswer {
    DWORD input = 0;
    bool unasked = false;                    // made by Invent: no preference was read
    HRESULT preferredResult = E_UNEXPECTED;  // of GetInputStreamPreferredState
    DeviceStreamState state = DeviceStreamState_Disabled;
    ComPtr<IMFMediaType> type;
    HRESULT applied = S_OK;            // the source's answer to the type and state: the status passed on
    HRESULT setResult = E_UNEXPECTED;  // of SetInputStreamState; not called when the preference could not be read
    bool setCalled = false;

    // The first failure of the transform's two calls, S_OK when both succeeded.
    HRESULT Result() const { return FAILED(preferredResult) ? preferredResult : setResult; }
};

// The source stream applying the preferred type and state; what it returns is passed to the
// transform as the handshake's status.
using ApplyAtSource = std::function<HRESULT(DWORD input, IMFMediaType* type, DeviceStreamState state)>;

}  // namespace host

namespace host::model {

struct AnswerPolicy {
    enum class Action {
        Answer,  // the source applies the preference, its result is the status
        Refuse,  // the source is left alone; `status` is passed on
        Hold,    // kept until Release answers it
        Ignore,  // booked and never answered
    };
    Action action = Action::Answer;
    HRESULT status = S_OK;  // Refuse: the status passed on
    DWORD delayMs = 0;      // between reading the preference and answering (a slow source)
    unsigned times = 1;     // 2: the same ask answered twice
    // When the preference cannot be read, still call SetInputStreamState, with no type and the
    // read's failure as the status, so that a waiting change ends with that failure instead of
    // its time-out.
    bool reportPreferredFailure = false;

    static AnswerPolicy Answer() { return {}; }
    static AnswerPolicy Refuse(HRESULT status, DWORD delayMs = 0) { return {Action::Refuse, status, delayMs, 1, false}; }
    static AnswerPolicy Hold() { return {Action::Hold, S_OK, 0, 1, false}; }
    static AnswerPolicy Ignore() { return {Action::Ignore, S_OK, 0, 1, false}; }
    static AnswerPolicy Delay(DWORD ms) { return {Action::Answer, S_OK, ms, 1, false}; }
    static AnswerPolicy Twice() { return {Action::Answer, S_OK, 0, 2, false}; }
};

// What an input has seen so far.
struct InputBooks {
    uint64_t asked = 0;     // METransformInputStreamStateChanged read
    uint64_t answered = 0;  // answers made (an ask answered twice counts twice; unasked ones too)
    uint64_t held = 0;      // asks held now
    DeviceStreamState lastState = DeviceStreamState_Stop;  // the state the last answer carried
    bool lastFailed = false;  // the last answer failed (at the source or at the transform)
    std::optional<DeviceStreamState> applied;  // the last state the source took on
};

// The wait for what a streaming message starts: each of `before`'s inputs has had an answer since
// it was taken (its count of answers then) that took it to `want`, or failed (the transform asks
// nothing more of it then). The inputs not there yet go to `late`.
bool StepsSettled(const std::map<DWORD, InputBooks>& books, const std::map<DWORD, uint64_t>& before,
                  DeviceStreamState want, std::vector<DWORD>* late = nullptr);

class InputAnswerer {
public:
    struct Options {
        // Empty: the source accepts everything (status S_OK).
        ApplyAtSource apply;
        // The reader's thread, before the ask is answered (or held): for a pipeline that acts on
        // the event first.
        std::function<void(DWORD input)> beforeAnswer;
        // Every answer made, on the thread that made it, with its begin and end.
        std::function<void(const InputChangeAnswer&, std::chrono::steady_clock::time_point begin,
                           std::chrono::steady_clock::time_point end)>
            afterAnswer;
        // Keep every answer for Answers() (tests); off, only the books are kept.
        bool keepAnswers = false;
    };

    InputAnswerer(IMFDeviceTransform* transform, Options options);
    InputAnswerer(const InputAnswerer&) = delete;
    InputAnswerer& operator=(const InputAnswerer&) = delete;

    // The standing policy of one input, or of every input without one of its own.
    void SetPolicy(DWORD input, AnswerPolicy policy) EXCLUDES(lock_);
    void SetDefaultPolicy(AnswerPolicy policy) EXCLUDES(lock_);
    // The policy of the input's next ask only; the standing one follows.
    void SetNextPolicy(DWORD input, AnswerPolicy policy) EXCLUDES(lock_);
    // Runs once, on the reader's thread, for the next ask of the input, before its answer.
    void OnNextAsk(DWORD input, std::function<void()> fn) EXCLUDES(lock_);

    // The reader read METransformInputStreamStateChanged: booked, then answered by the policy
    // (`policy` when given, for this ask alone, instead of the ones set). An event without a
    // stream is booked nowhere and answered not at all.
    void Asked(std::optional<UINT32> stream, std::optional<AnswerPolicy> policy = std::nullopt) EXCLUDES(lock_);

    // Answers the input's held asks on the calling thread and stops holding it (its policy becomes
    // Answer); the number answered.
    size_t Release(DWORD input) EXCLUDES(lock_);
    // An answer made now on the calling thread, whatever was asked: to an ask that was held or
    // ignored, or one the transform no longer waits for (a stale ask). The source is left alone;
    // `status` is passed on.
    InputChangeAnswer AnswerNow(DWORD input, HRESULT status) EXCLUDES(lock_);
    // An answer nobody asked for: SetInputStreamState without reading the preference first.
    InputChangeAnswer Invent(DWORD input, IMFMediaType* type, DeviceStreamState state, HRESULT status) EXCLUDES(lock_);
    // Answers nothing more (what is held is dropped) and ends every wait: the transform is going.
    void Close() EXCLUDES(lock_);

    InputBooks Books(DWORD input) const EXCLUDES(lock_);
    // The answers made so far to each of the inputs: what StepsSettled counts from.
    std::map<DWORD, uint64_t> AnswerCounts(const std::vector<DWORD>& inputs) const EXCLUDES(lock_);
    // Waits until StepsSettled holds; false (with `late` filled) after `ms` or once closed.
    bool WaitSteps(const std::map<DWORD, uint64_t>& before, DeviceStreamState want, DWORD ms,
                   std::vector<DWORD>* late) EXCLUDES(lock_);
    std::vector<InputChangeAnswer> Answers() const EXCLUDES(lock_);
    // Waits until the input was asked `count` times; false after `ms` or once closed.
    bool WaitAsked(DWORD input, uint64_t count, DWORD ms) EXCLUDES(lock_);
    // Waits until done(books of every input) holds. With `stall`, the time-out counts from the last
    // ask or answer; otherwise from the call. False on the time-out or once closed.
    using Condition = std::function<bool(const std::map<DWORD, InputBooks>&)>;
    bool WaitFor(const Condition& done, DWORD ms, bool stall = false) EXCLUDES(lock_);

private:
    struct Ask {
        DWORD input;
        AnswerPolicy policy;
    };
    AnswerPolicy PolicyFor(DWORD input) REQUIRES(lock_);
    void Run(DWORD input, const AnswerPolicy& policy) EXCLUDES(lock_);
    InputChangeAnswer Once(DWORD input, const AnswerPolicy& policy) EXCLUDES(lock_);
    void Book(const InputChangeAnswer& answer, bool sourceTookIt) EXCLUDES(lock_);

    IMFDeviceTransform* const transform_;
    const Options options_;
    mutable CritSec lock_;
    Signal changed_;  // every ask, answer and Close
    std::map<DWORD, AnswerPolicy> policies_ GUARDED_BY(lock_);
    std::map<DWORD, AnswerPolicy> next_ GUARDED_BY(lock_);
    std::map<DWORD, std::function<void()>> onAsk_ GUARDED_BY(lock_);
    AnswerPolicy default_ GUARDED_BY(lock_);
    std::vector<Ask> held_ GUARDED_BY(lock_);
    std::map<DWORD, InputBooks> books_ GUARDED_BY(lock_);
    std::vector<InputChangeAnswer> answers_ GUARDED_BY(lock_);
    uint64_t moves_ GUARDED_BY(lock_) = 0;  // asks and answers, for the stall clock
    bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace host::model
