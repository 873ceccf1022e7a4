#include "pins/custompin.h"

#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0xb80ed73f, 0x12d2, 0x42ad, 0xba, 0x1a, 0x0f, 0x61, 0x4a, 0xf9, 0x49, 0x21);

CCustomPin::CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD id, CMultipinMft* owner) noexcept
    : CInPin(sourceStreamAttributes, id, owner) {}

CCustomPin::~CCustomPin() = default;

DeviceStreamState CCustomPin::SetState(DeviceStreamState newState) {
    TRACE_INFO(streamId, static_cast<UINT32>(newState));
    const DeviceStreamState previous = GetPreferredStateValue();
    if (previous == newState) return previous;
    if (!TryBeginHandshake()) {
        // Another negotiation of this stream waits for its own answer; one wait per answer.
        TRACE_ERROR(MF_E_INVALIDREQUEST, streamId);
        return previous;
    }
    HandshakeScope handshake(this);
    ComPtr<IMFMediaType> type;
    if (newState == DeviceStreamState_Run) {
        const HRESULT copied = GetMediaTypeAt(0, type.GetAddressOf());
        if (FAILED(copied)) {
            TRACE_ERROR(copied, streamId);
        }
    }
    const HRESULT hr = NegotiateState(newState, type.Get());
    TRACE_INFO(streamId, hr);
    return previous;
}

HRESULT CCustomPin::SendSample(IMFSample* sample) {
    TRACE_INFO(streamId, reinterpret_cast<ULONG64>(sample));
    if (sample) sample->Release();
    return S_OK;
}

DeviceStreamState CCustomPin::ApplyPipelineState(DeviceStreamState newState) { return SetPreferredState(newState); }
