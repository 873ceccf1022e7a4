#include "pins/custompin.h"

DMFT_TRACE_FILE(0xb80ed73f, 0x12d2, 0x42ad, 0xba, 0x1a, 0x0f, 0x61, 0x4a, 0xf9, 0x49, 0x21);

CCustomPin::CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD id, IPinOwner* owner) noexcept
    : CInPin(sourceStreamAttributes, id, owner) {}

CCustomPin::~CCustomPin() = default;

HRESULT CCustomPin::BeginNegotiation(DeviceStreamState target) {
    TRACE_INFO(streamId, static_cast<UINT32>(target));
    if (step != Step::None) return S_OK;
    return StartSteps(target);
}

HRESULT CCustomPin::ContinueNegotiation(HRESULT answerStatus, DeviceStreamState target) {
    const Step answered = step;
    if (answered == Step::None) return S_OK;
    step = Step::None;
    if (FAILED(answerStatus)) {
        // The answer applied nothing: the preference goes back to what it was before the step.
        RestorePreference(beforeStep);
        RETURN_IF_FAILED_TRACED(answerStatus, streamId, static_cast<UINT32>(answered));
    }
    if (answered == Step::Disabled) return AskStep(Step::Target, target);
    if (target == offered) {
        TRACE_INFO(streamId, static_cast<UINT32>(offered));
        return S_OK;
    }
    // A later streaming message asked for another target while this one was offered.
    return StartSteps(target);
}

HRESULT CCustomPin::StartSteps(DeviceStreamState target) {
    offerType = nullptr;
    if (target == DeviceStreamState_Run) RETURN_IF_FAILED_TRACED(GetMediaTypeAt(0, offerType.GetAddressOf()), streamId);
    return AskStep(GetPreferredStateValue() == DeviceStreamState_Disabled ? Step::Target : Step::Disabled, target);
}

HRESULT CCustomPin::AskStep(Step next, DeviceStreamState target) {
    ComPtr<IMFMediaType> type;
    DeviceStreamState preferred = DeviceStreamState_Disabled;
    if (next == Step::Target) {
        preferred = target;
        if (target == DeviceStreamState_Run) {
            // The target turned to Run while the Disabled step waited: no copy was taken yet.
            type = offerType;
            if (!type) RETURN_IF_FAILED_TRACED(GetMediaTypeAt(0, type.GetAddressOf()), streamId);
        }
        offerType = nullptr;
    }
    // A request that fails before it records anything leaves the preference as it stands.
    GetPreferredState(&beforeStep.state, beforeStep.mediaType.ReleaseAndGetAddressOf());
    const HRESULT hr = RequestStateChange(type.Get(), preferred, &beforeStep);
    if (FAILED(hr)) {
        RestorePreference(beforeStep);
        RETURN_IF_FAILED_TRACED(hr, streamId, static_cast<UINT32>(preferred));
    }
    step = next;
    offered = preferred;
    return S_OK;
}

HRESULT CCustomPin::SendSample(IMFSample* sample) {
    TRACE_INFO(streamId, reinterpret_cast<ULONG64>(sample));
    if (!sample) return S_OK;
    sample->Release();
    return S_FALSE;
}

DeviceStreamState CCustomPin::ApplyPipelineState(DeviceStreamState newState) { return SetPreferredState(newState); }
