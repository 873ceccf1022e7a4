#include "pins/custompin.h"

DMFT_TRACE_FILE(0xb80ed73f, 0x12d2, 0x42ad, 0xba, 0x1a, 0x0f, 0x61, 0x4a, 0xf9, 0x49, 0x21);

CCustomPin::CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD id, IPinOwner* owner) noexcept
    : CInPin(sourceStreamAttributes, id, owner) {}

CCustomPin::~CCustomPin() = default;

HRESULT CCustomPin::SendSample(IMFSample* sample) {
    TRACE_INFO(streamId, reinterpret_cast<ULONG64>(sample));
    if (!sample) return S_OK;
    sample->Release();
    return S_FALSE;
}
