// The input pin of a custom-category stream: it drops every sample, and its state is negotiated
// with the pipeline instead of being set directly.
#pragma once

#include "pins/basepin.h"

class CCustomPin final : public CInPin {
public:
    CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD streamId, IPinOwner* owner) noexcept;
    ~CCustomPin() override;

    bool IsCustom() const noexcept override { return true; }

    // The one negotiation of a custom stream: through Disabled (unless the stream prefers Disabled
    // already), then to the target, offered with a copy of the first type when the target is Run.
    // Each step records the preference and queues METransformInputStreamStateChanged; the
    // pipeline's answer (SetInputStreamState, under the same lock) takes the next step. Nothing
    // waits, so any pipeline thread may start it, the one that answers the events included.
    //
    // Transform lock held. Starts the first step unless a negotiation already runs (that one takes
    // up the latest target when its target step is answered). S_OK: under way, or already; a
    // failure: nothing was asked of the pipeline and nothing runs.
    HRESULT BeginNegotiation(DeviceStreamState target) REQUIRES(*transformLock);
    // Transform lock held, after SetStreamState took the pipeline's answer with answerStatus; target
    // is the latest one recorded. After the Disabled step, offers the target; after the target
    // step, starts again when the target changed meanwhile, else the negotiation is done. A
    // failing answer or a step that cannot be asked ends it with that failure, the step's previous
    // preference put back. S_OK for an answer that no step of a negotiation waits for.
    HRESULT ContinueNegotiation(HRESULT answerStatus, DeviceStreamState target) REQUIRES(*transformLock);
    // Transform lock held: a step waits for the pipeline's answer.
    bool IsNegotiating() const REQUIRES(*transformLock) { return step != Step::None; }
    // Transform lock held (Shutdown): no step waits any more; an answer still given changes nothing.
    void EndNegotiation() REQUIRES(*transformLock) { step = Step::None; }

    // The source's delivery thread; transform lock held; no pin lock. Drops the sample, releasing
    // the caller's reference (S_FALSE).
    HRESULT SendSample(IMFSample* sample) override REQUIRES(*transformLock);
    // The pipeline's answer (transform and pin locks held): records the state as the preferred
    // state without negotiating, since the answer itself takes the next step.
    DeviceStreamState ApplyPipelineState(DeviceStreamState newState) override;

private:
    enum class Step { None, Disabled, Target };

    // Takes the Run offer's type (a stream without one asks the pipeline nothing), then asks the
    // Disabled step, or the target step at once for a stream that prefers Disabled already.
    HRESULT StartSteps(DeviceStreamState target) REQUIRES(*transformLock);
    HRESULT AskStep(Step next, DeviceStreamState target) REQUIRES(*transformLock);

    Step step GUARDED_BY(*transformLock) = Step::None;
    DeviceStreamState offered GUARDED_BY(*transformLock) = DeviceStreamState_Stop;  // the target step's state
    // The first type for a Run offer, taken as the steps toward Run start.
    ComPtr<IMFMediaType> offerType GUARDED_BY(*transformLock);
    Preference beforeStep GUARDED_BY(*transformLock);  // put back when the waiting step fails
};

// Tells a custom-stream input pin (a CCustomPin, or an input pin whose stream category is
// CUSTOM_STREAM_CATEGORY) from an ordinary one; E_INVALIDARG for a null argument.
HRESULT IsCustomStreamPin(CInPin* pin, BOOL* isCustom);
