// The input pin of a custom-category stream: it drops every sample, and its state is negotiated
// with the pipeline (by the transform's custom-stream machine) instead of being set directly.
#pragma once

#include "pins/basepin.h"

// Its inherited state is the one the pipeline last applied with SetInputStreamState, as for any
// input pin; its preference is what the negotiation asks.
class CCustomPin final : public CInPin {
public:
    CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD streamId, IPinOwner* owner) noexcept;
    ~CCustomPin() override;

    bool IsCustom() const noexcept override { return true; }

    // The source's delivery thread; transform lock held; no pin lock. Drops the sample, releasing
    // the caller's reference (S_FALSE).
    HRESULT SendSample(IMFSample* sample) override REQUIRES(*transformLock);
};

// Tells a custom-stream input pin (a CCustomPin, or an input pin whose stream category is
// CUSTOM_STREAM_CATEGORY) from an ordinary one; E_INVALIDARG for a null argument.
HRESULT IsCustomStreamPin(CInPin* pin, BOOL* isCustom);
