// The custom streams: what the streaming messages run on them and the pipeline's answers for them.
#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0xb13b814f, 0x8489, 0x4bc5, 0xb7, 0x66, 0x2e, 0x32, 0x67, 0xf8, 0x9b, 0xee);

// A message's caller cannot see a refusal, so a message never refuses, and it waits for nothing:
// the pipeline may send it from the very thread that answers the events.
void CMultipinMft::ChangeCustomStreamStates(DeviceStreamState target) {
    // Once Shutdown has begun every request is refused: no negotiation starts.
    if (IsShuttingDown()) return;
    customStreams.ChangeCustomStreamStates(target);
}

HRESULT CMultipinMft::AnswerCustomStream(CInPin* pin, IMFMediaType* mediaType, DeviceStreamState value,
                                         DWORD pipelineStatus) {
    const DWORD streamId = pin->GetStreamId();
    const HRESULT status = static_cast<HRESULT>(pipelineStatus);
    // A state outside the four is refused and the pin keeps nothing of it; the step it answers
    // ends all the same, since no other answer to it may come.
    if (static_cast<UINT32>(value) > DeviceStreamState_Disabled) {
        customStreams.Answer(pin, false, value, status);
        RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId, static_cast<UINT32>(value));
    }
    const HRESULT hr = pin->SetStreamState(mediaType, value, status);
    RETURN_IF_FAILED_TRACED(hr, streamId);
    customStreams.Answer(pin, true, value, status);
    return S_OK;
}
