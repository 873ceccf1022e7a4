#include "pins/custompin.h"

#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0xb80ed73f, 0x12d2, 0x42ad, 0xba, 0x1a, 0x0f, 0x61, 0x4a, 0xf9, 0x49, 0x21);

CCustomPin::CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD id, CMultipinMft* owner) noexcept
    : CInPin(sourceStreamAttributes, id, owner) {}

CCustomPin::~CCustomPin() = default;

DeviceStreamState CCustomPin::SetState(DeviceStreamState newState) {
    TRACE_INFO(streamId, static_cast<UINT32>(newState));
    const DeviceStreamState previous = SetPreferredState(newState);
    if (previous == newState) return previous;

    ComPtr<IMFMediaType> type;
    if (newState == DeviceStreamState_Run) {
        const HRESULT copied = GetMediaTypeAt(0, type.GetAddressOf());
        if (FAILED(copied)) {
            TRACE_ERROR(copied, streamId);
        }
    }
    SetPreferredMediaType(type.Get());
    SetPreferredState(newState);

    HRESULT hr = [&]() -> HRESULT {
        ComPtr<IMFMediaEvent> event;
        HRESULT result =
            MFCreateMediaEvent(METransformInputStreamStateChanged, GUID_NULL, S_OK, nullptr, event.GetAddressOf());
        if (FAILED(result)) {
            TRACE_ERROR(result, streamId);
            return result;
        }
        result = event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, streamId);
        if (FAILED(result)) {
            TRACE_ERROR(result, streamId);
            return result;
        }
        if (!parent) {
            TRACE_ERROR(E_UNEXPECTED, streamId);
            return E_UNEXPECTED;
        }
        result = static_cast<CMediaEventGenerator*>(parent)->QueueMediaEvent(event.Get());
        if (FAILED(result)) {
            TRACE_ERROR(result, streamId);
        }
        return result;
    }();
    // Without a queued event the pipeline never answers: no wait then.
    if (SUCCEEDED(hr)) {
        hr = WaitForStateChange();
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
        }
    }
    TRACE_INFO(streamId, hr);
    return previous;
}

HRESULT CCustomPin::SendSample(IMFSample* sample) {
    TRACE_INFO(streamId, reinterpret_cast<ULONG64>(sample));
    return S_OK;
}

DeviceStreamState CCustomPin::ApplyPipelineState(DeviceStreamState newState) { return SetPreferredState(newState); }
