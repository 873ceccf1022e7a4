#include "transform/customstreams.h"

DMFT_TRACE_FILE(0x0aa5b08e, 0x902a, 0x4add, 0xa4, 0x30, 0xc1, 0x5a, 0x76, 0xd1, 0x6a, 0xdd);

// Rows: where the stream stands; columns: what reached it.
const CCustomStreams::Transition CCustomStreams::kTransitions[4][static_cast<size_t>(Input::Count)] = {
    //                     Message  Answered   OtherAnswer  Failed  Shutdown
    /* Idle */            {Start,   Rest,      Rest,        Ignore, Close},
    /* AskedDisabled */   {Restart, AskTarget, KeepWaiting, Fail,   Close},
    /* AskedTarget */     {Restart, Finish,    KeepWaiting, Fail,   Close},
    /* Closed */          {Ignore,  Ignore,    Ignore,      Ignore, Ignore},
};

HRESULT CCustomStreams::Add(CCustomPin* pin) {
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    Stream stream;
    stream.pin = pin;
    RETURN_IF_FAILED_TRACED(errkit::EmplaceBackNoThrow(streams, std::move(stream)), pin->GetStreamId());
    return S_OK;
}

void CCustomStreams::ChangeCustomStreamStates(DeviceStreamState target) {
    TRACE_INFO(static_cast<UINT32>(target), static_cast<UINT32>(streams.size()));
    for (Stream& stream : streams) Dispatch(stream, {Input::Message, target, target, S_OK});
}

void CCustomStreams::Answer(const CInPin* pin, bool valid, DeviceStreamState value, HRESULT status) {
    for (Stream& stream : streams) {
        if (stream.pin.Get() != pin) continue;
        Input input = Input::Failed;
        if (valid && SUCCEEDED(status)) input = value == stream.offered ? Input::Answered : Input::OtherAnswer;
        Dispatch(stream, {input, stream.target, value, valid ? status : E_INVALIDARG});
        return;
    }
}

void CCustomStreams::Shutdown() {
    for (Stream& stream : streams) Dispatch(stream, {Input::Shutdown, stream.target, stream.target, MF_E_SHUTDOWN});
}

CCustomStreams::Step CCustomStreams::StepOf(DWORD streamId) const {
    for (const Stream& stream : streams) {
        if (stream.pin->GetStreamId() == streamId) return stream.step;
    }
    return Step::Idle;
}

void CCustomStreams::Dispatch(Stream& stream, const Event& event) {
    kTransitions[static_cast<size_t>(stream.step)][static_cast<size_t>(event.input)](stream, event);
}

void CCustomStreams::Start(Stream& stream, const Event& event) {
    stream.target = event.target;
    stream.runType = nullptr;
    stream.restType = nullptr;
    // Taken before anything is asked: a stream without a type is asked nothing.
    if (event.target == DeviceStreamState_Run) {
        const HRESULT hr = stream.pin->GetMediaTypeAt(0, stream.runType.GetAddressOf());
        if (FAILED(hr)) {
            EndFailed(stream, hr);
            return;
        }
    }
    // A stream the pipeline has disabled already goes to its target at once.
    Ask(stream, stream.pin->GetState() == DeviceStreamState_Disabled ? Step::AskedTarget : Step::AskedDisabled);
}

void CCustomStreams::Restart(Stream& stream, const Event& event) {
    // The waiting step's answer may never come: the newer message does not wait for it.
    TRACE_INFO(stream.pin->GetStreamId(), static_cast<UINT32>(stream.offered), static_cast<UINT32>(event.target));
    stream.step = Step::Idle;
    Start(stream, event);
}

void CCustomStreams::AskTarget(Stream& stream, const Event&) { Ask(stream, Step::AskedTarget); }

void CCustomStreams::Finish(Stream& stream, const Event&) {
    TRACE_INFO(stream.pin->GetStreamId(), static_cast<UINT32>(stream.offered));
    stream.step = Step::Idle;
    // The pin forgot the preferred type with the answer; an event still unanswered (one a newer
    // message asked) reads the preference at rest, and Run without its type would be a new one.
    stream.pin->SetPreferredMediaType(stream.offerType.Get());
    stream.restType = std::move(stream.offerType);
}

void CCustomStreams::KeepWaiting(Stream& stream, const Event& event) {
    // The pin recorded what the pipeline applied, and forgot the preferred type with it; the
    // step still asks for its own.
    TRACE_INFO(stream.pin->GetStreamId(), static_cast<UINT32>(event.value), static_cast<UINT32>(stream.offered));
    stream.pin->SetPreferredMediaType(stream.offerType.Get());
}

void CCustomStreams::Fail(Stream& stream, const Event& event) { EndFailed(stream, event.status); }

void CCustomStreams::Close(Stream& stream, const Event&) {
    stream.step = Step::Closed;
    stream.offerType = nullptr;
    stream.restType = nullptr;
    stream.runType = nullptr;
}

void CCustomStreams::Rest(Stream& stream, const Event&) {
    // Nothing waits for the answer, but the pin forgot the preferred type with it: the preference
    // at rest keeps reading as the target the last negotiation reached.
    stream.pin->SetPreferredMediaType(stream.restType.Get());
}

void CCustomStreams::Ignore(Stream&, const Event&) {}

void CCustomStreams::Ask(Stream& stream, Step next) {
    ComPtr<IMFMediaType> type;
    DeviceStreamState preferred = DeviceStreamState_Disabled;
    if (next == Step::AskedTarget) {
        preferred = stream.target;
        if (preferred == DeviceStreamState_Run) type = stream.runType;
        stream.runType = nullptr;
    }
    const HRESULT hr = stream.pin->RequestStateChange(type.Get(), preferred, nullptr);
    if (FAILED(hr)) {
        EndFailed(stream, hr);
        return;
    }
    stream.step = next;
    stream.offered = preferred;
    stream.offerType = type;
}

void CCustomStreams::EndFailed(Stream& stream, HRESULT why) {
    const Step failed = stream.step;
    stream.step = Step::Idle;
    stream.offerType = nullptr;
    stream.restType = nullptr;
    stream.runType = nullptr;
    CInPin::Preference applied;
    applied.state = stream.pin->GetState();
    if (applied.state == DeviceStreamState_Run) applied.mediaType = stream.pin->GetCurrentMediaType();
    stream.pin->RestorePreference(applied);
    TRACE_ERROR(why, stream.pin->GetStreamId(), static_cast<UINT32>(failed), static_cast<UINT32>(stream.target));
}
