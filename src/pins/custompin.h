// The input pin of a custom-category stream: it drops every sample, and its state is negotiated
// with the pipeline instead of being set directly.
#pragma once

#include "pins/basepin.h"

class CCustomPin final : public CInPin {
public:
    CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD streamId, CMultipinMft* parent) noexcept;
    ~CCustomPin() override;

    // Called without the transform lock (it waits for the pipeline's answer); takes no pin
    // lock. A changed state becomes the preferred state, is announced with
    // METransformInputStreamStateChanged and waited for; a failed negotiation keeps the previous
    // preference. Returns the previous preferred state.
    DeviceStreamState SetState(DeviceStreamState newState) override;
    // The source's delivery thread; transform lock held; no pin lock. Drops the sample, releasing
    // the caller's reference.
    HRESULT SendSample(IMFSample* sample) override REQUIRES(*transformLock);
    // The pipeline's answer (transform and pin locks held): records the state as the preferred
    // state without negotiating, since a wait here could never be answered.
    DeviceStreamState ApplyPipelineState(DeviceStreamState newState) override;
};
