// Tells a custom-stream input pin from an ordinary one: with the pins, since it needs their classes
// and the helpers below them must not.
#include "pins/custompin.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0xa0390666, 0xb67c, 0x4711, 0x84, 0xb6, 0xf2, 0xc6, 0xc1, 0x69, 0x93, 0x81);

HRESULT IsCustomStreamPin(CInPin* pin, BOOL* isCustom) {
    if (!pin || !isCustom) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *isCustom = FALSE;
    if (pin->IsCustom()) {
        *isCustom = TRUE;
        return S_OK;
    }
    GUID category = GUID_NULL;
    if (SUCCEEDED(pin->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category)) &&
        IsEqualGUID(category, CUSTOM_STREAM_CATEGORY)) {
        *isCustom = TRUE;
    }
    return S_OK;
}
