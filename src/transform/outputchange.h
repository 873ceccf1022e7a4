// One change of an output stream's type and state (the pipeline's SetOutputStreamState), as an
// explicit machine: each step is one function, and each failure ends in one of two final steps
// whose leftovers are fixed.
//
//   step        reached by                     a failure there leaves; the next request sees
//   ----------  -----------------------------  ----------------------------------------------------
//   Idle        construction                   another change of the stream runs: nothing touched,
//                                              MF_E_INVALIDREQUEST; the streams as they are
//   Quiesced    Quiesce: both pins Disabled,   (no failure)
//               the output's queue flushed
//   Unchanged   ChangesNothing (final, S_OK):  both pins back as they were, no event
//               records already as asked
//   Asked       Ask: preference recorded,      the event cannot be queued, or Shutdown began:
//               the event queued               Withdrawn
//   Answered    AwaitAnswer: the pipeline set  refused (a failing status or an invalid answer),
//               the input as asked             Shutdown, or a failed wait: Withdrawn. An answer
//                                              that set something else than was asked, or
//                                              Shutdown after the answer: Stopped
//   Done        Apply (final, S_OK): output    the chain cannot be rebuilt, or the announcement
//               on the type and state,         cannot be queued: Stopped
//               MEDeviceStreamCreated queued
//   Withdrawn   Withdraw (final): nothing was  both pins back in their states, the input's
//               applied by the pipeline        preference back; the next request starts from them
//   Stopped     Stop (final): the pipeline     the input as the pipeline set it (type and state);
//               applied an input change the    the output out of Run (Stop; Disabled if it was
//               output cannot follow           Disabled) with the type it had, so no frame leaves
//                                              under a type it does not have; the records differ,
//                                              so the next request goes through the handshake
#pragma once

#include "pins/basepin.h"

class COutputStreamChange {
public:
    enum class Step { Idle, Quiesced, Unchanged, Asked, Answered, Done, Withdrawn, Stopped };

    // requested: the pipeline's type (may be null); match: the output's offered entry for it (null
    // with no type); state: the requested output state, one of the four.
    COutputStreamChange(IPinOwner& owner, CInPin& inputPin, COutPin& outputPin, IMFMediaType* requested,
                        IMFMediaType* match, DeviceStreamState state) noexcept;
    ~COutputStreamChange();
    COutputStreamChange(const COutputStreamChange&) = delete;
    COutputStreamChange& operator=(const COutputStreamChange&) = delete;

    // The transform lock held, left for exactly the wait for the pipeline's answer. Runs the
    // steps from Idle to a final one; the result of the change.
    HRESULT Run() REQUIRES(lock);
    Step GetStep() const noexcept { return step; }
    // The transform's lock, for a caller to tell the analysis that it holds it.
    CritSec& Lock() const RETURN_CAPABILITY(lock) { return lock; }

private:
    HRESULT Quiesce() REQUIRES(lock);
    bool ChangesNothing() REQUIRES(lock);
    HRESULT Ask() REQUIRES(lock);
    HRESULT AwaitAnswer() REQUIRES(lock);
    HRESULT Apply() REQUIRES(lock);
    HRESULT Withdraw(HRESULT failure) REQUIRES(lock);
    HRESULT Stop(HRESULT failure) REQUIRES(lock);
    // The input's records are what this change asked for.
    bool InputIsAsAsked();
    // The wait for the pipeline's answer, which needs the lock: never entered holding it.
    HRESULT WaitForAnswer() EXCLUDES(lock) { return input.WaitForStateChange(); }
    // A pin of this transform reaches its lock through the owner, a pointer the analysis cannot
    // follow; the claim is taken only where the transform's lock is proven held.
    template <class Pin>
    void AssertOwnPin(Pin& pin) REQUIRES(lock) ASSERT_CAPABILITY(pin.SampleLock()) {
        pin.SampleLock().AssertHeld();
    }

    CritSec& lock;  // the transform's, which the pins' sample calls rely on
    IPinOwner& owner;
    CInPin& input;
    COutPin& output;
    IMFMediaType* const requested;
    IMFMediaType* const match;
    const DeviceStreamState state;
    Step step = Step::Idle;
    bool ownsHandshake = false;
    DeviceStreamState previousInput = DeviceStreamState_Stop;
    DeviceStreamState previousOutput = DeviceStreamState_Stop;
    DeviceStreamState target = DeviceStreamState_Stop;
    CInPin::Preference previousPreference;
};
