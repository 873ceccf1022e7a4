/*
 * Moves a stream between states by the pipeline's answers while its samples are discarded.
 * Negotiate claims the stream's single handshake and runs one NegotiateState per step;
 * ApplyPipelineState records the answer as the preference, which a later Negotiate reads to decide
 * whether the Disabled step is needed.
 */
#include "pins/custompin.h"

DMFT_TRACE_FILE(0xb80ed73f, 0x12d2, 0x42ad, 0xba, 0x1a, 0x0f, 0x61, 0x4a, 0xf9, 0x49, 0x21);

CCustomPin::CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD id, IPinOwner* owner) noexcept
    : CInPin(sourceStreamAttributes, id, owner) {}

CCustomPin::~CCustomPin() = default;

HRESULT CCustomPin::Negotiate(DeviceStreamState target) {
    TRACE_INFO(streamId, static_cast<UINT32>(target));
    if (!TryBeginHandshake()) RETURN_IF_FAILED_TRACED(MF_E_INVALIDREQUEST, streamId);
    // Built only after the claim succeeded, so a refused call never ends the other caller's
    // negotiation.
    HandshakeScope handshake(this);
    ComPtr<IMFMediaType> firstType;
    // Fetched before the first step, so a failure here leaves the stream's preference untouched.
    if (target == DeviceStreamState_Run) RETURN_IF_FAILED_TRACED(GetMediaTypeAt(0, firstType.GetAddressOf()), streamId);
    if (GetPreferredStateValue() != DeviceStreamState_Disabled) {
        RETURN_IF_FAILED_TRACED(NegotiateState(DeviceStreamState_Disabled, nullptr), streamId);
    }
    if (target == DeviceStreamState_Disabled) return S_OK;
    RETURN_IF_FAILED_TRACED(NegotiateState(target, firstType.Get()), streamId, static_cast<UINT32>(target));
    return S_OK;
}

HRESULT CCustomPin::SendSample(IMFSample* sample) {
    TRACE_INFO(streamId, reinterpret_cast<ULONG64>(sample));
    if (!sample) return S_OK;
    sample->Release();
    return S_FALSE;
}

DeviceStreamState CCustomPin::ApplyPipelineState(DeviceStreamState newState) { return SetPreferredState(newState); }
