// The custom streams' negotiation with the pipeline: every streaming message takes each custom
// stream through Disabled (unless the pipeline has it Disabled already) to the message's target,
// one step per pipeline answer.
#pragma once

#include <vector>

#include "pins/custompin.h"
#include "platform/platform.h"

// One machine per transform, one entry per custom stream. Each step records the stream's
// preference and queues METransformInputStreamStateChanged; the pipeline's SetInputStreamState
// takes the next step. Nothing waits, so any pipeline thread may send the messages, the one that
// answers the events included.
//
// A step ends with its answer, with a failure (a refused or invalid answer, a step that cannot be
// asked: the preference goes back to the state, and for Run the type, the pipeline applied last),
// or with the next message, which starts afresh toward its own target: an answer that never
// comes wedges nothing. An answer that applied another state than the waiting step asks is not
// that step's answer. At rest the stream prefers what it has, its type with Run.
//
// Context: every call with the transform's lock held (the transform keeps the machine under it).
class CCustomStreams {
public:
    enum class Step { Idle, AskedDisabled, AskedTarget, Closed };

    // Initialization: the stream takes part in every later negotiation.
    HRESULT Add(CCustomPin* pin);
    // The transform's destruction.
    void Clear() noexcept { streams.clear(); }

    // A streaming message: each stream starts afresh toward target, whatever became of the
    // others. Never refuses (a message's caller cannot see a refusal); failures are traced.
    void ChangeCustomStreamStates(DeviceStreamState target);
    // The pipeline's answer for a custom stream, after SetInputStreamState checked it: value is
    // the state it applied (or, with valid false, one outside the four, which the pin did not
    // take); status its last argument. A stream this machine does not hold is ignored.
    void Answer(const CInPin* pin, bool valid, DeviceStreamState value, HRESULT status);
    // Shutdown: no step waits any more, no message starts one; answers still given ask nothing.
    void Shutdown();

    // Where the stream's negotiation stands (Idle for a stream this machine does not hold).
    Step StepOf(DWORD streamId) const;

private:
    struct Stream {
        ComPtr<CCustomPin> pin;
        Step step = Step::Idle;
        DeviceStreamState target = DeviceStreamState_Stop;   // of the message that started the steps
        DeviceStreamState offered = DeviceStreamState_Stop;  // the waiting step's state
        ComPtr<IMFMediaType> offerType;                      // the waiting step's type (Run only)
        ComPtr<IMFMediaType> runType;                        // the first type, taken for a Run target
        ComPtr<IMFMediaType> restType;                       // the last target's type while at rest
    };
    // What reached a stream. A successful answer is Answered when it applied the state the
    // waiting step offered, else OtherAnswer; Failed covers a refused or invalid answer.
    enum class Input { Message, Answered, OtherAnswer, Failed, Shutdown, Count };
    struct Event {
        Input input;
        DeviceStreamState target;  // Message
        DeviceStreamState value;   // the answers
        HRESULT status;            // Failed
    };
    // A transition touches its own stream only.
    using Transition = void (*)(Stream&, const Event&);
    static const Transition kTransitions[4][static_cast<size_t>(Input::Count)];

    static void Dispatch(Stream& stream, const Event& event);

    // The transitions.
    static void Start(Stream& stream, const Event& event);         // Idle, message
    static void Restart(Stream& stream, const Event& event);       // a step waits, message
    static void AskTarget(Stream& stream, const Event& event);     // the Disabled step answered
    static void Finish(Stream& stream, const Event& event);        // the target step answered
    static void KeepWaiting(Stream& stream, const Event& event);   // a step waits, another state applied
    static void Fail(Stream& stream, const Event& event);          // a step waits, the answer failed
    static void Close(Stream& stream, const Event& event);         // Shutdown
    static void Rest(Stream& stream, const Event& event);          // at rest, an answer applied
    static void Ignore(Stream& stream, const Event& event);        // nothing waits for it

    // Asks the pipeline for the step; a step that cannot be asked ends the negotiation.
    static void Ask(Stream& stream, Step next);
    // The negotiation ends short of its target: the stream prefers the state it has.
    static void EndFailed(Stream& stream, HRESULT why);

    std::vector<Stream> streams;
};
